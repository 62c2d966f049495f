/*
 * Covers the local memory cache from three sides: reading its JSON, writing a saved entry through
 * to it, and answering a load from it. The tests put raw text at the cache path, call the code and
 * then inspect the result or the file itself. One distinction runs through them: an empty cache is
 * a complete answer, while a missing one is not created by a write-through and leaves a load to
 * depend on credentials. A write-through that cannot finish stays silent and leaves what was on
 * disk.
 */
#include "korvid/services/memory_store/memory_store.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/utils/memory_cache.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::memory_store {
namespace {

namespace stdfs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so each starts with its own folder and
// without a cache until it calls write_cache.
class CacheTest : public ::testing::Test {
  protected:
    [[nodiscard]] stdfs::path cache() const { return paths::memories_file(repo_.path()); }
    void write_cache(std::string_view text) const { testkit::write_file(cache(), text); }
    // Throws on malformed JSON, so a test that reads back a broken cache fails there instead of
    // comparing against an empty value.
    [[nodiscard]] Json cache_json() const {
        return json::parse_or_throw(testkit::read_file(cache()));
    }
    // A row in the stored shape, with the key in two places: entry("b") has contextType "memory:b"
    // and metadata name "b".
    static Json entry(std::string key, std::string content = "c") {
        return {{"contextType", "memory:" + key},
                {"content", content},
                {"metadata", {{"name", key}, {"source_agent", nullptr}}}};
    }

    testkit::TempDir repo_{"korvid-repo"};
};

// nullopt means no usable cache, an empty array means a cache without rows. Valid JSON of an
// unexpected kind (42, null, an object without `memories`) counts as empty, while broken JSON, a
// byte that is not UTF-8 or a `memories` that is no array counts as unusable.
TEST_F(CacheTest, ReadsBothShapesAndToleratesTheRest) {
    // Has to come before the loop, which creates the file.
    EXPECT_EQ(memory_cache::read_cache(repo_.path()), std::nullopt);
    const std::pair<std::string, std::optional<Json>> cases[] = {
        {"[]", Json::array()},
        {R"([{"key":"a"}])", Json::array({{{"key", "a"}}})},
        {R"({"memories":[{"key":"a"},{"key":"b"}],"etag":"x"})",
         Json::array({{{"key", "a"}}, {{"key", "b"}}})},
        {R"({"other":1})", Json::array()},
        {"42", Json::array()},
        {"null", Json::array()},
        {"not json", std::nullopt},
        {"[\"\xff\"]", std::nullopt},
        {R"({"memories":"oops"})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_cache(text);
        EXPECT_EQ(memory_cache::read_cache(repo_.path()), expected) << text;
    }
}

// Both ways of storing a key are matched: of four rows, the one with contextType "memory:b" and
// the one with a top-level key "b" go, and the new entry is appended, which leaves three.
TEST_F(CacheTest, WriteThroughReplacesRowsOfTheSameKeyAndPutsTheEntryLast) {
    write_cache(json::dump_default(Json::array(
        {entry("a"), entry("b"), {{"key", "b"}, {"content", "top-level key"}}, entry("c")})));
    detail::writethrough_cache(repo_.path(), entry("b", "new"));
    const Json rows = cache_json();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(memory_key(rows[0]), "a");
    EXPECT_EQ(memory_key(rows[1]), "c");
    EXPECT_EQ(rows[2], entry("b", "new"));
}

// The two rows move out of the `memories` wrapper and the new one follows them; `etag` has no
// place in a bare array and is gone.
TEST_F(CacheTest, WriteThroughTurnsTheOlderShapeIntoABareArray) {
    write_cache(R"({"memories":[{"key":"a"},{"key":"b"}],"etag":"x"})");
    detail::writethrough_cache(repo_.path(), entry("n"));
    const Json rows = cache_json();
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(memory_key(rows[2]), "n");
}

TEST_F(CacheTest, WriteThroughTextFormAndMode) {
    write_cache("[]");
    ::chmod(cache().c_str(), 0644);
    detail::writethrough_cache(repo_.path(), entry("k", "caf\xc3\xa9"));
    const std::string text = testkit::read_file(cache());
    EXPECT_EQ(text, "[\n  {\n    \"contextType\": \"memory:k\",\n    \"content\": \"caf\\u00e9\",\n"
                    "    \"metadata\": {\n      \"name\": \"k\",\n      \"source_agent\": null\n"
                    "    }\n  }\n]");
    EXPECT_EQ(cache_json()[0]["content"], "caf\xc3\xa9");
    struct stat st {};
    ASSERT_EQ(::stat(cache().c_str(), &st), 0);
    // The file was 0644 before the write, so 0600 shows that an existing cache is tightened too.
    // The mask drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheTest, WriteThroughNeverCreatesACacheThatWouldHideTheProjectsMemories) {
    // No cache yet: a one-entry cache would answer every later read alone until a sync.
    detail::writethrough_cache(repo_.path(), entry("k"));
    EXPECT_FALSE(stdfs::exists(cache()));
    // Not even the folder for the cache may appear as a side effect.
    EXPECT_FALSE(stdfs::exists(cache().parent_path()));
    // An unreadable or corrupt cache is left for the next sync to repair, not replaced.
    write_cache("not json");
    detail::writethrough_cache(repo_.path(), entry("k"));
    EXPECT_EQ(testkit::read_file(cache()), "not json");
}

TEST_F(CacheTest, WriteThroughFailuresAreSwallowedAndLeaveTheCacheAsItWas) {
    // A write that fails half-way (here: a file-size limit, which binds root too) must not
    // fail the save nor touch the cache.
    write_cache("[]");
    // The size limit and the ignored signal apply to a whole process, so they are set in a child;
    // in the test process they would break later writes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // 16 bytes is far below the 4096 of the entry's content. With SIGXFSZ ignored, crossing
        // the limit makes the write fail with an error instead of killing the child.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // An escaping exception becomes exit code 1. `_exit` ends the child at once, so it neither
        // continues with the test nor runs the exit handlers and buffered output it inherited.
        try {
            detail::writethrough_cache(repo_.path(), entry("k", std::string(4096, 'x')));
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because the exit code means nothing if a signal ended the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testkit::read_file(cache()), "[]");
    // Listing the folder shows that the failed write left no partial file next to the cache.
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(cache().parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"memories.json"});
}

// A folder with something in it sits at the cache's own path, so it can be neither read nor
// replaced as a file.
TEST_F(CacheTest, WriteThroughFailsQuietlyWhenTheCacheIsAFolder) {
    stdfs::create_directories(cache() / "inner");
    EXPECT_NO_THROW(detail::writethrough_cache(repo_.path(), entry("k")));
    EXPECT_TRUE(stdfs::is_directory(cache() / "inner"));
}

// An empty cache yields a full result with all three facet lists present and `source` set to
// "cache". The second load has neither project id nor key, so the cache must be consulted before
// credentials are checked.
TEST_F(CacheTest, LoadAnswersFromTheCacheEvenWhenEmpty) {
    write_cache("[]");
    const Json corpus = load_memories(repo_.path(), Id(1), "key", "http://127.0.0.1:9");
    EXPECT_EQ(corpus, (Json{{"items", Json::array()},
                            {"facets",
                             {{"categories", Json::array()},
                              {"sourceAgents", Json::array()},
                              {"tags", Json::array()}}},
                            {"source", "cache"}}));
    write_cache(json::dump_default(Json::array({entry("k")})));
    EXPECT_EQ(load_memories(repo_.path(), std::nullopt, std::nullopt, "")["items"].size(), 1u);
}

TEST_F(CacheTest, NoCacheNorCredentialsIsItsOwnErrorUnderItsShownClassName) {
    try {
        (void)load_memories(repo_.path(), Id(1), std::nullopt, "u");
        // Reached only if the load returns; an exception of another type passes the catch and
        // fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const NoCachedMemoriesError& e) {
        EXPECT_EQ(error_class_name(e), "RuntimeError");
    }
}

TEST_F(CacheTest, LoadWithoutCacheOrCredentialsFails) {
    const std::string message = "No cached memories and no API key. Run 'korvid sync' first.";
    // Returns an empty string when nothing is thrown, which then differs from the expected message
    // and fails the comparison.
    const auto error_of = [](auto fn) -> std::string {
        try {
            (void)fn();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    // An empty key counts as no key, and a key without a project id is not enough either: all of
    // these end in the same message.
    EXPECT_EQ(error_of([&] { return load_memories(repo_.path(), Id(1), "", "u"); }), message);
    EXPECT_EQ(error_of([&] { return load_memories(repo_.path(), Id(1), std::nullopt, "u"); }),
              message);
    EXPECT_EQ(error_of([&] { return load_memories(repo_.path(), std::nullopt, "key", "u"); }),
              message);
    // Without a root the cache is never consulted.
    write_cache("[]");
    EXPECT_EQ(error_of([&] { return load_memories(std::nullopt, std::nullopt, "key", "u"); }),
              message);
}

} // namespace
} // namespace korvid::memory_store
