// The live view's monitor: the record of changed files shared by the watcher's thread and
// the view's, the working tree's ignore rules, the drawing and the reset key.

#include "korvid/commands/state/state.hpp"

#include "korvid/display/output.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace korvid::state::detail {

namespace {

// The lines of an ignore file; none when it cannot be read.
std::vector<std::string> ignore_lines(const stdfs::path& file) {
    // An unreadable file and an empty one both give an empty list, so callers need no separate
    // error path.
    std::vector<std::string> lines;
    const auto content = fs::read_file(file);
    if (!content)
        return lines;
    // The lines are kept as strings of their own because `content` is destroyed when the function
    // returns.
    for (const auto line : text::splitlines(*content))
        lines.emplace_back(line);
    return lines;
}

} // namespace

// Adds a path to the record once. Its elements and rules are looked up between two short locked
// sections, so a slow lookup does not hold up the thread that draws. Repeated calls for a recorded
// path change nothing until `reset()`.
void MonitorState::record(const std::string& path,
                          const state_index::FileToElements& file_to_elements,
                          const state_index::FileToRules& file_to_rules) {
    {
        // This first check only spares the lookups for a path already on record. The inner scope
        // ends the lock before they start.
        std::lock_guard lock(mutex_);
        if (paths_.contains(path))
            return;
    }
    // Looked up outside the lock: the indexes are only read.
    const auto elements = state_index::lookup_elements(path, file_to_elements);
    auto rules = state_index::lookup_rules_suffix(path, file_to_rules);
    std::lock_guard lock(mutex_);
    // The check is repeated because another thread may have recorded the same path while the lock
    // was free. `insert(...).second` is false for a duplicate, and `seen_` is then left as it is.
    if (!paths_.insert(path).second)
        return;
    // A file can belong to several elements and is listed under each of them.
    for (const auto& dot_path : elements)
        seen_.touched[dot_path].insert(path);
    // Being unmapped depends on elements alone: a file that no element claims can still bring in
    // rules below.
    if (elements.empty())
        seen_.unmapped.insert(path);
    for (auto& rule : rules) {
        // The slug is copied first because `rule` is moved in the next call, and a key read from
        // the moved object could already be empty. A rule met again through another file replaces
        // its entry, so it is listed once.
        const std::string slug = rule.slug;
        seen_.rules.insert_or_assign(slug, std::move(rule));
    }
    // Counts paths, not element entries: one file that touches three elements adds 1.
    seen_.files = paths_.size();
    dirty_ = true;
}

// The answer can be out of date as soon as the lock is released, so it serves as a quick filter;
// `record()` makes the binding check itself.
bool MonitorState::knows(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
}

// Snapshot and path set are cleared under one lock, since a path left in `paths_` would never be
// recorded again. The dirty flag is raised so that the emptied view gets drawn. A pending rescan
// request is left standing.
void MonitorState::reset() {
    std::lock_guard lock(mutex_);
    seen_ = Snapshot{};
    paths_.clear();
    dirty_ = true;
}

bool MonitorState::dirty() const {
    std::lock_guard lock(mutex_);
    return dirty_;
}

// Clearing the flag and copying the snapshot happen under one lock. A change recorded afterwards
// raises the flag again and is picked up by the next call, so none falls between the two steps.
// The caller draws from its own copy without holding the lock.
MonitorState::Snapshot MonitorState::take() {
    std::lock_guard lock(mutex_);
    dirty_ = false;
    return seen_;
}

void MonitorState::request_rescan() {
    std::lock_guard lock(mutex_);
    rescan_ = true;
}

// Reads and clears the request in one step, so several requests made before this call lead to one
// rescan.
bool MonitorState::take_rescan() {
    std::lock_guard lock(mutex_);
    return std::exchange(rescan_, false);
}

IgnoreRules::IgnoreRules(stdfs::path repo_root) : root_(std::move(repo_root)) {
    // The exclude lines go in before those of the root `.gitignore`. This follows git's
    // precedence, where `.gitignore` outranks `info/exclude` and a later pattern outranks an
    // earlier one.
    auto lines = ignore_lines(root_ / ".git" / "info" / "exclude");
    const auto root_lines = ignore_lines(root_ / ".gitignore");
    lines.insert(lines.end(), root_lines.begin(), root_lines.end());
    top_ = ignore_match::Matcher(lines);
}

// Reads a directory's `.gitignore` on first use and keeps the matcher, even an empty one for a
// missing file. Later edits to that file are therefore not seen by this object. The lock covers
// both the search and the insertion.
const ignore_match::Matcher& IgnoreRules::matcher_for(const std::string& dir) const {
    std::lock_guard lock(mutex_);
    auto found = nested_.find(dir);
    if (found == nested_.end())
        found =
            nested_.emplace(dir, ignore_match::Matcher(ignore_lines(root_ / dir / ".gitignore")))
                .first;
    return found->second;
}

// Tests the path from the top down, because an ignored directory hides what lies below it. For
// `a/b/c.txt` the prefixes are `a`, `a/b` and `a/b/c.txt`. The last is tested against the top
// rules, then as `b/c.txt` against the rules of `a`, then as `c.txt` against those of `a/b`. The
// first match ends the search.
bool IgnoreRules::ignored(std::string_view relative, bool is_dir) const {
    const auto parts = text::split(relative, "/");
    std::string prefix;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0)
            prefix += '/';
        prefix += parts[k];
        // A part with another one after it must be a directory; the caller's `is_dir` matters for
        // the last part only.
        const bool prefix_is_dir = k + 1 < parts.size() || is_dir;
        if (top_.is_ignored(prefix, prefix_is_dir))
            return true;
        // The .gitignore of each directory above, for the path below it.
        std::string dir;
        for (std::size_t j = 0; j < k; ++j) {
            if (j > 0)
                dir += '/';
            dir += parts[j];
            const auto& matcher = matcher_for(dir);
            if (!matcher.empty() &&
                matcher.is_ignored(prefix.substr(dir.size() + 1), prefix_is_dir))
                return true;
        }
    }
    return false;
}

void handle_event(std::string_view path, const stdfs::path& repo_root,
                  const state_index::FileToElements& file_to_elements,
                  const state_index::FileToRules& file_to_rules, MonitorState& state,
                  const IgnoreRules& ignore) {
    const std::string relative = worktree_files::normalize_filepath(path, repo_root);
    // Drops the root itself and paths that lie outside the working tree.
    if (relative == "." || relative.starts_with("/") || relative.starts_with("../") ||
        relative == "..")
        return;
    if (state.knows(relative))
        return; // a file written in several steps: its first event recorded it
    // Whole parts are compared at any depth: `lib/.git/index` is dropped, while `.github/x` and
    // `.gitignore` pass.
    for (const auto part : text::split(relative, "/"))
        if (part == ".git")
            return;
    // The event's path is tested as a file. A directory rule such as `build/` still catches
    // `build/x.o`, through the prefix `build`.
    if (ignore.ignored(relative, false))
        return;
    state.record(relative, file_to_elements, file_to_rules);
}

void render_live(console::Console& out, MonitorState& state, const Json* state_data, bool has_rules,
                 bool verbose) {
    // Taken before drawing, so a change that arrives during the drawing marks the state dirty
    // again.
    const MonitorState::Snapshot seen = state.take();
    std::optional<state_index::RelevantFacts> facts;
    if (verbose && state_data != nullptr) {
        // No text to weigh facts against here: each touched element shows its facts.
        facts.emplace();
        for (const auto& [dot_path, files] : seen.touched) {
            const Json* entry = state_index::resolve_dot_path(*state_data, dot_path);
            // An element without an object entry or a list of facts is still drawn, just without
            // facts.
            if (entry == nullptr || !entry->is_object())
                continue;
            const auto listed = entry->find("facts");
            if (listed == entry->end() || !listed->is_array())
                continue;
            std::vector<std::string> texts;
            for (const auto& fact : *listed)
                if (fact.is_string())
                    texts.push_back(fact.get<std::string>());
            if (!texts.empty())
                facts->insert_or_assign(dot_path, std::move(texts));
        }
    }
    if (out.is_terminal()) {
        // At a terminal the view redraws over itself: the screen cleared, the cursor on top.
        (void)std::fputs("\x1b[H\x1b[2J", stdout);
        (void)std::fflush(stdout);
    }
    output::command_header("state impact --live", out);
    ImpactReport report;
    report.header = "korvid state impact — live: " + std::to_string(seen.files) + " changed file" +
                    (seen.files == 1 ? "" : "s");
    report.verbose = verbose;
    report.relevant_facts = std::move(facts);
    render_impact(out, seen.touched, seen.rules, seen.unmapped, state_data, has_rules, report);
}

bool check_stdin_for_reset() {
    // Piped or redirected input is no person at the keys: it is never read, let alone obeyed.
    if (::isatty(STDIN_FILENO) != 1)
        return false;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // A timeout of 0 makes the poll return at once, so the live loop is not held up when no key is
    // waiting.
    if (::poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0)
        return false;
    // Up to 64 waiting bytes are consumed per call and the other keys among them are dropped. One
    // lowercase `r` anywhere in them is enough.
    char buffer[64];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    return std::string_view(buffer, static_cast<std::size_t>(got)).find('r') !=
           std::string_view::npos;
}

} // namespace korvid::state::detail
