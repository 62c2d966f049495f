#pragma once
// `korvid state`: the project's architecture state from the local cache. The group and its
// six commands with their options (state.cpp), the cache loaders (_load), `lookup`
// and `context` (_lookup), the committed state at a ref and the latest plan (_git), the
// entry, category and system-context views with their evidence lines (_views), the impact
// report (_render), and the live impact view with its monitor (_live, _monitor).
//
// The command functions `show`, `impact`, `diff_cmd` and `bootstrap_cmd` are registered here
// with their options; each body lives in a file of its own.

#include "korvid/cmdsupport/worktree_files.hpp"
#include "korvid/platform/ignore_match/ignore_match.hpp"
#include "korvid/services/state_index/state_index.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"
#include "korvid/support/log.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvid::state {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

using json::Json;
namespace stdfs = std::filesystem;

void register_commands(CLI::App& root);

// ---- The command functions ------------------------------------------------------------------

struct ShowOptions {
    std::optional<std::string> category;
    std::optional<std::string> entry;
    bool verbose = false;
    bool system = false;
    bool as_json = false;
};

struct ImpactOptions {
    std::optional<std::string> plan_file; // --file, an existing path
    bool plan = false;
    bool staged = false;
    bool live = false;
    bool seed_diff = false; // --diff
    bool brief = false;
    bool verbose = false;
    long debounce = 500; // milliseconds
    bool as_json = false;
};

struct DiffOptions {
    std::string from_ref = "HEAD~1";
    std::string to_ref = "HEAD";
    std::string fmt = "yaml";
};

void show(const ShowOptions& options);
void lookup(std::string_view filepath, std::string_view fmt);
void context(std::string_view filepath);
void impact(const ImpactOptions& options);
void diff_cmd(const DiffOptions& options);
void bootstrap_cmd(bool refresh);

// ---- The cache ---------------------------------------------------------------------------

// The cached map loaded once for a command: both indexes, the state document (absent when
// missing or broken) and whether a rules document loaded.
struct LoadedMap {
    state_index::FileToElements file_to_elements;
    state_index::FileToRules file_to_rules;
    std::optional<Json> state_data;
    bool has_rules = false;
    std::optional<Json> rules_data; // with MapParts::OneFile only, in place of the index
};

// What a command needs besides the map: nothing (`state lookup`: a display name comes from
// the dot path alone), the state and the rules document to ask about one file (`state
// context`, which needs no index of every file's rules), or everything.
enum class MapParts { MapOnly, OneFile, All };

// Loads `korvidmap.yaml` (required), `korvidrules.yaml` and `korvidstate.yaml` from the cache
// directory. Without a usable map it writes its two-line message to stderr and ends the
// command with exit 1, before the other files are read.
[[nodiscard]] LoadedMap load_map_or_exit(const stdfs::path& cache_dir,
                                         MapParts parts = MapParts::All);

// ---- The impact report -------------------------------------------------------------------

struct ImpactReport {
    std::string header;
    std::optional<std::string> footer_suffix; // "plan: <name>"
    bool verbose = true;                      // show the relevant facts
    std::optional<state_index::RelevantFacts> relevant_facts;
    const worktree_files::StatusMap* file_statuses = nullptr; // the status letter of each file
    bool attest_hint = false;
};

// Prints the touchpoints of a change on `out`: each touched element (as a tree, by the
// state document's parents) with its files and relevant facts, the rules that apply, the
// files no element claims, and a footer.
void render_impact(console::Console& out, const state_index::Touched& touched,
                   const ord_map::OrderedMap<state_index::RuleEntry>& triggered_rules,
                   const std::set<std::string>& unmapped, const Json* state_data, bool has_rules,
                   const ImpactReport& report);

namespace detail {

// The display map of the views: `korvidmap.yaml` as a mapping, or absent (a broken map costs
// one warning line; a missing or empty one none).
[[nodiscard]] std::optional<Json> load_map_data(const std::optional<stdfs::path>& cache_dir);

// The text of `path` at `ref` in the repository of the current directory, line ends read as
// LF; absent when git cannot give it. The ref is never read as an option.
[[nodiscard]] std::optional<std::string> git_show(std::string_view ref, std::string_view path);

// The newest Claude Code plan of the repository (its own `.claude/plans/` and its project's
// plans directory), else the newest global plan. Throws UsageError naming the directories
// searched when there is none.
[[nodiscard]] std::string resolve_latest_plan(const std::optional<stdfs::path>& repo_root);

// The overview of `state show`: the metadata line and one line per category with its size,
// and a pointer to the system view when the cache names a system.
void show_overview(const Json& data, const std::optional<stdfs::path>& cache_dir = std::nullopt);
// One category of the cached state as the cockpit's contract line; a missing cache is
// fetched once. Always answers; the command then ends with 0.
void show_category_json(const std::string& category);

void show_entry(const Json& data, std::string_view entry_path, bool verbose,
                const stdfs::path& cache_dir);
void show_category(const Json& data, std::string_view category, bool verbose = false,
                   const std::optional<stdfs::path>& cache_dir = std::nullopt);
void show_system_context(const stdfs::path& cache_dir);
[[nodiscard]] std::optional<std::string> extract_system_name(const stdfs::path& cache_dir);

// Appends the evidence lines of an entry and of the entries nested under it.
void append_map_evidence(std::vector<std::string>& lines, const Json& map_data,
                         std::string_view entry_path);

// ---- The live view's monitor ----

// What the live view has seen: the changed files against both indexes. The watcher's thread
// records, the view's thread reads; every member is behind one lock.
class MonitorState {
  public:
    struct Snapshot {
        state_index::Touched touched;
        ord_map::OrderedMap<state_index::RuleEntry> rules;
        std::set<std::string> unmapped;
        std::size_t files = 0;
    };

    // One changed file (repository-relative). The view changes only for a file not seen yet.
    void record(const std::string& path, const state_index::FileToElements& file_to_elements,
                const state_index::FileToRules& file_to_rules);
    // Whether the file is recorded already (a second event for it changes nothing).
    [[nodiscard]] bool knows(const std::string& path) const;
    // Forgets every file; the emptied view is drawn next.
    void reset();
    [[nodiscard]] bool dirty() const;
    // What to draw, with `dirty` cleared in the same hold: a file recorded while the view is
    // drawn makes the next pass draw again.
    [[nodiscard]] Snapshot take();
    // Events were lost: the next pass reads the changed files from git again.
    void request_rescan();
    [[nodiscard]] bool take_rescan();

  private:
    mutable std::mutex mutex_;
    Snapshot seen_;
    std::set<std::string> paths_;
    bool dirty_ = false;
    bool rescan_ = false;
};

// The ignore rules of a working tree: the root's `.gitignore`, `.git/info/exclude`, and the
// `.gitignore` of each directory on the way, read when first needed. A path inside an
// ignored directory is ignored.
class IgnoreRules {
  public:
    explicit IgnoreRules(stdfs::path repo_root);
    [[nodiscard]] bool ignored(std::string_view relative, bool is_dir) const;

  private:
    const ignore_match::Matcher& matcher_for(const std::string& dir) const;
    stdfs::path root_;
    ignore_match::Matcher top_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, ignore_match::Matcher> nested_;
};

// Records one changed file given by path (absolute, or relative to the current directory):
// files outside the root, under `.git` or ignored are not recorded.
void handle_event(std::string_view path, const stdfs::path& repo_root,
                  const state_index::FileToElements& file_to_elements,
                  const state_index::FileToRules& file_to_rules, MonitorState& state,
                  const IgnoreRules& ignore);

// Draws the whole view from a snapshot of the state (the screen cleared first at a terminal).
void render_live(console::Console& out, MonitorState& state, const Json* state_data, bool has_rules,
                 bool verbose);

// Whether 'r' waits on standard input when it is a terminal (other input is left unread);
// never waits itself.
[[nodiscard]] bool check_stdin_for_reset();

// The live impact view; returns when stopped by Ctrl+C (or SIGTERM, after which the command
// ends with 143).
void run_live_watcher(const stdfs::path& repo_root,
                      const state_index::FileToElements& file_to_elements,
                      const state_index::FileToRules& file_to_rules, const Json* state_data,
                      bool has_rules, bool seed_diff, long debounce, bool verbose = false);

} // namespace detail

} // namespace korvid::state
