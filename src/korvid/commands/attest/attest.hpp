#pragma once
// `korvid attest`: an agent describes its staged change before committing and the command
// writes the pending attestation `.korvid/.commit-attestation.yaml` (attest.cpp);
// `korvid attest add` attaches that attestation to a commit recorded without one, or records a
// past commit for a named agent session (attest/add.cpp); `korvid attest add --from-hook` is
// the post-tool-use hook path that records the commit an agent's shell tool just made
// (attest/hook.cpp).

#include "korvid/services/commit_record/pending.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::attest {

namespace stdfs = std::filesystem;

// A shell command that may have made a commit: the word git and, later on the same line,
// the word commit (case-sensitive; the wildcard does not cross line breaks).
inline constexpr std::string_view GIT_COMMIT_RE = R"(\bgit\b.*\bcommit\b)";
// How old HEAD may be and still count as the commit the tool call just made.
inline constexpr int FRESH_HEAD_SECONDS = 1800;
// Total network time of the hook path's upload.
inline constexpr double HOOK_UPLOAD_BUDGET = 5.0;

// Adds the group `attest` (with its subcommand `add`) to the root command.
void register_commands(CLI::App& root);

// The options of `korvid attest`, absent when not given (an empty text counts as given): the
// record's fields and the options parsed or checked before it is built.
struct PendingOptions : commit_record::PendingFields {
    std::optional<std::string> rules;
    std::optional<std::string> arch_changes;
    std::optional<std::string> provenance;
    std::optional<std::string> timestamp;
    bool no_verify = false;
};

// The body of `korvid attest` once the group knows no subcommand was named: checks, builds
// and writes the pending attestation of the repository around the current directory. Ends
// with korvid::Exit{1} after printing its error lines; returns after the success lines.
void write_pending(const PendingOptions& options);

// The body of `korvid attest add --from-hook`: reads the agent's post-tool-use event from
// standard input and records HEAD when the event shows a commit just made. Prints at most the
// one nudge line on standard output, nothing on standard error, and never throws.
void add_from_hook(const std::optional<std::string>& agent) noexcept;

// The hook row's command line recognised word for word (argv[0] is the program): `attest add
// --from-hook`, then at most one each of `--agent NAME` (or `--agent=NAME`) and `--user`, in any
// order. Answers the agent it names (absent without `--agent`), or nothing for any other line,
// which is left to the parser.
[[nodiscard]] std::optional<std::optional<std::string>> hook_row_call(int argc,
                                                                      const char* const* argv);

namespace detail {

// Adds the subcommand `add` to the group.
void register_add(CLI::App& group);

// The repository around the current directory; outside one, prints the error line and ends
// with korvid::Exit{1}.
[[nodiscard]] stdfs::path repo_root_or_exit();

// VALID_TASK_TYPES as the choices of a `--task-type` option.
[[nodiscard]] std::vector<std::string> task_type_choices();

// The word for a JSON value's kind as the messages name it: "list", "str", "int", "float",
// "bool", "NoneType", "dict".
[[nodiscard]] std::string kind_word(const json::Json& value);

// The event says the shell command did not complete cleanly: `interrupted` is the boolean
// true, or `exit_code` / `exitCode` is a non-zero integer (not a boolean, text or fraction).
[[nodiscard]] bool tool_failed(const json::Json& payload);

// HEAD of the repository was committed within the last FRESH_HEAD_SECONDS, both ends
// included, judged at `now` (seconds since the epoch).
[[nodiscard]] bool head_is_fresh(const stdfs::path& repo_root, double now);

// Whether `committed` (git's %ct text) lies within FRESH_HEAD_SECONDS before `now`.
[[nodiscard]] bool committed_text_is_fresh(std::string_view committed, double now);

// The text that asks the agent to attach an attestation to the commit `sha`.
[[nodiscard]] std::string nudge_text(std::string_view sha);

// Whether the command text may have made a commit (GIT_COMMIT_RE found anywhere in it).
[[nodiscard]] bool mentions_git_commit(std::string_view command);

} // namespace detail

} // namespace korvid::attest
