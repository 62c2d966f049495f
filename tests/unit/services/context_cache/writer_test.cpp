/*
 * Tests how synced content becomes files: the rendering of the overview and system texts, the
 * compare-before-write helper, and the full write of a sync. Most tests fill a CacheContent, pass
 * it to write_cache_files and then look at the files, the cache section of the local config and
 * the warnings printed. Text that has not changed keeps its file and time, while last_synced moves
 * on with each completed sync. Server content that cannot be used is refused with a warning and
 * the rest is still written; content of the wrong type throws and leaves the config as it was.
 */
#include "korvid/display/output.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/errors.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace context_cache = korvid::context_cache;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

// The shared console writes into a string for the life of the capture.
struct Captured {
    // Has to stay declared before previous, whose initializer hands this string to the new
    // console; members are built in declaration order.
    std::string text;
    korvid::output::Console previous;
    Captured()
        : previous(korvid::output::exchange_console(
              korvid::console::Console(text, korvid::console::Options(false, 400, true)))) {}
    // Puts the old console back and drops the capturing one. The destructor body runs before
    // members are destroyed, so text still exists while the console that writes to it is in use.
    ~Captured() { (void)korvid::output::exchange_console(std::move(previous)); }
};

// Works in nanoseconds because whole seconds would hide a rewrite within the same second. If stat
// fails, the zeroed struct makes the result 0.
long long mtime_ns(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

struct Writer : ::testing::Test {
    TempDir dir{"korvid-stash"};
    std::filesystem::path platform() const { return paths::platform_dir(dir.path()); }
    // Loads the config from disk on each call, so a test sees what was saved and can compare
    // before and after.
    Json cache() const { return korvid::local_config::load_local_config(dir.path())["cache"]; }
};

// The names cover three cases: given, absent and null, which are printed as Payments, Unknown and
// None. Only the first system has mappings to print; the second lacks the list and the third has
// an empty one.
const Json SYSTEMS = Json::parse(R"({"systems": [
  {"name": "Payments", "id": 12, "member_projects": ["api", 7],
   "context": "Moves money.  \n\n",
   "mappings": [{"elementAName": "checkout", "elementBId": "e-9", "relationship": "calls",
                 "protocol": null, "integrationDetail": 0},
                {"elementAName": null, "elementAId": "ignored"}]},
  {"id": "s2"},
  {"name": null, "mappings": []}
]})");

} // namespace

// Absent and null are different inputs: an element without a name prints as unnamed, while a name
// of null prints as None. The expected texts fix that difference.
TEST(Overview, TextsForTheShapesOfInput) {
    struct Case {
        Json input;
        std::string text;
    };
    const std::string empty = "Architecture Overview\n\nNo architecture data available.\n";
    // A top-level array is taken as the list of elements, so the connections key inside its first
    // object is not rendered. A connection without ends shows question marks, and an empty label
    // gives way to the description. For decisions, an empty or null title falls back to the name,
    // and a status of 0 is left out while 2 is printed. The backslash before [service] keeps that
    // bracket from being read as markup.
    const std::vector<Case> cases = {
        {Json::array(), empty},
        {Json::object(), empty},
        {Json{{"elements", nullptr}, {"connections", Json::array()}, {"decisions", nullptr}},
         empty},
        {Json::parse(
             R"({"elements":[{"name":"api","type":"service","description":"Public entry point"},
                                     {"name":"store"}],
                         "connections":[{"source":"api","target":"store","label":"reads"}],
                         "decisions":[{"title":"Single writer","status":"accepted"}]})"),
         "Architecture Overview\n\n[bold]Elements:[/bold]\n"
         "  [dim]\\[service][/dim] api \u2014 Public entry point\n  store\n\n"
         "[bold]Connections:[/bold]\n  api -> store (reads)\n\n"
         "[bold]Decisions:[/bold]\n  - Single writer [accepted]\n"},
        {Json::parse(R"([{"connections":[{"source":"x"}]}, {"name":null}])"),
         "Architecture Overview\n\n[bold]Elements:[/bold]\n  unnamed\n  None\n"},
        {Json::parse(R"({"connections":[{}, {"label":"","description":"d"}, {"label":null}]})"),
         "Architecture Overview\n\n[bold]Connections:[/bold]\n  ? -> ?\n  ? -> ? (d)\n  ? -> ?\n"},
        {Json::parse(R"({"decisions":[{"title":""}, {"title":null,"name":"n","status":0},
                                       {"name":null,"status":2}]})"),
         "Architecture Overview\n\n[bold]Decisions:[/bold]\n  - unnamed\n  - n\n  - None [2]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(context_cache::format_architecture_txt(c.input), c.text) << c.input.dump();
    // Null as the whole input is an error, although null for a single section is accepted as
    // empty. Entries that are not objects, and a section that is an object instead of a list, are
    // refused as well.
    for (const Json& bad : {Json(), Json("text"), Json(3), Json::parse(R"({"elements":["x"]})"),
                            Json::parse(R"({"decisions":{"a":1}})")})
        EXPECT_THROW((void)context_cache::format_architecture_txt(bad), korvid::ValueError)
            << bad.dump();
}

TEST(SystemTexts, ContextAndMappings) {
    // Takes the inner array, not the object that wraps it.
    const auto [context, mappings] = context_cache::detail::system_texts(SYSTEMS["systems"]);
    // The number 7 among the projects is printed as text, and the trailing blanks of the context
    // are trimmed so that exactly one empty line follows.
    EXPECT_EQ(context, "# System: Payments\n\nMember projects: api, 7\n\nMoves money.\n\n"
                       "# System: Unknown\n\n# System: None\n\n");
    // The fallback from name to id happens only when the name key is absent: elementB has no name
    // and becomes e-9, but the null elementAName prints None and its id is not used. With neither
    // key the value stays empty. A null protocol and an integrationDetail of 0 produce no line.
    EXPECT_EQ(mappings, "system: Payments\nsystem_id: 12\nmappings:\n"
                        "  - elementA: checkout\n    elementB: e-9\n    relationship: calls\n"
                        "  - elementA: None\n    elementB: \n\n");
}

TEST_F(Writer, WritesEveryFileAndTheMetadata) {
    // The existing section holds one key of each kind: a setting that must survive, etags to merge
    // with, and an unknown key that the write drops.
    korvid::local_config::save_local_config(
        dir.path(),
        Json{{"project_id", 7},
             {"cache",
              {{"stale_after_hours", 6}, {"etags", {{"a", "A"}, {"b", "B"}}}, {"other", 1}}}});
    context_cache::CacheContent content;
    content.system_context = SYSTEMS;
    // The state text starts with a comment to show that it is stored as sent and not
    // re-serialized. A null or empty artifact writes no file and raises no error.
    content.declarative_state = Json{{"korvidstate", "# kept as sent\narchitecture: {}\n"},
                                     {"korvidmap", nullptr},
                                     {"korvidrules", ""}};
    content.specs = Json{{"billing", "# Billing\n"}};
    content.canonical_docs = Json{{"architecture", "# Doc\n"}};
    content.etags = Json{{"b", "B2"}};
    // An empty architecture list still writes the overview with its no-data sentence; only a
    // context without content leaves that file alone.
    context_cache::write_cache_files(dir.path(), Json{{"architecture", Json::array()}}, content);

    EXPECT_EQ(read_file(platform() / "architecture.txt"),
              "Architecture Overview\n\nNo architecture data available.\n");
    EXPECT_TRUE(std::filesystem::exists(platform() / "system-context.md"));
    EXPECT_TRUE(std::filesystem::exists(platform() / "system-mappings.yaml"));
    EXPECT_EQ(read_file(paths::state_yaml(dir.path())), "# kept as sent\narchitecture: {}\n");
    EXPECT_FALSE(std::filesystem::exists(platform() / "korvidmap.yaml"));
    EXPECT_FALSE(std::filesystem::exists(platform() / "korvidrules.yaml"));
    EXPECT_EQ(read_file(paths::specs_dir(dir.path()) / "billing/spec.md"), "# Billing\n");
    EXPECT_EQ(read_file(paths::canonical_docs_dir(dir.path()) / "architecture.md"), "# Doc\n");

    const Json section = cache();
    EXPECT_EQ(section["stale_after_hours"], 6);
    // Etags are merged by key: b takes the new value, and a, which this sync did not mention, is
    // kept.
    EXPECT_EQ(section["etags"], (Json{{"a", "A"}, {"b", "B2"}}));
    EXPECT_FALSE(section.contains("other"));
    EXPECT_FALSE(section.contains("fetch_status"));
    // Twenty characters is the length of a UTC time in whole seconds, such as
    // 2024-05-01T09:30:00Z.
    EXPECT_EQ(section["last_synced"].get<std::string>().size(), 20u);
    // Saving the cache section must not lose the rest of the config.
    EXPECT_EQ(korvid::local_config::load_local_config(dir.path())["project_id"], 7);
}

TEST_F(Writer, UnchangedContentLeavesEveryFileTimeAlone) {
    context_cache::CacheContent content;
    content.system_context = SYSTEMS;
    content.declarative_state = Json{{"korviddiagram", "nodes: []\n"}};
    content.specs = Json{{"billing", "spec\n"}};
    // CR LF in the incoming text must not cause a rewrite on the second sync either.
    content.canonical_docs = Json{{"api_catalog", "doc\r\nline\n"}};
    const Json context = {{"architecture", {{"elements", {{{"name", "api"}}}}}}};
    context_cache::write_cache_files(dir.path(), context, content);
    // CR LF on disk where the new content has LF counts as the same text.
    write_file(paths::specs_dir(dir.path()) / "billing/spec.md", "spec\r\n");

    std::vector<std::filesystem::path> files = {platform() / "architecture.txt",
                                                platform() / "system-context.md",
                                                platform() / "system-mappings.yaml",
                                                paths::diagram_yaml(dir.path()),
                                                paths::specs_dir(dir.path()) / "billing/spec.md",
                                                paths::canonical_docs_dir(dir.path()) /
                                                    "api_catalog.md"};
    std::vector<long long> before;
    // Taken after the spec was replaced by hand, so its time is that of the CR LF version, which
    // the second sync has to leave in place.
    for (const auto& f : files)
        before.push_back(mtime_ns(f));
    const Json first_sync = cache()["last_synced"];
    // last_synced holds whole seconds, so more than one second has to pass for the second sync to
    // give a different text.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    context_cache::write_cache_files(dir.path(), context, content);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(mtime_ns(files[i]), before[i]) << files[i];
    EXPECT_NE(cache()["last_synced"], first_sync);
    // An empty context leaves the overview as it is.
    write_file(platform() / "architecture.txt", "hand edit");
    context_cache::write_cache_files(dir.path(), Json::object());
    EXPECT_EQ(read_file(platform() / "architecture.txt"), "hand edit");
}

TEST_F(Writer, WriteIfChangedTable) {
    const auto path = dir / "f.txt";
    struct Case {
        std::optional<std::string> on_disk;
        std::string content;
        bool writes;
    };
    // CR LF and a lone CR both compare equal to LF, whichever side has them. The last row is not
    // UTF-8 and is written even though the bytes are identical, because it cannot be compared as
    // text.
    const std::vector<Case> cases = {
        {std::nullopt, "a\n", true},    {"a\n", "a\n", false},   {"a\r\nb\r\n", "a\nb\n", false},
        {"a\rb", "a\nb", false},        {"a\n", "a\r\n", false}, {"a\n", "b\n", true},
        {"\xff\xfe", "\xff\xfe", true},
    };
    for (const auto& c : cases) {
        // Clears the file of the row before, so that the row without on_disk starts with no file.
        std::filesystem::remove(path);
        if (c.on_disk)
            write_file(path, *c.on_disk);
        EXPECT_EQ(context_cache::detail::write_if_changed(path, c.content), c.writes) << c.content;
        // When nothing is written, the old bytes must remain, including their CR characters.
        // Reading on_disk is valid there because the one row without it does write.
        EXPECT_EQ(read_file(path), c.writes ? c.content : *c.on_disk);
    }
    // At this level a directory in the way is an exception; write_cache_files turns that situation
    // into a warning, as the last test shows.
    std::filesystem::create_directories(dir / "adir");
    EXPECT_THROW(context_cache::detail::write_if_changed(dir / "adir", "x"), std::exception);
}

TEST_F(Writer, RefusedServerContentWarnsAndKeepsThePreviousFile) {
    // Only this artifact has an earlier file, so only its warning includes the line about the
    // preserved version.
    write_file(paths::state_yaml(dir.path()), "old: state\n");
    context_cache::CacheContent content;
    // Four ways to miss a single YAML mapping: a list, a comment alone, which loads as null, two
    // documents in one text, and a bare date.
    content.declarative_state = Json{{"korvidstate", "- a\n- b\n"},
                                     {"korvidmap", "# only a comment\n"},
                                     {"korvidrules", "a: 1\n---\nb: 2\n"},
                                     {"korviddiagram", "2024-05-01\n"}};
    // The domain a[red]b would be swallowed as colour markup if it were printed unescaped; the
    // expected output shows it literally. The valid entry between the two bad ones must still be
    // stored.
    content.specs = Json{{"../x", "evil"}, {"ok", "fine"}, {"a[red]b", "x"}};
    content.canonical_docs = Json{{"a/b", "evil"}};
    Captured out;
    context_cache::write_cache_files(dir.path(), Json::object(), content);
    EXPECT_EQ(read_file(paths::state_yaml(dir.path())), "old: state\n");
    const std::string support = "⚠   If this persists, re-run korvid sync or contact " +
                                std::string(context_cache::SUPPORT_CONTACT) + ".\n";
    // Artifacts are reported first, then specs, then docs. A refused artifact adds the support
    // line, while a refused name gets just one line.
    EXPECT_EQ(out.text,
              "⚠ Skipping korvidstate.yaml: expected a YAML mapping, got list\n"
              "⚠   Previous korvidstate.yaml preserved — your cache is still usable\n" +
                  support + "⚠ Skipping korvidmap.yaml: expected a YAML mapping, got NoneType\n" +
                  support + "⚠ Skipping korvidrules.yaml: server returned invalid YAML\n" +
                  support + "⚠ Skipping korviddiagram.yaml: expected a YAML mapping, got date\n" +
                  support +
                  "⚠ Skipping spec with unsafe domain: '../x'\n"
                  "⚠ Skipping spec with unsafe domain: 'a[red]b'\n"
                  "⚠ Skipping canonical doc with unsafe name: 'a/b'\n");
    EXPECT_FALSE(std::filesystem::exists(paths::specs_dir(dir.path()) / "../x"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".korvid/x"));
    EXPECT_TRUE(std::filesystem::exists(paths::specs_dir(dir.path()) / "ok/spec.md"));
    EXPECT_FALSE(std::filesystem::exists(paths::canonical_docs_dir(dir.path()) / "a"));
}

// Explicit tags decide the type named in the warning. With !!str the date-like text is reported as
// str, where the same text without a tag is reported as date in the test above.
TEST_F(Writer, EncodedBytesAreNamedAsSuch) {
    context_cache::CacheContent content;
    content.declarative_state =
        Json{{"korvidmap", "!!binary aGVsbG8=\n"}, {"korvidrules", "!!str 2024-05-01\n"}};
    Captured out;
    context_cache::write_cache_files(dir.path(), Json::object(), content);
    const std::string support = "\u26a0   If this persists, re-run korvid sync or contact " +
                                std::string(context_cache::SUPPORT_CONTACT) + ".\n";
    EXPECT_EQ(out.text,
              "\u26a0 Skipping korvidmap.yaml: expected a YAML mapping, got bytes\n" + support +
                  "\u26a0 Skipping korvidrules.yaml: expected a YAML mapping, got str\n" + support);
    EXPECT_FALSE(std::filesystem::exists(platform() / "korvidmap.yaml"));
}

TEST_F(Writer, FailureLeavesTheMetadataAsItWas) {
    korvid::local_config::save_local_config(dir.path(), Json{{"cache", {{"last_synced", "x"}}}});
    context_cache::CacheContent content;
    content.specs = Json{{"billing", 5}}; // not text
    // The metadata is saved only after all files are written. An exception on the way therefore
    // leaves last_synced alone, and a half-finished sync does not pass for a fresh one.
    EXPECT_THROW(context_cache::write_cache_files(dir.path(), Json::object(), content),
                 korvid::ValueError);
    EXPECT_EQ(cache()["last_synced"], "x");
    context_cache::CacheContent unsafe;
    // An artifact name outside the known set throws, unlike an unsafe spec domain, which is
    // skipped with a warning.
    unsafe.declarative_state = Json{{"../../x", "a: 1\n"}};
    EXPECT_THROW(context_cache::write_cache_files(dir.path(), Json::object(), unsafe),
                 korvid::ValueError);
}

TEST_F(Writer, SpecsAndDocsOnDiskInEveryShape) {
    // Each shape is laid where a spec and where a doc is cached, with an old time, and one
    // sync of the same content follows.
    struct Case {
        const char* name;
        // Puts the starting state at the given path; the loop has already created the parent
        // folder.
        std::function<void(const std::filesystem::path&)> lay;
        bool rewritten; // replaced by a regular file holding the content
        // What a link at the name leads to holds, and still holds afterwards: korvid makes no
        // link there, so the link is replaced and nothing is read or written through it.
        const char* real = nullptr;
    };
    const std::string content = "# Billing\n";
    // The inner function keeps its own copy of the bytes, because the argument no longer exists
    // when the loop calls it.
    const auto text = [](const std::string& bytes) {
        return [bytes](const std::filesystem::path& path) { write_file(path, bytes); };
    };
    // The second text has the same ten bytes in length as the content, so comparing sizes alone
    // would miss it. A link is replaced even when its target already holds the right text.
    const std::vector<Case> cases = {
        {"identical", text(content), false},
        {"same size, other bytes", text("# Billinx\n"), true},
        {"one byte longer", text(content + "x"), true},
        {"missing", [](const std::filesystem::path&) {}, true},
        {"a link to an identical file",
         [&](const std::filesystem::path& path) {
             write_file(path.parent_path() / "real.md", content);
             // The relative target is resolved from the folder of the link, so it leads to the
             // file written just before.
             std::filesystem::create_symlink("real.md", path);
         },
         true, "# Billing\n"},
        {"a link to another file of the repository",
         [&](const std::filesystem::path& path) {
             write_file(path.parent_path() / "real.md", "int main() {}\n");
             std::filesystem::create_symlink("real.md", path);
         },
         true, "int main() {}\n"},
        {"a dangling link",
         [&](const std::filesystem::path& path) {
             std::filesystem::create_symlink("real.md", path);
         },
         true},
    };
    for (const auto& c : cases) {
        // Each row gets its own root, so a real.md laid by one row cannot be found by the next.
        const TempDir root{"korvid-stash-shape"};
        const auto spec = paths::specs_dir(root.path()) / "billing/spec.md";
        const auto doc = paths::canonical_docs_dir(root.path()) / "billing.md";
        // A fixed old time stands for "not rewritten". AT_SYMLINK_NOFOLLOW sets it on the link
        // itself, not on the target; for the missing row the call fails, which is harmless because
        // the file written later has a current time.
        const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        for (const auto& path : {spec, doc}) {
            std::filesystem::create_directories(path.parent_path());
            c.lay(path);
            ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
        }
        context_cache::CacheContent sync;
        sync.specs = Json{{"billing", content}};
        sync.canonical_docs = Json{{"billing", content}};
        context_cache::write_cache_files(root.path(), Json::object(), sync);
        for (const auto& path : {spec, doc}) {
            EXPECT_EQ(read_file(path), content) << c.name << ": " << path;
            EXPECT_FALSE(std::filesystem::is_symlink(path)) << c.name << ": " << path;
            const auto real = path.parent_path() / "real.md";
            if (c.real)
                EXPECT_EQ(read_file(real), c.real) << c.name << ": " << path;
            else
                EXPECT_FALSE(std::filesystem::exists(real)) << c.name << ": " << path;
            // lstat describes the entry at the path itself, so a link left in place would show its
            // own old time and not that of its target.
            struct stat st {};
            ::lstat(path.c_str(), &st);
            EXPECT_EQ(st.st_mtim.tv_sec != 1'000'000'000, c.rewritten) << c.name << ": " << path;
        }
    }
}

// A folder where a cache file belongs is left as it is, said once in one line, and the rest of
// the cache is written.
TEST_F(Writer, ADirectoryWhereASpecBelongsIsSaidAndLeft) {
    // The inner folder makes spec.md a directory with content, so the check at the end can tell
    // that nothing in it was removed.
    std::filesystem::create_directories(paths::specs_dir(dir.path()) / "billing/spec.md/kept");
    context_cache::CacheContent sync;
    sync.specs = Json{{"billing", "# Billing\n"}, {"auth", "# Auth\n"}};
    // The warning is given once per process, not once per sync. Without the reset, an earlier test
    // that raised it could leave nothing to capture here.
    korvid::warnings::detail::reset();
    ::testing::internal::CaptureStderr();
    context_cache::write_cache_files(dir.path(), Json::object(), sync);
    // The second sync meets the same folder and must add no second line.
    context_cache::write_cache_files(dir.path(), Json::object(), sync);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              ".korvid/.platform/specs/billing/spec.md is a folder, not a file; korvid writes "
              "nothing there\n");
    EXPECT_TRUE(
        std::filesystem::is_directory(paths::specs_dir(dir.path()) / "billing/spec.md/kept"));
    // The blocked spec does not stop the one beside it.
    EXPECT_EQ(read_file(paths::specs_dir(dir.path()) / "auth/spec.md"), "# Auth\n");
}
