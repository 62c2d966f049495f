#pragma once
// The agent tool server's registration: one entry named "korvid" that starts
// `korvid mcp serve`, in each agent's own configuration, in that agent's own format:
//   claude-code  <root>/.mcp.json               "mcpServers"
//   cursor       <root>/.cursor/mcp.json        "mcpServers"
//   gemini-cli   <root>/.gemini/settings.json   "mcpServers" (beside korvid's hook rows)
//   codex        <Codex home>/config.toml       [mcp_servers.korvid]
// Other agents take no entry.
//
// The entry is the bare command and nothing else: the workspace files are committed and
// shared, so no API key, base URL or project goes into them (the server resolves those when it
// starts), and an older entry that carried a key or an environment is rewritten without it.
//
// The files are the users' own: only korvid's entry changes. JSON keeps every other key in its
// order; TOML keeps every other byte, korvid's table being edited as a block of text that is
// read back before it is written. A file that does not parse (JSON with comments included, an
// empty or blank JSON file, or one holding a key twice), or a "korvid" entry that runs another
// program, is left byte for byte and the call fails with RegistrationError. Writes are atomic and
// keep the file's mode; a new user-level file is private (0600). A workspace file is written
// through a link only when the link's target stays inside the workspace; a linked `config.toml` is
// written at its target.

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::mcp_registration {

namespace stdfs = std::filesystem;

inline constexpr std::string_view SERVER_NAME = "korvid";

// A configuration file korvid will not edit; its text says which and why. A command error:
// the command that asked ends with this one line and exit status 1.
class RegistrationError : public CommandError {
  public:
    using CommandError::CommandError;
    [[nodiscard]] const char* class_name() const noexcept override { return "RegistrationError"; }
};

// {"command": "korvid", "args": ["mcp", "serve"]}
[[nodiscard]] json::Json korvid_entry();

// The file that holds an agent's entry for the workspace `root` (agent keys, and the stored
// name "codex-cli"); absent for an agent that takes none.
[[nodiscard]] std::optional<stdfs::path> config_file_for(std::string_view agent,
                                                         const stdfs::path& root);

// Puts korvid's entry in the agent's configuration for the workspace. True when the entry is
// in place afterwards, false for an agent that takes none. Throws RegistrationError or
// std::filesystem::filesystem_error.
bool install_mcp_for_agent(std::string_view agent, const stdfs::path& root);

// install_mcp_for_agent for every listed agent; agents that take no entry and unknown names
// are skipped. An absent list means `.mcp.json` only. Every agent is tried; the first failure
// is thrown after the others ran.
void install_mcp_for_agents(const stdfs::path& root,
                            const std::optional<std::vector<std::string>>& agents);

// Puts korvid's entry into `<root>/.mcp.json`; true when the file changed. The project, base
// URL and key are accepted and written nowhere: `.mcp.json` is committed with the repository.
bool install_korvid_entry(const stdfs::path& root, const json::Json& project_id,
                          std::string_view api_url, std::string_view api_key);

// Whether the agent's entry lives in a user-level file that every repository on the machine
// shares (Codex's), so that one repository's removal may take it from the others.
[[nodiscard]] bool user_level_entry(std::string_view agent);

// Takes korvid's entry out of the workspace's files, and out of Codex's configuration only when
// the list names codex (as for the user-level hook rows). An entry named "korvid" that runs
// another program is not korvid's and stays. A JSON file left an empty object goes, and so
// does a Codex configuration left empty, with its folder when that leaves it empty. Every file
// is tried; the first failure is thrown after the others ran.
void remove_mcp_for_agents(const stdfs::path& root,
                           const std::optional<std::vector<std::string>>& agents);

// Why a failed install left korvid's entry out, for the user: a refusal's own text (it names
// the file), or the path and the system's reason for a file that could not be read or written.
[[nodiscard]] std::string not_added_reason(const std::exception& error);

// The project's tool-server configuration for a directory: `.mcp.json` in it, else at the
// root of its repository, else absent.
[[nodiscard]] std::optional<stdfs::path> find_mcp_config(const stdfs::path& dir);

// Whether a JSON tool-server file's text holds korvid's own entry (false for text korvid
// cannot read as a JSON object).
[[nodiscard]] bool holds_korvid_entry(std::string_view text);

namespace detail {

// Whether a configured command is korvid itself (its file name is "korvid").
[[nodiscard]] bool is_korvid_command(std::string_view command);

// The edited texts; absent when the text needs no change. Throw RegistrationError for a text
// that does not parse, a foreign "korvid" entry, or an edit that would not read back as
// exactly the wanted change. `name` names the file in messages.
[[nodiscard]] std::optional<std::string> json_with_entry(std::string_view text,
                                                         std::string_view name);
[[nodiscard]] std::optional<std::string> json_without_entry(std::string_view text,
                                                            std::string_view name);
[[nodiscard]] std::optional<std::string> toml_with_entry(std::string_view text,
                                                         std::string_view name);
[[nodiscard]] std::optional<std::string> toml_without_entry(std::string_view text,
                                                            std::string_view name);

} // namespace detail

} // namespace korvid::mcp_registration
