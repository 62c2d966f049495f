/*
 * Exercises the state command in process: the reads that feed it, the views that print it, and the
 * parts of its live monitor. The fixture-based tests lay out files in a temporary repository, a
 * home folder or a cache folder, call a function, and compare its result or the console text
 * captured while a CapturedConsole is in scope. Many build on files left by their own earlier
 * steps, so the order of statements within a test matters. The evidence and impact renderers work
 * on YAML parsed in memory, while the key test swaps the standard input of the whole process.
 */
#include "korvid/commands/state/state.hpp"

#include "captured_console.hpp"
#include "korvid/agents/claude_code/store.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace korvid::state {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;
using platform_test::ScopedCwd;

// Gives a file a fixed access and modification time in whole seconds since the epoch. With it a
// test decides which plan counts as newest, instead of depending on how quickly the files were
// written.
void set_mtime(const stdfs::path& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Gives each test its own git repository on top of the platform fixture. Tests that need no files
// use plain TEST instead.
class StateCommandTest : public platform_test::PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
};

// ---- The committed state at a ref ----------------------------------------------------------

TEST_F(StateCommandTest, GitShowReadsTheCommittedFileAndNeverAnOption) {
    // This version is committed with CRLF line ends, yet the expectation for HEAD~1 has plain LF:
    // git_show returns text with its line ends normalised.
    repo.write(".korvidstate", "metadata: {v: 1}\r\narchitecture: {}\r\n");
    // An empty committed file must stay distinguishable from an absent one: it yields an empty
    // string, while missing.yaml yields nullopt.
    repo.write("empty.yaml", "");
    repo.write("sub/keep", "x\n");
    repo.commit_all("one");
    repo.write(".korvidstate", "metadata: {v: 2}\n");
    repo.commit_all("two");
    stdfs::remove(root() / ".korvidstate"); // the working copy plays no part

    // The calls run from a subdirectory that holds no .korvidstate, which shows that paths are
    // taken from the top of the repository and not from the current directory.
    const ScopedCwd in_sub(root() / "sub");
    EXPECT_EQ(detail::git_show("HEAD~1", ".korvidstate"), "metadata: {v: 1}\narchitecture: {}\n");
    EXPECT_EQ(detail::git_show("HEAD", ".korvidstate"), "metadata: {v: 2}\n");
    EXPECT_EQ(detail::git_show("HEAD", "empty.yaml"), "");
    EXPECT_EQ(detail::git_show("HEAD", "missing.yaml"), std::nullopt);
    EXPECT_EQ(detail::git_show("no-such-ref", ".korvidstate"), std::nullopt);
    const stdfs::path written = root() / "written-by-git";
    // Each of these would be an option if git saw it as an argument of its own. A leading dash has
    // to give nullopt, and the --output form must not leave a file behind.
    for (const std::string& ref : Strings{"--output=" + written.string(), "--output", "-p"}) {
        EXPECT_EQ(detail::git_show(ref, ".korvidstate"), std::nullopt) << ref;
        EXPECT_FALSE(stdfs::exists(written)) << ref;
    }
}

// ---- The latest plan -------------------------------------------------------------------------

TEST_F(StateCommandTest, LatestPlanPrefersTheProjectsPlansAndTheNewest) {
    // Plans can lie in three places. The repository's folder and the per-project folder under home
    // compete by modification time; the global folder is a fallback for when neither holds a plan.
    const stdfs::path local = root() / ".claude" / "plans";
    const stdfs::path per_project =
        home() / ".claude" / "projects" / claude_code::project_key(root().string()) / "plans";
    const stdfs::path global = home() / ".claude" / "plans";

    EXPECT_THROW((void)detail::resolve_latest_plan(root()), UsageError);
    // Without a root there are no project folders to name, so the message says "(no repo)" in
    // their place and then lists the global folder.
    try {
        (void)detail::resolve_latest_plan(std::nullopt);
        // Without this line a call that returned normally would skip the catch block, and the test
        // would pass with the message unchecked.
        FAIL() << "no plan, no error";
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No plan files found. Checked:\n  (no repo)\n  " + global.string());
    }

    testkit::write_file(global / "global.md", "x");
    // 3000 is later than both times given to project plans below (1000 and 2000), so when those
    // win it is because of their place and not their age.
    set_mtime(global / "global.md", 3000);
    // An existing but empty project folder must not stop the fallback to the global plan.
    stdfs::create_directories(local);
    EXPECT_EQ(detail::resolve_latest_plan(root()), (global / "global.md").string());

    // Both entries are written now, far later than second 3000, and sit in the preferred folder.
    // The global plan still wins because the extension is matched by case and a directory called
    // folder.md is no candidate.
    testkit::write_file(local / "notes.MD", "not a plan on Linux");
    testkit::write_file(local / "folder.md/inside.md", "a directory is no plan");
    EXPECT_EQ(detail::resolve_latest_plan(root()), (global / "global.md").string());

    // A leading dot does not disqualify a plan. At second 1000 it is older than the global one and
    // is chosen all the same.
    testkit::write_file(local / ".hidden.md", "x");
    set_mtime(local / ".hidden.md", 1000);
    EXPECT_EQ(detail::resolve_latest_plan(root()), (local / ".hidden.md").string());

    testkit::write_file(per_project / "later.md", "x");
    // Between the two project folders age decides: 2000 beats 1000.
    set_mtime(per_project / "later.md", 2000);
    EXPECT_EQ(detail::resolve_latest_plan(root()), (per_project / "later.md").string());

    set_mtime(per_project / "later.md", 1000); // a tie: the project-local plan wins
    EXPECT_EQ(detail::resolve_latest_plan(root()), (local / ".hidden.md").string());
}

// The store's key replaces the dot as well as the slashes, so a root ending in my.app has a key
// ending in -my-app. A lookup that kept the dot would search a folder the store does not use and
// find no plan.
TEST_F(StateCommandTest, PlansOfARootWithADotAreFoundUnderTheStoresName) {
    const stdfs::path app = root() / "my.app";
    stdfs::create_directories(app);
    const std::string key = claude_code::project_key(app.string());
    EXPECT_TRUE(key.ends_with("-my-app")) << key;
    const stdfs::path plan = home() / ".claude" / "projects" / key / "plans" / "p.md";
    testkit::write_file(plan, "x");
    EXPECT_EQ(detail::resolve_latest_plan(app), plan.string());
}

// ---- The loaders ----------------------------------------------------------------------------

TEST_F(StateCommandTest, LoadMapOrExitNeedsAMapAndTakesTheOthersAsTheyCome) {
    // The steps share one cache folder and overwrite its files in turn, so each expectation
    // depends on the files written before it.
    const stdfs::path cache = root() / "cache";
    stdfs::create_directories(cache);
    EXPECT_THROW((void)load_map_or_exit(cache), Exit);
    // A list parses as YAML but is not a mapping, so it ends the command just as the absent file
    // did.
    testkit::write_file(cache / "korvidmap.yaml", "- a list\n");
    EXPECT_THROW((void)load_map_or_exit(cache), Exit);

    // A document holding nothing but its start marker parses to null. For the map that means no
    // elements, not a failure.
    testkit::write_file(cache / "korvidmap.yaml", "---\n");
    auto loaded = load_map_or_exit(cache);
    EXPECT_TRUE(loaded.file_to_elements.empty());
    EXPECT_FALSE(loaded.has_rules);
    EXPECT_FALSE(loaded.state_data.has_value());

    testkit::write_file(cache / "korvidmap.yaml", "A: [a.py]\n");
    testkit::write_file(cache / "korvidrules.yaml", "---\n");
    // A state file that cannot be parsed does not end the command, unlike a bad map: state_data
    // stays empty and the map is still returned.
    testkit::write_file(cache / "korvidstate.yaml", "a: [broken\n");
    loaded = load_map_or_exit(cache);
    // has_rules tells that a rules file was found, not that it holds rules: here it is true while
    // file_to_rules is empty.
    EXPECT_TRUE(loaded.has_rules);
    EXPECT_TRUE(loaded.file_to_rules.empty());
    EXPECT_FALSE(loaded.state_data.has_value());
    EXPECT_EQ(loaded.file_to_elements.size(), 1u);

    testkit::write_file(cache / "korvidrules.yaml", "checks: {c: {applicable_files: [a]}}\n");
    // A blank state file gives an empty object, whereas the broken one above gave no value.
    // Callers can tell the two apart.
    testkit::write_file(cache / "korvidstate.yaml", "---\n");
    loaded = load_map_or_exit(cache);
    EXPECT_EQ(loaded.file_to_rules.size(), 1u);
    EXPECT_EQ(loaded.state_data, Json::object());

    // The map alone, for `state lookup`.
    loaded = load_map_or_exit(cache, MapParts::MapOnly);
    EXPECT_EQ(loaded.file_to_elements.size(), 1u);
    // The rules and state files from the previous step are still on disk, so these empty fields
    // show that MapOnly leaves them out.
    EXPECT_TRUE(loaded.file_to_rules.empty());
    EXPECT_FALSE(loaded.has_rules);
    EXPECT_FALSE(loaded.state_data.has_value());
}

// load_map_data is the lenient counterpart of load_map_or_exit: it returns nullopt instead of
// ending the command. No cache folder, no file, a blank document and a list are all passed over in
// silence; only YAML that cannot be parsed gets a warning.
TEST_F(StateCommandTest, DisplayMapWarnsOnceForABrokenMap) {
    const stdfs::path cache = root() / "cache";
    testkit::CapturedConsole captured;
    EXPECT_EQ(detail::load_map_data(std::nullopt), std::nullopt);
    EXPECT_EQ(detail::load_map_data(cache), std::nullopt);
    testkit::write_file(cache / "korvidmap.yaml", "---\n");
    EXPECT_EQ(detail::load_map_data(cache), std::nullopt);
    testkit::write_file(cache / "korvidmap.yaml", "[1, 2]\n");
    EXPECT_EQ(detail::load_map_data(cache), std::nullopt);
    EXPECT_EQ(captured.text(), "");
    testkit::write_file(cache / "korvidmap.yaml", "a: [broken\n");
    EXPECT_EQ(detail::load_map_data(cache), std::nullopt);
    EXPECT_EQ(captured.text(), "⚠ Map cache is corrupt. Run korvid sync to refresh.\n");
    testkit::write_file(cache / "korvidmap.yaml", "a: [x]\n");
    EXPECT_EQ(detail::load_map_data(cache), (Json{{"a", {"x"}}}));
}

// ---- The views -------------------------------------------------------------------------------

const char* STATE = R"(
metadata: {version: 3}
architecture:
  api-server: {description: "[red]serves[/red]", facts: [one, two]}
tags: [a, b, c]
count: 4
flag: false
nothing: null
)";

TEST_F(StateCommandTest, EntryViewShowsTheNodeAndWithVerboseItsEvidence) {
    const Json state = yaml::load(STATE);
    const stdfs::path cache = root() / "cache";
    // Each call captures into a fresh console, so one view's output cannot run into the next
    // comparison.
    const auto entry = [&](std::string_view path, bool verbose) {
        testkit::CapturedConsole captured;
        detail::show_entry(state, path, verbose, cache);
        return captured.text();
    };
    EXPECT_EQ(entry("tags", false), "tags\n\n  • a\n  • b\n  • c\n");
    EXPECT_EQ(entry("count", false), "count\n\n  4\n");
    EXPECT_EQ(entry("flag", false), "flag\n\n  False\n");
    // Verbose mode with no map in the cache adds no evidence section. The square brackets in the
    // description are data and must come out unchanged, not be taken as mark-up.
    EXPECT_EQ(entry("architecture.api-server", true),
              "architecture.api-server\n\n  description: [red]serves[/red]\n  facts:\n    • one\n"
              "    • two\n");
    // Two evidence shapes are covered, a file with a role and a bare file name. The second key
    // lies below the entry, so its files are listed under a heading of their own.
    testkit::write_file(cache / "korvidmap.yaml",
                        "architecture.api-server: [{file: s.py, role: router}]\n"
                        "architecture.api-server.routes: [r.py]\n");
    EXPECT_EQ(entry("architecture.api-server", true),
              "architecture.api-server\n\n  description: [red]serves[/red]\n  facts:\n    • one\n"
              "    • two\n\nevidence\n    s.py — router\n  architecture.api-server.routes\n"
              "    r.py\n");
    testkit::CapturedConsole captured;
    // The key exists in the document but its value is null, and that is reported as not found.
    EXPECT_THROW(detail::show_entry(state, "nothing", false, cache), Exit);
    EXPECT_EQ(captured.text(), "✘ Entry not found: nothing\n⋮ Use korvid state show to see "
                               "available top-level keys.\n");
}

TEST_F(StateCommandTest, CategoryViewNamesTheAvailableCategoriesInDocumentOrder) {
    const Json state = yaml::load(STATE);
    {
        testkit::CapturedConsole captured;
        // "nothing" is itself in the list of available categories, yet asking for it fails because
        // its value is null.
        EXPECT_THROW(detail::show_category(state, "nothing"), Exit);
        // metadata is left out of the list. The rest keeps document order; sorted, count would
        // come before tags.
        EXPECT_EQ(captured.text(), "✘ Unknown category: nothing\n⋮ Available categories: "
                                   "architecture, tags, count, flag, nothing\n");
    }
    {
        testkit::CapturedConsole captured;
        // With metadata as the sole key the list is empty, and the line still ends after the colon
        // and space.
        EXPECT_THROW(detail::show_category(yaml::load("metadata: {}"), "x"), Exit);
        EXPECT_EQ(captured.text(), "✘ Unknown category: x\n⋮ Available categories: \n");
    }
    testkit::CapturedConsole captured;
    // The version line comes from metadata, and the number in brackets counts the category's
    // entries: one here, api-server.
    detail::show_category(state, "architecture");
    EXPECT_EQ(captured.text(), "version 3\n\narchitecture (1)\n  api-server — [red]serves[/red]\n");
}

TEST_F(StateCommandTest, SystemContextAndItsName) {
    const stdfs::path cache = root() / "cache";
    const auto shown = [&] {
        testkit::CapturedConsole captured;
        detail::show_system_context(cache);
        return captured.text();
    };
    EXPECT_EQ(shown(), "⋮ No system context cached. This project may not be part of a system.\n"
                       "⋮ Run korvid sync to fetch system context.\n");
    EXPECT_EQ(detail::extract_system_name(cache), std::nullopt);
    // Blank lines and spaces count as an empty cache, which has its own message apart from the one
    // for an absent file.
    testkit::write_file(cache / "system-context.md", "\n  \n");
    EXPECT_EQ(shown(), "⋮ System context cache is empty. Run korvid sync to refresh.\n");
    // The name comes from the first line that starts exactly with "# System:", trimmed at both
    // ends. The indented and the tight headings are passed over, and "Later" comes too late, so
    // the result is "Shop".
    testkit::write_file(cache / "system-context.md",
                        "Intro\n  # System: indented\n#System: tight\n# System:   Shop  \n"
                        "# System: Later\n");
    EXPECT_EQ(detail::extract_system_name(cache), "Shop");
    // A mappings file of white space adds no heading; otherwise the view would end in an empty
    // section.
    testkit::write_file(cache / "system-mappings.yaml", "  \n");
    EXPECT_EQ(shown().find("Cross-Project"), std::string::npos);
    testkit::write_file(cache / "system-mappings.yaml", "\nshop: [billing]\n\n");
    const std::string text = shown();
    EXPECT_NE(text.find("Cross-Project Mappings"), std::string::npos) << text;
    EXPECT_NE(text.find("shop: [billing]"), std::string::npos) << text;
    // A heading with nothing after it gives an empty name, as distinct from nullopt when there is
    // no file.
    testkit::write_file(cache / "system-context.md", "# System:   \n");
    EXPECT_EQ(detail::extract_system_name(cache), "");
    stdfs::remove(cache / "system-context.md");
    // A directory in the file's place exists but cannot be read as text, which brings out the read
    // failure even when the tests run as root.
    stdfs::create_directories(cache / "system-context.md");
    testkit::CapturedConsole captured;
    EXPECT_THROW(detail::show_system_context(cache), Exit);
    EXPECT_EQ(captured.text(), "✘ Failed to read system context cache.\n");
}

TEST(MapEvidence, TheEntryThenItsNestedElementsInKeyOrder) {
    const Json map = yaml::load(R"(
metadata: {v: 1}
architecture.api: [a.py]
architecture.api-server.routes: [d.py]
architecture.api-server: [b.py, {file: c.py, methods: [run]}]
architecture.api-server2: [e.py]
architecture.api-server.empty: text
)");
    // The function appends to the caller's lines, so this one must still come first afterwards.
    Strings lines{"kept"};
    // An element is nested when its key continues with a dot. architecture.api and
    // architecture.api-server2 share letters with the entry but not that boundary, so a.py and
    // e.py stay out. Sorted by key, "empty" precedes "routes" although the document has no such
    // order; its plain text value gives a heading and no files.
    detail::append_map_evidence(lines, map, "architecture.api-server");
    EXPECT_EQ(lines,
              (Strings{"kept", "", "[bold]evidence[/bold]", "    [cyan]b.py[/cyan]",
                       "    [cyan]c.py[/cyan] [dim](run)[/dim]",
                       "  [bold]architecture.api-server.empty[/bold]",
                       "  [bold]architecture.api-server.routes[/bold]", "    [cyan]d.py[/cyan]"}));
    lines.clear();
    // metadata is a key of the map but no element, so it has no evidence to show.
    detail::append_map_evidence(lines, map, "metadata");
    EXPECT_EQ(lines, (Strings{"", "[dim]No file evidence in map for this entry.[/dim]"}));
    lines.clear();
    // An element with an empty list is in the map, so it gets the heading rather than the "no
    // evidence" line.
    detail::append_map_evidence(lines, yaml::load("x: []"), "x");
    EXPECT_EQ(lines, (Strings{"", "[bold]evidence[/bold]"}));
}

// ---- The impact report and the live view's monitor -------------------------------------------

TEST(ImpactReport, ElementsAsATreeWithStatusesRulesAndTheRest) {
    // routes names api as its parent, which is why it is printed one level deeper, under Api,
    // although it is put into touched first.
    const Json state = yaml::load("architecture: {api: {}, routes: {parent: api}}");
    state_index::Touched touched;
    touched["architecture.routes"] = {"src/r.py"};
    touched["architecture.api"] = {"src/b.py", "src/a.py"};
    ord_map::OrderedMap<state_index::RuleEntry> rules;
    rules["small"] = {"small", "principle", "Keep [it] small"};
    worktree_files::StatusMap statuses;
    // src/r.py is given no status on purpose: its line has to be padded where the letter would
    // stand.
    statuses["src/a.py"] = "A";
    statuses["src/b.py"] = "M";
    statuses["new.txt"] = "D";
    ImpactReport report;
    report.header = "korvid state impact — touchpoints";
    report.relevant_facts.emplace();
    (*report.relevant_facts)["architecture.api"] = {"uses a queue"};
    // The report holds a pointer to the table, so the table has to outlive the rendering.
    report.file_statuses = &statuses;
    report.footer_suffix = "plan: p.md";
    report.attest_hint = true;
    std::string text;
    console::Console out(text, {false});
    render_impact(out, touched, rules, {"new.txt"}, &state, true, report);
    // The footer counts three touched files plus one unmapped file as 4. It uses the singular for
    // one rule, and the rule's own square brackets survive.
    EXPECT_EQ(text, "korvid state impact — touchpoints\n\n"
                    "Elements touched (2)\n"
                    "  ✦ Api (architecture.api)\n"
                    "      A src/a.py\n"
                    "      M src/b.py\n"
                    "      · uses a queue\n"
                    "    ✦ Routes (architecture.routes)\n"
                    "          src/r.py\n\n"
                    "Rules that apply (1)\n"
                    "  PRINCIPLE small — Keep [it] small\n\n"
                    "Not in the map (1)\n"
                    "  D new.txt\n\n"
                    "4 files · 2 elements · 1 rule · plan: p.md\n"
                    "Name these elements and rules when you attest the commit (korvid attest "
                    "--arch-changes, --rules).\n");
}

TEST_F(StateCommandTest, MonitorRecordsEachFileOnceAndHonoursTheIgnoreRules) {
    // Ignore rules come from three places: the top .gitignore, one in a subfolder that applies
    // there, and the repository's private exclude file.
    repo.write(".gitignore", "*.log\nbuild/\n");
    repo.write("pkg/.gitignore", "local.txt\n");
    repo.write(".git/info/exclude", "secret\n");
    const auto index = state_index::build_file_to_elements(yaml::load("A: [src/]"));
    detail::MonitorState state;
    const detail::IgnoreRules ignore(root());
    const auto event = [&](const stdfs::path& path) {
        detail::handle_event(path.string(), root(), index, {}, state, ignore);
    };
    // Of these eight paths two get through. x.log, both build paths, pkg/local.txt and secret
    // match a rule, build/ at any depth, and .git/HEAD belongs to git itself. That leaves
    // src/a.py, mapped to A, and pkg/kept.txt, which is unmapped.
    for (const char* rel : {"src/a.py", "x.log", "build/out.o", "deep/build/o", "pkg/local.txt",
                            "secret", ".git/HEAD", "pkg/kept.txt"})
        event(root() / rel);
    // A path outside the root is dropped, so the count below stays at two.
    event("/elsewhere/file.py");
    EXPECT_TRUE(state.dirty());
    // Taking the state clears the dirty mark but not the memory of which files were seen, as the
    // repeated event further down shows.
    auto seen = state.take();
    EXPECT_FALSE(state.dirty());
    EXPECT_EQ(seen.files, 2u);
    EXPECT_EQ(seen.unmapped, (std::set<std::string>{"pkg/kept.txt"}));
    EXPECT_EQ(*seen.touched.find("A"), (std::set<std::string>{"src/a.py"}));

    event(root() / "src/a.py"); // seen before: the view does not change
    EXPECT_FALSE(state.dirty());
    state.reset();
    // A reset marks the state dirty although it is now empty, so that the view is drawn again
    // without the old files.
    EXPECT_TRUE(state.dirty());
    EXPECT_EQ(state.take().files, 0u);
    EXPECT_FALSE(state.take_rescan());
    state.request_rescan();
    // The rescan request is a one-shot flag: reading it clears it.
    EXPECT_TRUE(state.take_rescan());
    EXPECT_FALSE(state.take_rescan());
}

// ---- The live view's keys ------------------------------------------------------------------

// Puts a descriptor in place of standard input for the scope, and the real one back after.
class ScopedStdin {
  public:
    // The real input must be duplicated before dup2 replaces it, or there would be nothing left to
    // restore. The descriptor passed in stays the caller's to close.
    explicit ScopedStdin(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
    ~ScopedStdin() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time, so copying is ruled
    // out.
    ScopedStdin(const ScopedStdin&) = delete;
    ScopedStdin& operator=(const ScopedStdin&) = delete;

  private:
    int saved_;
};

// poll returns 0 on a timeout and -1 on an error, so a result of 1 means the descriptor became
// ready in time.
bool readable_within(int fd, int milliseconds) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds) == 1;
}

// Only a person at a terminal resets the view: piped input holding an 'r' is not read as a
// key, and is left unread.
TEST(LiveKeys, OnlyATerminalsInputIsReadAsKeys) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    fd::UniqueFd pipe_in(pipe_ends[0]), pipe_out(pipe_ends[1]);
    ASSERT_EQ(::write(pipe_out.get(), "r", 1), 1);
    pipe_out.reset(); // a read past what was written ends rather than waits
    {
        // The inner scope puts the real input back before the pipe is read directly below.
        const ScopedStdin piped(pipe_in.get());
        EXPECT_FALSE(detail::check_stdin_for_reset());
    }
    char left = 0;
    EXPECT_EQ(::read(pipe_in.get(), &left, 1), 1);
    EXPECT_EQ(left, 'r');

    // The master end plays the keyboard and the other end is the terminal the program reads.
    // grantpt and unlockpt have to come before that end is opened, and O_NOCTTY keeps it from
    // becoming the test's controlling terminal.
    const fd::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const fd::UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal);
    const ScopedStdin typed(terminal.get());
    // A new terminal hands over input a line at a time, hence the newline in each case. An r
    // anywhere in the line resets the view, as "xr" shows.
    for (const auto& [keys, reset] :
         std::vector<std::pair<std::string, bool>>{{"x\n", false}, {"r\n", true}, {"xr\n", true}}) {
        SCOPED_TRACE(keys);
        ASSERT_EQ(::write(master.get(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
        // The bytes pass through the terminal layer first. Without this wait the check could look
        // too early and find no key.
        ASSERT_TRUE(readable_within(terminal.get(), 10000));
        EXPECT_EQ(detail::check_stdin_for_reset(), reset);
    }
}

} // namespace
} // namespace korvid::state
