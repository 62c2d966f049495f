// `korvid session status`: how a turn ended, appended as one JSON line to the session's
// local status file under the personal tree, for the cockpit to read.

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/commands/session/session.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <memory>

namespace korvid::session {

namespace {

// Shown by the command line's help for `status`. The three statuses and both exit codes it
// promises are kept by status_cmd, so a change there has to be repeated here.
constexpr std::string_view STATUS_HELP =
    "Record this turn's task status: done, needs-human, or needs-another-agent.\n"
    "\n"
    "Appends one JSON line to the session-scoped local status file under "
    "~/.korvid/user/session-status/. Local-only, no network. Exits 0 unless the status is "
    "not one of the three, or the status file cannot be written (one error line, exit 1).";

// A variable that is set but empty comes back as an empty string, not as absent;
// sanitize_filename_part later turns it into absent.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Plain ASCII ranges, so the answer does not shift with the locale as std::isalnum could.
bool is_filename_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

void status_cmd(const std::string& status, const std::optional<std::string>& note) {
    bool valid = false;
    // The match is exact and case-sensitive: "Done" does not pass for "done".
    for (const auto s : VALID_STATUSES)
        valid = valid || s == status;
    if (!valid) {
        std::vector<std::string> all(VALID_STATUSES.begin(), VALID_STATUSES.end());
        output::error(console::escape("invalid status " + text::quoted(status) +
                                      " — must be one of: " + text::join(all, ", ")));
        throw Exit{1};
    }
    Json record = {{"ts", time::utc_now_z()}, {"status", status}};
    // A note made only of control characters cleans to an empty string, and the record then has no
    // "note" member at all.
    if (const auto cleaned = detail::sanitize_note(note); cleaned && !cleaned->empty())
        record["note"] = *cleaned;
    // Working out the path is inside the try as well, because cwd_hash throws when the current
    // folder no longer exists. A folder that cannot be made is reported by value and rethrown
    // here, so both failures end in the same error line and exit 1.
    try {
        const stdfs::path path = detail::status_file_path();
        if (auto made = fs::make_dirs(path.parent_path(), 0700); !made)
            throw StatusNotRecordedError(made.error().message());
        fs::append(path, json::dump_compact(record) + "\n", 0600);
    } catch (const std::exception& e) {
        output::error(console::escape(std::string("status not recorded: ") + e.what()));
        throw Exit{1};
    }
    output::success("status recorded: " + console::escape(status));
}

} // namespace

namespace detail {

// Gives absent when nothing usable is left, which sends status_file_path to its fallback names.
// For example " a/b c " becomes "a-b-c", while "//" becomes "--", is trimmed to nothing and counts
// as absent.
std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& raw) {
    if (!raw)
        return std::nullopt;
    const std::string_view stripped = text::strip(*raw);
    // Each code point outside the safe set becomes one "-".
    std::string out;
    std::size_t pos = 0;
    while (pos < stripped.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(stripped, pos);
        // The byte length is tested before the cast: U+0141 cut down to a char would be 0x41, an
        // "A", and would wrongly pass as a safe character.
        out +=
            (pos - start == 1 && is_filename_safe(static_cast<char>(cp))) ? stripped[start] : '-';
    }
    const std::string_view trimmed = text::strip_chars(out, "-");
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

std::optional<std::string> sanitize_note(const std::optional<std::string>& note) {
    if (!note)
        return std::nullopt;
    std::string out;
    std::size_t pos = 0;
    std::size_t kept = 0;
    // The cap counts the code points kept, not bytes, and dropped characters do not use it up:
    // "a\nb" gives "ab" with two counted.
    while (pos < note->size() && kept < NOTE_MAX_LEN) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(*note, pos);
        if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f))
            continue;
        // The original bytes are copied, so a multi-byte character goes in whole or not at all.
        out.append(*note, start, pos - start);
        ++kept;
    }
    return out;
}

std::string cwd_hash() {
    // Resolving symbolic links first gives one folder the same hash whichever path led to it.
    const std::string real = stdfs::canonical(stdfs::current_path()).string();
    return hash::sha256_hex(real).substr(0, 12);
}

stdfs::path status_file_path() {
    const stdfs::path folder = personal_tree::session_status_dir();
    const auto session = sanitize_filename_part(env("KORVID_SESSION_ID"));
    const auto agent = sanitize_filename_part(env("KORVID_AGENT"));
    // The session id is used only when the agent is known too; with either one missing the name is
    // built from the agent part and the folder's hash.
    if (session && agent)
        return folder / (registry::normalize_agent_name(*agent) + "-" + *session + ".jsonl");
    std::string agent_part = "unknown";
    if (agent) {
        agent_part = registry::normalize_agent_name(*agent);
    } else {
        // Detection runs only when the environment names no agent. Finding none, or failing,
        // leaves "unknown", so the status is still recorded.
        try {
            if (const auto* found = registry::detect_active_agent())
                agent_part = std::string(found->name());
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "Agent detection failed");
        }
    }
    return folder / (agent_part + "-unbound-" + cwd_hash() + ".jsonl");
}

} // namespace detail

void add_status_command(CLI::App& group) {
    // Parsing fills these strings after this function has returned; the callback's copies of the
    // shared pointers keep them alive until then.
    auto status = std::make_shared<std::string>();
    auto note = std::make_shared<std::string>();
    CLI::App* cmd = group.add_subcommand("status", std::string(STATUS_HELP));
    cmd->add_option("STATUS", *status)->required();
    auto* note_opt = cmd->add_option("--note", *note,
                                     "Short note (capped at 500 chars, control chars stripped).");
    cmd->callback([status, note, note_opt] {
        status_cmd(*status,
                   note_opt->count() > 0 ? std::optional<std::string>(*note) : std::nullopt);
    });
}

} // namespace korvid::session
