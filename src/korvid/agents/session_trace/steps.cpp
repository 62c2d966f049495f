// Milestone commands and the activity steps derived from a session's trace and writes.

#include "korvid/agents/session_trace/session_trace.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace korvid::session_trace {

// ---- Milestone commands ----

std::optional<std::string_view> classify_milestone_command(std::string_view cmd) {
    // Searched anywhere in the command, so "cd web && npm test" counts. A tsc run counts only if
    // --noemit, in any case, follows before a "|", ";" or "&".
    static const regex::Regex test_re(
        R"(\b(vitest|jest|pytest)\b|\bnpm\s+(run\s+)?test\b|\btsc\b[^|;&]*--noemit\b)",
        regex::IgnoreCase);
    // Tied to the start of the command: "git commit -m x" is a commit, but "git add . && git
    // commit" is not.
    static const regex::Regex commit_re(R"(^git\s+commit\b)", regex::IgnoreCase);
    static const regex::Regex push_re(R"(^git\s+push\b)", regex::IgnoreCase);
    static const regex::Regex install_re(
        R"(^(npm|pnpm|yarn)\s+install\b|^pip\s+install\b|^uv\s+(pip\s+install|add)\b)",
        regex::IgnoreCase);
    static const regex::Regex lint_re(R"(\b(eslint|ruff|prettier)\b)", regex::IgnoreCase);
    const std::string_view stripped = text::strip(cmd);
    if (stripped.empty())
        return std::nullopt;
    // The order of these checks settles commands that fit several categories: "npm install && npm
    // test" is reported as "test", not "install".
    if (test_re.search(stripped))
        return "test";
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

std::string strip_leading_cd(std::string_view cmd) {
    // The directory may be quoted to hold spaces: cd 'my app' && npm test becomes npm test. Just
    // one prefix goes, so "cd a && cd b && ls" becomes "cd b && ls", and "cd a; ls" is left as it
    // is.
    static const regex::Regex cd_prefix(R"(cd\s+(?:'[^']*'|"[^"]*"|\S+)\s*&&\s*)");
    const std::string_view stripped = text::strip(cmd);
    const regex::Result found = cd_prefix.match(stripped);
    if (!found)
        return std::string(stripped);
    return std::string(stripped.substr(found.match->end()));
}

Json MilestoneRecord::to_json() const {
    Json out = Json::object();
    out["count"] = count;
    // Null means that no outcome is known, which differs from false, a run that exited with 0.
    out["last_failed"] = last_failed ? Json(*last_failed) : Json(nullptr);
    out["first_sequence"] = first_sequence;
    out["last_sequence"] = last_sequence;
    return out;
}

MilestoneTracker::MilestoneTracker(regex::Regex exit_code_re)
    : exit_code_re_(std::move(exit_code_re)) {}

// The pointer refers to an element of summary_, so it must not be used after a later append to
// that vector.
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
    // Advances for milestone commands only: "npm test", "ls", "git push" number the test 1 and the
    // push 2.
    ++sequence_;
    MilestoneRecord* rec = record(*category);
    if (!rec) {
        // The zeros are filled in just below; first_sequence is set here and not touched again.
        summary_.emplace_back(std::string(*category),
                              MilestoneRecord{0, std::nullopt, sequence_, 0});
        rec = &summary_.back().second;
    }
    ++rec->count;
    rec->last_sequence = sequence_;
    if (call_id && !call_id->empty()) {
        // A repeated call id takes over its old entry, so pending_ holds an id at most once and
        // resolve() cannot find an outdated run under it.
        auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.call_id == *call_id; });
        if (same != pending_.end()) {
            same->category = std::string(*category);
            same->sequence = sequence_;
        } else {
            // Drops the oldest entry to bound memory when results never arrive. A late result for
            // a dropped id finds nothing and changes nothing.
            if (pending_.size() >= MAX_PENDING)
                pending_.erase(pending_.begin());
            pending_.push_back(Pending{std::string(*call_id), std::string(*category), sequence_});
        }
    }
    return category;
}

void MilestoneTracker::resolve(std::optional<std::string_view> call_id,
                               std::optional<std::string_view> output) {
    if (!call_id)
        return;
    auto found = std::find_if(pending_.begin(), pending_.end(),
                              [&](const Pending& p) { return p.call_id == *call_id; });
    if (found == pending_.end())
        return;
    // Copied first because erase() invalidates the iterator. The entry is used up even if the
    // output turns out to hold no exit code, so a second result for the same id has no effect.
    const Pending taken = *found;
    pending_.erase(found);
    if (!output)
        return;
    const regex::Result exit = exit_code_re_.search(*output);
    if (!exit)
        return;
    MilestoneRecord* rec = record(taken.category);
    // A result counts only if its run is still the newest of its category. With test runs at
    // sequence 1 and 3, the result of run 1 is ignored even if it arrives last, because
    // last_sequence is 3.
    if (!rec || rec->last_sequence != taken.sequence)
        return;
    const std::string_view digits = exit.match->group(1);
    long long code = 0;
    const char* first = digits.data();
    // std::from_chars accepts a leading minus but not a plus, so "+1" is read from its second
    // character.
    if (!digits.empty() && *first == '+')
        ++first;
    const auto parsed = std::from_chars(first, digits.data() + digits.size(), code);
    if (parsed.ec == std::errc::result_out_of_range) {
        rec->last_failed = true; // far from 0
        return;
    }
    // The whole group must be a number; for an empty group or "1x" the outcome stays as it was.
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

std::string times(std::int64_t n) {
    return std::to_string(n) + std::string(TIMES);
}

// A missing or non-numeric count is 0, so such a row can still fix its category's place but adds
// nothing to its number.
std::int64_t count_of(const Json& row) {
    const auto found = row.find("count");
    return found != row.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

// The step a trace row's tool stands for, first rule that holds.
struct ToolRule {
    // Must equal the kind of a StepRule, or the rows counted under it yield no step.
    std::string_view category;
    bool (*holds)(const ToolVocabulary& vocab, const std::string& tool);
};
// "agent" and "korvid" test for the fixed row names that classify_tool writes, not for vocabulary
// entries. Rows such as "Other" normally match no rule.
constexpr ToolRule TOOL_RULES[] = {
    {"explore",
     [](const ToolVocabulary& v, const std::string& t) { return contains(v.read_tools, t); }},
    {"edit",
     [](const ToolVocabulary& v, const std::string& t) {
         return contains(v.write_tools, t) || contains(v.delete_tools, t);
     }},
    {"agent", [](const ToolVocabulary&, const std::string& t) { return t == "Agent"; }},
    {"web", [](const ToolVocabulary& v, const std::string& t) { return contains(v.web_tools, t); }},
    {"korvid", [](const ToolVocabulary&, const std::string& t) { return t == "korvid"; }},
};

// Where a step's number comes from.
enum class Count {
    Trace,          // the trace rows of its category
    Command,        // the milestone commands of its category
    PlainEdits,     // written files that are neither tests nor migrations
    TestFiles,      // written test files
    MigrationFiles, // written migrations
};

// One step per category, shown when its number is above zero; `failed` is the last run's
// outcome where the step reports one.
struct StepRule {
    std::string_view kind;
    Count count;
    // Receives failed as false when the outcome is unknown, so the text mentions a failure only
    // when one was witnessed.
    std::string (*text)(std::int64_t n, bool failed);
    bool reports_outcome = false;
};
// The order of this table does not affect the output; steps follow the order in which categories
// were first marked.
constexpr StepRule STEP_RULES[] = {
    {"explore", Count::Trace,
     [](std::int64_t n, bool) {
         return "Explored the codebase (" + std::to_string(n) + " read" + plural(n) + ")";
     }},
    {"edit", Count::PlainEdits,
     [](std::int64_t n, bool) { return "Edited " + std::to_string(n) + " file" + plural(n); }},
    {"agent", Count::Trace,
     [](std::int64_t n, bool) {
         return "Delegated to " + std::to_string(n) + " subagent" + plural(n);
     }},
    {"web", Count::Trace,
     [](std::int64_t n, bool) { return "Searched the web (" + times(n) + ")"; }},
    {"korvid", Count::Trace,
     [](std::int64_t n, bool) { return "Checked korvid rules/context (" + times(n) + ")"; }},
    {"test", Count::Command,
     [](std::int64_t n, bool failed) {
         // Two runs with a failing last one read "Ran tests/checks (2×, last failed)".
         return "Ran tests/checks (" + times(n) + (failed ? ", last failed" : "") + ")";
     },
     true},
    {"commit", Count::Command, [](std::int64_t n, bool) { return "Committed (" + times(n) + ")"; }},
    {"push", Count::Command, [](std::int64_t, bool) { return std::string("Pushed"); }},
    {"install", Count::Command,
     [](std::int64_t, bool) { return std::string("Installed dependencies"); }},
    {"lint", Count::Command, [](std::int64_t, bool) { return std::string("Linted"); }},
    {"wrote-tests", Count::TestFiles,
     [](std::int64_t n, bool) {
         return "Wrote tests (" + std::to_string(n) + " file" + plural(n) + ")";
     }},
    {"migrations", Count::MigrationFiles,
     [](std::int64_t, bool) { return std::string("Edited migrations"); }},
};

// Uses find() rather than operator[], so a lookup inserts nothing. The maps' std::less<> lets a
// string_view be the key without building a string.
template <typename Counts> std::int64_t count_in(const Counts& counts, std::string_view key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

} // namespace

std::vector<Json> derive_activity_steps(const std::vector<Json>& trace,
                                        const std::vector<Json>& written_files,
                                        const std::vector<CommandEntry>& commands,
                                        const MilestoneSummary& milestone_summary,
                                        const ToolVocabulary& vocab) {
    // Categories in the order they first show, trace first, then commands, then files.
    std::vector<std::string> order;
    // Only the first mention of a category sets its place; later marks change nothing.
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
        // Each entry must hold a string under "path"; unlike the trace rows below, entries are not
        // checked and skipped.
        const auto kind =
            classify_written_file_kind(entry.at("path").get_ref<const std::string&>());
        if (kind == "test")
            ++test_files;
        else if (kind == "migration")
            ++migration_files;
    }
    // A file has at most one kind, so this cannot go below zero: 5 files with 1 test and 1
    // migration leave 3.
    const std::int64_t plain_edited =
        static_cast<std::int64_t>(written_files.size()) - test_files - migration_files;

    for (const Json& row : trace) {
        const auto tool = row.find("tool");
        if (tool == row.end() || !tool->is_string())
            continue;
        const auto rule =
            std::find_if(std::begin(TOOL_RULES), std::end(TOOL_RULES), [&](const ToolRule& r) {
                return r.holds(vocab, tool->get_ref<const std::string&>());
            });
        if (rule == std::end(TOOL_RULES))
            continue;
        // Rows of one category add up: Read with 3 and Grep with 2 give "explore" 5.
        trace_counts[std::string(rule->category)] += count_of(row);
        // For "edit" this mark matters only for the position, since the number shown comes from
        // the written files.
        mark(rule->category);
    }

    for (const CommandEntry& entry : commands) {
        const auto category = classify_milestone_command(entry.command);
        if (!category)
            continue;
        cmd_counts[std::string(*category)] += 1;
        if (entry.failed)
            cmd_last_failed[std::string(*category)] = *entry.failed;
        mark(*category);
    }

    std::vector<const std::pair<std::string, MilestoneRecord>*> by_sequence;
    for (const auto& item : milestone_summary)
        by_sequence.push_back(&item);
    // Sorts by first run, so the steps do not depend on the order in which the caller built the
    // summary.
    std::stable_sort(by_sequence.begin(), by_sequence.end(), [](const auto* a, const auto* b) {
        return a->second.first_sequence < b->second.first_sequence;
    });
    for (const auto* item : by_sequence) {
        // Assigned, not added, so runs present in both sources are not counted twice: 2 tests in
        // the list and 3 in the summary give 3. Categories found only in the list keep their
        // count.
        cmd_counts[item->first] = item->second.count;
        cmd_last_failed[item->first] = item->second.last_failed;
        mark(item->first);
    }

    // File-based steps are marked last, so "edit" lands here only if no write or delete row in the
    // trace has placed it earlier.
    if (plain_edited > 0)
        mark("edit");
    if (test_files > 0)
        mark("wrote-tests");
    if (migration_files > 0)
        mark("migrations");

    std::vector<Json> steps;
    for (const std::string& kind : order) {
        const auto rule = std::find_if(std::begin(STEP_RULES), std::end(STEP_RULES),
                                       [&](const StepRule& r) { return r.kind == kind; });
        // A summary is supplied by the caller and may name a category without a rule; it is passed
        // over.
        if (rule == std::end(STEP_RULES))
            continue;
        std::int64_t n = 0;
        switch (rule->count) {
        case Count::Trace:
            n = count_in(trace_counts, kind);
            break;
        case Count::Command:
            n = count_in(cmd_counts, kind);
            break;
        case Count::PlainEdits:
            n = plain_edited;
            break;
        case Count::TestFiles:
            n = test_files;
            break;
        case Count::MigrationFiles:
            n = migration_files;
            break;
        }
        // A category can be marked and still have nothing to show: an Edit call that touched only
        // a test file marks "edit", but plain_edited is 0.
        if (n <= 0)
            continue;
        const auto outcome = cmd_last_failed.find(kind);
        // All three conditions are needed: the step reports outcomes, an entry exists, and it
        // holds a value. The value may be read only after that.
        const bool known = rule->reports_outcome && outcome != cmd_last_failed.end() &&
                           outcome->second.has_value();
        const bool failed = known && *outcome->second;
        steps.push_back(Json{{"kind", kind}, {"text", rule->text(n, failed)}});
        // The key is left out when the outcome is unknown, so a reader must not take its absence
        // for success.
        if (known)
            steps.back()["failed"] = failed;
    }
    return steps;
}

} // namespace korvid::session_trace
