// Milestone commands and the activity steps derived from a session's trace and writes.

#include "korvid/agents/tracelog.hpp"

#include "korvid/support/text.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace korvid::tracelog {

// ---- Milestone commands ----

std::optional<std::string_view> classify_milestone_command(std::string_view cmd) {
    // The patterns are function-local statics, so they are compiled on the first call and reused.
    // The test and lint patterns find their tool names at word boundaries, so `npx vitest run`
    // counts. The `tsc` branch accepts no `|`, `;` or `&` before the flag: `tsc -p . --noEmit` is
    // a test, but `tsc && x --noEmit` is not.
    static const regex::Regex test_re(
        R"(\b(vitest|jest|pytest)\b|\bnpm\s+(run\s+)?test\b|\btsc\b[^|;&]*--noemit\b)",
        regex::IgnoreCase);
    static const regex::Regex commit_re(R"(^git\s+commit\b)", regex::IgnoreCase);
    static const regex::Regex push_re(R"(^git\s+push\b)", regex::IgnoreCase);
    static const regex::Regex install_re(
        R"(^(npm|pnpm|yarn)\s+install\b|^pip\s+install\b|^uv\s+(pip\s+install|add)\b)",
        regex::IgnoreCase);
    static const regex::Regex lint_re(R"(\b(eslint|ruff|prettier)\b)", regex::IgnoreCase);
    // The anchored patterns below need the command word at position 0, so outer whitespace has to
    // go first.
    const std::string_view stripped = text::strip(cmd);
    if (stripped.empty())
        return std::nullopt;
    // The order of the checks settles overlaps. `eslint . && vitest` fits both the lint and the
    // test pattern and is reported as "test", because that is tried first.
    if (test_re.search(stripped))
        return "test";
    // Commit, push and install count only at the start of the command. `cd app && git push` is not
    // a push here, while the same text passed through strip_leading_cd first becomes `git push`
    // and is.
    if (commit_re.match(stripped))
        return "commit";
    if (push_re.match(stripped))
        return "push";
    if (install_re.match(stripped))
        return "install";
    if (lint_re.search(stripped))
        return "lint";
    return std::nullopt;
}

// Removes one `cd <dir> &&` prefix, with the directory bare or in single or double quotes. `cd "my
// app" && npm test` becomes `npm test`. Without the `&&`, as in `cd app; ls`, the command comes
// back unchanged apart from the trimming.
std::string strip_leading_cd(std::string_view cmd) {
    static const regex::Regex cd_prefix(R"(cd\s+(?:'[^']*'|"[^"]*"|\S+)\s*&&\s*)");
    const std::string_view stripped = text::strip(cmd);
    const regex::Result found = cd_prefix.match(stripped);
    if (!found)
        return std::string(stripped);
    // The match offset counts from the trimmed text, so the cut must be made in `stripped` and not
    // in `cmd`.
    return std::string(stripped.substr(found.match->end()));
}

Json MilestoneRecord::to_json() const {
    Json out = Json::object();
    out["count"] = count;
    // Three states are kept apart: true, false, and null for a category whose outcome was never
    // learned.
    out["last_failed"] = last_failed ? Json(*last_failed) : Json(nullptr);
    out["first_sequence"] = first_sequence;
    out["last_sequence"] = last_sequence;
    return out;
}

// The pattern must have a group 1 that captures the exit code, since resolve() reads the number
// from there.
MilestoneTracker::MilestoneTracker(regex::Regex exit_code_re)
    : exit_code_re_(std::move(exit_code_re)) {}

// Returns a pointer to the entry inside summary_, so writes through it change the summary itself.
// Null means the category has not been seen yet.
MilestoneRecord* MilestoneTracker::record(std::string_view category) {
    for (auto& [name, rec] : summary_) {
        if (name == category)
            return &rec;
    }
    return nullptr;
}

std::optional<std::string_view>
MilestoneTracker::observe_command(std::string_view cmd, std::optional<std::string_view> call_id) {
    const std::optional<std::string_view> category = classify_milestone_command(cmd);
    if (!category)
        return std::nullopt;
    // Only classified commands advance the sequence, so it numbers milestones and not shell calls.
    // For `npm test`, `ls`, `git commit` the test gets 1 and the commit gets 2.
    ++sequence_;
    MilestoneRecord* rec = record(*category);
    if (!rec) {
        // The record starts with a count of 0 and a last_sequence of 0 because the shared lines
        // below set both for new and existing records alike. Only first_sequence is final here.
        summary_.emplace_back(std::string(*category),
                              MilestoneRecord{0, std::nullopt, sequence_, 0});
        rec = &summary_.back().second;
    }
    ++rec->count;
    rec->last_sequence = sequence_;
    // A command without a call id is still counted, but no later output can be matched to it.
    if (call_id && !call_id->empty()) {
        auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.call_id == *call_id; });
        // A repeated call id takes over its pending entry, so a later output is credited to the
        // newest command under that id.
        if (same != pending_.end()) {
            same->category = std::string(*category);
            same->sequence = sequence_;
        } else {
            // The list is bounded by dropping the entry at the front, the one added earliest.
            // Output that arrives for a dropped call is then ignored by resolve().
            if (pending_.size() >= MAX_PENDING)
                pending_.erase(pending_.begin());
            pending_.push_back(Pending{std::string(*call_id), std::string(*category), sequence_});
        }
    }
    return category;
}

// Matches a call's output to its pending command and records whether that command failed. An
// unknown id, output without an exit code, or a code that does not parse leaves last_failed as it
// was.
void MilestoneTracker::resolve(std::optional<std::string_view> call_id,
                               std::optional<std::string_view> output) {
    if (!call_id)
        return;
    auto found = std::find_if(pending_.begin(), pending_.end(),
                              [&](const Pending& p) { return p.call_id == *call_id; });
    if (found == pending_.end())
        return;
    // The entry is copied because erasing it invalidates `found`. It is removed even when there is
    // no output, so each pending entry can be resolved once.
    const Pending taken = *found;
    pending_.erase(found);
    if (!output)
        return;
    const regex::Result exit = exit_code_re_.search(*output);
    if (!exit)
        return;
    MilestoneRecord* rec = record(taken.category);
    // Only the newest command of a category may set the outcome. If tests ran as 3 and 5 and the
    // output of 3 arrives after 5 was observed, last_sequence is 5 and the late result is dropped.
    if (!rec || rec->last_sequence != taken.sequence)
        return;
    const std::string_view digits = exit.match->group(1);
    long long code = 0;
    const char* first = digits.data();
    // std::from_chars accepts a leading minus but not a plus, so the plus is skipped by hand.
    if (!digits.empty() && *first == '+')
        ++first;
    const auto parsed = std::from_chars(first, digits.data() + digits.size(), code);
    if (parsed.ec == std::errc::result_out_of_range) {
        rec->last_failed = true; // far from 0
        return;
    }
    // The whole capture must be a number. An empty capture or trailing characters leave the
    // outcome untouched.
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size())
        return;
    rec->last_failed = code != 0;
}

// ---- Activity steps ----

namespace {

std::string plural(std::int64_t n) {
    return n == 1 ? "" : "s";
}

constexpr std::string_view TIMES = "\xC3\x97"; // U+00D7 MULTIPLICATION SIGN

// A missing or non-numeric count reads as 0, so such a row can still fix the place of its category
// without adding to the total.
std::int64_t count_of(const Json& row) {
    const auto found = row.find("count");
    return found != row.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

} // namespace

// Works in two passes: the first collects totals and the order in which categories first appear,
// the second turns that order into sentences. Trace rows come first, then commands, then the
// milestone summary, then written files, so a category keeps the place given by the earliest
// source that names it.
std::vector<Json> derive_activity_steps(const std::vector<Json>& trace,
                                        const std::vector<Json>& written_files,
                                        const std::vector<CommandEntry>& commands,
                                        const MilestoneSummary& milestone_summary,
                                        const ToolVocabulary& vocab) {
    std::vector<std::string> order;
    auto mark = [&](std::string_view category) {
        if (std::find(order.begin(), order.end(), category) == order.end())
            order.emplace_back(category);
    };
    std::map<std::string, std::int64_t, std::less<>> trace_counts;
    std::map<std::string, std::int64_t, std::less<>> cmd_counts;
    std::map<std::string, std::optional<bool>, std::less<>> cmd_last_failed;

    std::int64_t test_files = 0;
    std::int64_t migration_files = 0;
    for (const Json& entry : written_files) {
        // Each written file must have a string "path"; at() and get_ref() throw otherwise.
        const auto kind =
            classify_written_file_kind(entry.at("path").get_ref<const std::string&>());
        if (kind == "test")
            ++test_files;
        else if (kind == "migration")
            ++migration_files;
    }
    // What is left after tests and migrations, so no file is reported twice. Of 5 files with 2
    // tests and 1 migration, 2 count as plain edits.
    const std::int64_t plain_edited =
        static_cast<std::int64_t>(written_files.size()) - test_files - migration_files;

    for (const Json& row : trace) {
        const auto tool_it = row.find("tool");
        const std::string tool =
            tool_it != row.end() && tool_it->is_string() ? tool_it->get<std::string>() : "";
        const bool has_tool = tool_it != row.end() && tool_it->is_string();
        std::string_view category;
        if (has_tool && contains(vocab.read_tools, tool))
            category = "explore";
        else if (has_tool &&
                 (contains(vocab.write_tools, tool) || contains(vocab.delete_tools, tool)))
            category = "edit";
        else if (has_tool && tool == "Agent")
            category = "agent";
        else if (has_tool && contains(vocab.web_tools, tool))
            category = "web";
        else if (has_tool && tool == "korvid")
            category = "korvid";
        else
            continue;
        // Rows of one category are added up: a Read row with count 3 and a Grep row with count 2
        // give 5 for "explore".
        trace_counts[std::string(category)] += count_of(row);
        mark(category);
    }

    for (const CommandEntry& entry : commands) {
        const auto category = classify_milestone_command(entry.command);
        if (!category)
            continue;
        cmd_counts[std::string(*category)] += 1;
        // A command with no known outcome leaves the last known one standing.
        if (entry.failed)
            cmd_last_failed[std::string(*category)] = *entry.failed;
        mark(*category);
    }

    // Sorting pointers leaves the caller's summary in its own order. Categories are then marked by
    // when they first occurred.
    std::vector<const std::pair<std::string, MilestoneRecord>*> by_sequence;
    for (const auto& item : milestone_summary)
        by_sequence.push_back(&item);
    std::stable_sort(by_sequence.begin(), by_sequence.end(), [](const auto* a, const auto* b) {
        return a->second.first_sequence < b->second.first_sequence;
    });
    for (const auto* item : by_sequence) {
        // The summary replaces what the command list gave for the same category and does not add
        // to it, so a command present in both sources is not counted twice.
        cmd_counts[item->first] = item->second.count;
        cmd_last_failed[item->first] = item->second.last_failed;
        mark(item->first);
    }

    // If the trace already marked "edit", this changes nothing and the step keeps its earlier
    // place.
    if (plain_edited > 0)
        mark("edit");
    if (test_files > 0)
        mark("wrote-tests");
    if (migration_files > 0)
        mark("migrations");

    auto get = [](const auto& counts, std::string_view key) -> std::int64_t {
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    };
    std::vector<Json> steps;
    auto step = [&](std::string_view kind, std::string text) {
        steps.push_back(Json{{"kind", kind}, {"text", std::move(text)}});
    };
    // A marked category yields a step only if its figure is positive. An edit tool in the trace
    // with no plain written file, for example, gives no "edit" step.
    for (const std::string& kind : order) {
        const std::string n_trace = std::to_string(get(trace_counts, kind));
        const std::int64_t n_cmd = get(cmd_counts, kind);
        if (kind == "explore" && get(trace_counts, kind) > 0) {
            step(kind, "Explored the codebase (" + n_trace + " read" +
                           plural(get(trace_counts, kind)) + ")");
        } else if (kind == "edit" && plain_edited > 0) {
            step(kind, "Edited " + std::to_string(plain_edited) + " file" + plural(plain_edited));
        } else if (kind == "agent" && get(trace_counts, kind) > 0) {
            step(kind, "Delegated to " + n_trace + " subagent" + plural(get(trace_counts, kind)));
        } else if (kind == "web" && get(trace_counts, kind) > 0) {
            step(kind, "Searched the web (" + n_trace + std::string(TIMES) + ")");
        } else if (kind == "korvid" && get(trace_counts, kind) > 0) {
            step(kind, "Checked korvid rules/context (" + n_trace + std::string(TIMES) + ")");
        } else if (kind == "test" && n_cmd > 0) {
            const auto outcome = cmd_last_failed.find(kind);
            const bool known = outcome != cmd_last_failed.end() && outcome->second.has_value();
            const bool failed = known && *outcome->second;
            step(kind, "Ran tests/checks (" + std::to_string(n_cmd) + std::string(TIMES) +
                           (failed ? ", last failed" : "") + ")");
            // The key is added only for a known outcome, so a reader can tell "passed" from "not
            // known".
            if (known)
                steps.back()["failed"] = failed;
        } else if (kind == "commit" && n_cmd > 0) {
            step(kind, "Committed (" + std::to_string(n_cmd) + std::string(TIMES) + ")");
        } else if (kind == "push" && n_cmd > 0) {
            step(kind, "Pushed");
        } else if (kind == "install" && n_cmd > 0) {
            step(kind, "Installed dependencies");
        } else if (kind == "lint" && n_cmd > 0) {
            step(kind, "Linted");
        } else if (kind == "wrote-tests") {
            // This category is marked only when test_files is above 0, so no further check is
            // needed.
            step(kind,
                 "Wrote tests (" + std::to_string(test_files) + " file" + plural(test_files) + ")");
        } else if (kind == "migrations") {
            step(kind, "Edited migrations");
        }
    }
    return steps;
}

} // namespace korvid::tracelog
