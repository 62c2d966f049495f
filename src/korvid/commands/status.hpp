#pragma once
// `korvid status`: a read-only table of this machine's and this repository's installation
// health (git, the global configuration, the API key, the project mapping, the repository
// configuration, the guardrail scripts, leftovers of the legacy checkpointing tool tessel,
// the usage-statistics switch, the attestation log) and one closing verdict line.
//
// It writes nothing, sends nothing and never prompts; every path it handles ends with 0. The
// repository is the one around the working directory (a run from a subdirectory reports the
// repository, not the subdirectory); outside one, the working directory stands in for it.

#include "korvid/platform/cli_fwd.hpp"
#include "korvid/support/errors.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvid::status {

// Adds the top-level `status` command to the root command.
void register_commands(CLI::App& root);

// Body of `korvid status`.
void status();

// The attestation log is there but cannot be read: its row must not pass for an empty log.
class UnreadableLogError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

namespace detail {

// The API key as the table shows it: a key of at least 24 characters keeps its first and last
// four around "..."; any shorter key is "****". Nothing else of the key, not even its length,
// is shown: of a short key, eight shown characters would be most of the secret.
[[nodiscard]] std::string masked_key(std::string_view key);

// The details of the "Tessel (legacy)" row from the leftovers found; empty when none.
[[nodiscard]] std::string tessel_details(bool checkpoint_branch, bool git_hooks);

} // namespace detail

} // namespace korvid::status
