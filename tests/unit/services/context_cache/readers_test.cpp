/*
 * Checks the reading side of the context cache, which works from a config value and the files on
 * disk. It covers whether the last sync is too old, what the cached state and diagram yield, and
 * which specs and docs are listed or read. The tests lay files straight into a temporary
 * directory, so the readers also meet content that no sync would have written. Unusable content
 * comes back as an empty result, not an exception, and the state reader's cache_present flag
 * separates a missing file from an unusable one.
 */
#include "korvid/platform/paths.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/time.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace context_cache = korvid::context_cache;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

// A null threshold leaves the key out altogether. The table row that needs an explicit null
// therefore builds its JSON by hand.
Json config_synced(const Json& last, const Json& threshold = Json()) {
    Json cache = {{"last_synced", last}};
    if (!threshold.is_null())
        cache["stale_after_hours"] = threshold;
    return Json{{"cache", cache}};
}

std::string ago(double seconds) {
    const auto now = korvid::time::to_epoch_seconds(korvid::time::now());
    return korvid::time::format_utc_z(korvid::time::from_epoch_seconds(now - seconds));
}

// Splits the time into whole seconds and nanoseconds: 0.75 becomes 0 s and 750,000,000 ns. The
// cast cuts toward zero, so a negative time would give a negative nanosecond part; callers pass
// zero or more.
void set_mtime(const std::filesystem::path& path, double seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec =
        static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace

TEST(CacheStaleness, Table) {
    struct Case {
        Json config;
        std::optional<bool> stale;
    };
    // No value means never synced: last_synced is absent, null or empty. A last_synced that is
    // present but unreadable counts as stale. The default limit is 24 hours, so 23.9 hours is
    // fresh and 24 hours plus 5 seconds is not. A limit of 0.5 means 1800 seconds, which puts 1000
    // below and 2000 above it. A limit that is text or null makes even a sync of one minute ago
    // stale.
    const std::vector<Case> cases = {
        {Json::object(), std::nullopt},
        {Json{{"cache", nullptr}}, std::nullopt},
        {Json{{"cache", Json::object()}}, std::nullopt},
        {Json{{"cache", {{"stale_after_hours", 1}}}}, std::nullopt},
        {config_synced(""), std::nullopt},
        {config_synced(nullptr), std::nullopt},
        {config_synced(ago(23.9 * 3600)), false},
        {config_synced(ago(24 * 3600 + 5)), true},
        {config_synced(ago(-3600)), false}, // in the future
        {config_synced("yesterday"), true},
        {config_synced("2024-05-01"), true},
        {config_synced("2024-05-01T09:30:00"), true},
        {config_synced(ago(60), 0), true},
        {config_synced(ago(1000), 0.5), false},
        {config_synced(ago(2000), 0.5), true},
        {config_synced(ago(60), "48"), true},
        {Json{{"cache", {{"last_synced", ago(60)}, {"stale_after_hours", nullptr}}}}, true},
        {config_synced(12345), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(context_cache::is_cache_stale(c.config), c.stale) << c.config.dump();
    // An explicit offset names the same instant as Z.
    EXPECT_EQ(context_cache::is_cache_stale(config_synced("2024-05-01T11:30:00+02:00")),
              context_cache::is_cache_stale(config_synced("2024-05-01T09:30:00Z")));
}

TEST(CachedState, CategoriesAndDiagram) {
    TempDir dir;
    EXPECT_EQ(context_cache::read_state_category(dir.path(), "architecture").cache_present, false);
    EXPECT_FALSE(context_cache::read_diagram(dir.path()));
    struct Case {
        std::string text;
        bool usable;
    };
    // The tab row fails because YAML does not allow tabs as indentation, and the \xff row because
    // it is not UTF-8. Only a mapping is usable, so a valid list or plain text is refused too.
    const std::vector<Case> cases = {
        {"", false},
        {"- a\n- b\n", false},
        {"just text\n", false},
        {"a:\n\tb: 1\n", false},
        {"a: [\n", false},
        {"data_flows: \xff\n", false},
        {"data_flows:\n  - from: a\n    to: b\narchitecture: {}\n", true},
    };
    // The same text goes into both files, so the state and diagram readers have to agree on what
    // is usable.
    for (const auto& c : cases) {
        write_file(paths::state_yaml(dir.path()), c.text);
        write_file(paths::diagram_yaml(dir.path()), c.text);
        const auto read = context_cache::read_state_category(dir.path(), "data_flows");
        EXPECT_TRUE(read.cache_present) << c.text;
        EXPECT_EQ(read.data.is_null(), !c.usable) << c.text;
        EXPECT_EQ(context_cache::read_diagram(dir.path()).has_value(), c.usable) << c.text;
    }
    // Reads the text of the last row, which is still on disk; that row has to stay the usable one.
    const auto flows = context_cache::read_state_category(dir.path(), "data_flows");
    EXPECT_EQ(flows.data, Json::parse(R"([{"from":"a","to":"b"}])"));
    // A category the mapping lacks gives the same null data as a broken file, and the cache still
    // counts as present.
    const auto missing = context_cache::read_state_category(dir.path(), "surface_area");
    EXPECT_TRUE(missing.data.is_null());
    EXPECT_TRUE(missing.cache_present);
}

TEST(CachedSpecs, ListingAndReading) {
    TempDir dir;
    EXPECT_TRUE(context_cache::list_cached_specs(dir.path()).empty());
    const auto specs = paths::specs_dir(dir.path());
    // The folders are created out of order to show that the listing sorts by byte value, which
    // puts the capital of Bad Name before the lower-case names.
    write_file(specs / "zeta/spec.md", "z");
    write_file(specs / "alpha/spec.md", "a");
    write_file(specs / "Bad Name/spec.md", "b");
    // A folder without spec.md is not listed, nor is a loose file beside the folders. One whose
    // spec.md is itself a directory is listed, as is one with unreadable bytes.
    std::filesystem::create_directories(specs / "empty");
    std::filesystem::create_directories(specs / "dirspec/spec.md");
    write_file(specs / "loose.md", "x");
    write_file(specs / "broken/spec.md", "\xff\xfe");
    // The fraction shows that times are cut to whole seconds: 0.75 reads back as second 0, where
    // rounding would give second 1.
    set_mtime(specs / "alpha/spec.md", 0.75);
    const auto listed = context_cache::list_cached_specs(dir.path());
    std::vector<std::string> names;
    for (const auto& s : listed)
        names.push_back(s.domain);
    EXPECT_EQ(names, (std::vector<std::string>{"Bad Name", "alpha", "broken", "dirspec", "zeta"}));
    EXPECT_EQ(listed[1].updated_at, "1970-01-01T00:00:00Z");

    const auto alpha = context_cache::read_cached_spec(dir.path(), "alpha");
    EXPECT_EQ(alpha.content, "a");
    EXPECT_EQ(alpha.updated_at, "1970-01-01T00:00:00Z");
    // Being listed does not make a name readable: three of these appear in the listing above. A
    // miss leaves both content and time empty, so no time is ever reported without its text.
    for (const std::string name : {"dirspec", "Bad Name", "../zeta", "a/b", "", "broken"}) {
        const auto miss = context_cache::read_cached_spec(dir.path(), name);
        EXPECT_FALSE(miss.content) << name;
        EXPECT_FALSE(miss.updated_at) << name;
    }
    // A spec and a doc of the same name never read each other.
    write_file(specs / "architecture/spec.md", "the spec");
    write_file(paths::canonical_docs_dir(dir.path()) / "architecture.md", "the doc");
    EXPECT_EQ(context_cache::read_cached_spec(dir.path(), "architecture").content, "the spec");
    EXPECT_EQ(context_cache::read_cached_canonical_doc(dir.path(), "architecture").content,
              "the doc");
    // The name aims at the spec of zeta, which exists, so the empty result comes from refusing the
    // name and not from a missing file.
    EXPECT_FALSE(
        context_cache::read_cached_canonical_doc(dir.path(), "../specs/zeta/spec").content);
}
