#pragma once
// The `context` group: the mode this invocation works in with the personal counts
// (`status`), and the one-time copy of the personal tree to the signed-in user's personal
// team on the hosted service (`import-personal`).

#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

namespace korvid::context {

void status(bool as_json);
void import_personal(bool as_json);

void register_commands(CLI::App& root);

namespace detail {
// The identities by which a hosted team item and a personal item are the same.
[[nodiscard]] std::string team_rule_identity(const json::Json& rule);
[[nodiscard]] std::string personal_rule_identity(const json::Json& rule);
[[nodiscard]] std::string team_skill_identity(const json::Json& skill);
[[nodiscard]] std::string personal_skill_identity(const json::Json& skill);
// The bodies sent for one personal item.
[[nodiscard]] json::Json rule_body(const json::Json& rule);
[[nodiscard]] json::Json skill_body(const json::Json& skill);
} // namespace detail

} // namespace korvid::context
