#pragma once
// `korvid attest`: an agent describes its staged change before committing and the command
// writes the pending attestation `.korvid/.commit-attestation.yaml` (attest.cpp).

#include "korvid/support/json.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::attest {

namespace stdfs = std::filesystem;

// Adds the group `attest` to the root command.
void register_commands(CLI::App& root);

// The options of `korvid attest`, absent when not given (an empty text counts as given).
struct PendingOptions {
    std::optional<std::string> staged_diff_hash;
    std::optional<std::string> agent;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> summary;
    std::optional<std::string> agent_id;
    std::optional<std::string> rules;
    std::optional<std::string> arch_changes;
    std::optional<std::string> provenance;
    std::optional<std::string> task_type;
    std::optional<std::string> timestamp;
    bool no_verify = false;
};

// The body of `korvid attest` once the group knows no subcommand was named: checks, builds
// and writes the pending attestation of the repository around the current directory. Ends
// with korvid::Exit{1} after printing its error lines; returns after the success lines.
void write_pending(const PendingOptions& options);

namespace detail {

// The pending record from the options and the parsed JSON options, keys in the order the
// file keeps; `timestamp` is the text to store.
[[nodiscard]] json::Json build_pending_record(const PendingOptions& options,
                                              const std::optional<json::Json>& rules,
                                              const std::optional<json::Json>& arch_changes,
                                              const std::optional<json::Json>& provenance,
                                              const std::string& timestamp);

// The file's text: "---\n", the record as block YAML, "---\n".
[[nodiscard]] std::string pending_file_text(const json::Json& record);

// Writes the file through a temporary file and a rename, so a reader sees the old file or the
// new one, never a part. Throws korvid::CommandError when `.korvid` resolves outside the
// repository (a committed symbolic link would send the write elsewhere) and
// std::filesystem::filesystem_error when the write fails.
void write_pending_file(const stdfs::path& repo_root, const json::Json& record);

// The word for a JSON value's kind as the messages name it: "list", "str", "int", "float",
// "bool", "NoneType", "dict".
[[nodiscard]] std::string kind_word(const json::Json& value);

} // namespace detail

} // namespace korvid::attest
