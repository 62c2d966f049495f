// The sync debug log: the KORVID_DEBUG switch, the record format with the whole error chain,
// the size cut, the owner-only permissions and the failures that give no path.

#include "korvid/services/project_sync/debug_log.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/regex.hpp"

#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::project_sync {
namespace {

namespace stdfs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits: 0100600 becomes 0600.
mode_t mode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Builds a two-level chain: the runtime_error is thrown first, and throw_with_nested wraps it
// inside the CrewgateError. The returned pointer keeps both alive after the handlers have ended.
std::exception_ptr chained_error() {
    try {
        try {
            throw std::runtime_error("connection reset while reading /home/u/secret.yaml");
        } catch (...) {
            std::throw_with_nested(api::CrewgateError("Server error (500)", 500, "x"));
        }
    } catch (...) {
        return std::current_exception();
    }
}

TEST(DebugSwitch, OnlyTheFourWordsTurnItOn) {
    // Case and surrounding white space do not count, so " TRUE " and "\ttrue\n" are on. Anything
    // outside the four words is off, including "y", "2", an empty value and an unset variable.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {" TRUE ", true},      {"Yes", true}, {"ON", true},     {"1", true},
        {"\ttrue\n", true},    {"0", false},  {"false", false}, {"off", false},
        {"no", false},         {"2", false},  {"y", false},     {"", false},
        {std::nullopt, false},
    };
    for (const auto& [value, on] : cases) {
        testkit::ScopedEnv env;
        if (value)
            env.set("KORVID_DEBUG", *value);
        else
            env.unset("KORVID_DEBUG");
        EXPECT_EQ(korvid_debug_enabled(), on) << value.value_or("<unset>");
    }
}

TEST(ErrorChain, CausesComeFirstAndEachCarriesItsClassAndWholeMessage) {
    // The innermost error is printed first and the one that was caught last, which is the order of
    // a Python traceback.
    EXPECT_EQ(detail::format_error_chain(chained_error()),
              "RuntimeError: connection reset while reading /home/u/secret.yaml\n"
              "\nThe above error was the direct cause of the following error:\n\n"
              "CrewgateError: Server error (500)\n");
    // A thrown int is not a std::exception and has no text to show, so a fixed line stands in its
    // place.
    EXPECT_EQ(detail::format_error_chain(std::make_exception_ptr(42)),
              "Exception: (an error that carries no message)\n");
    // The class name alone is what results carry.
    try {
        std::rethrow_exception(chained_error());
    } catch (const std::exception& e) {
        // throw_with_nested throws an unnamed library type derived from CrewgateError; the
        // reported name must still be the plain class.
        EXPECT_EQ(error_class_name(e), "CrewgateError");
    }
}

TEST(SyncDebugLog, TheFirstRecordCreatesAPrivateLogInAPrivateFolder) {
    TempDir repo;
    // The stage text itself contains the "---" that frames the header, and the header below shows
    // it written unchanged. No folder exists yet, so this call has to create the whole path.
    const auto path =
        detail::write_sync_debug_log(repo.path(), "fetch_context --- with spaces", chained_error());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, repo.path() / ".korvid/.platform/logs/sync.log");
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(mode_of(path->parent_path()), 0700u);
    const std::string text = read_file(*path);
    const regex::Regex header(R"(^\n--- \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ stage=fetch_context --- )"
                              R"(with spaces ---\nRuntimeError: connection reset)");
    EXPECT_TRUE(header.match(text)) << text;
    // The expected last line is 34 characters long with its line feed, so nothing may follow the
    // outermost error.
    EXPECT_EQ(text.substr(text.size() - 34), "CrewgateError: Server error (500)\n");
}

TEST(SyncDebugLog, ALogPastTheCapIsCutToItsTailBeforeTheRecord) {
    // The first size is the cap itself, where the log is kept whole; the cut starts one byte
    // later.
    for (const std::size_t size : {SYNC_LOG_MAX_BYTES, std::size_t(300'000)}) {
        TempDir repo;
        const stdfs::path log = sync_log_path(repo.path());
        std::string before(size, 'a');
        // Marks the first bytes of the part that survives a cut, so a cut that is off by one would
        // lose the T or keep an extra "a".
        before.replace(size - SYNC_LOG_KEEP_BYTES, 4, "TAIL");
        write_file(log, before);
        // Starts with a mode that others can read, to show that a record also tightens a log that
        // already exists.
        stdfs::permissions(log, stdfs::perms(0644));
        ASSERT_TRUE(detail::write_sync_debug_log(repo.path(), "s", chained_error()));
        const std::string after = read_file(log);
        const std::string kept =
            size > SYNC_LOG_MAX_BYTES ? before.substr(size - SYNC_LOG_KEEP_BYTES) : before;
        EXPECT_EQ(after.substr(0, kept.size()), kept) << size;
        EXPECT_EQ(after.substr(kept.size(), 5), "\n--- ") << size;
        EXPECT_EQ(mode_of(log), 0600u) << size;
    }
}

TEST(SyncDebugLog, NoPathWhenTheLogCannotBeWritten) {
    TempDir repo;
    // A plain file where the logs folder belongs.
    write_file(sync_log_path(repo.path()).parent_path(), "in the way");
    // The folder cannot be made where a file stands, and the caller gets an empty result instead
    // of an exception.
    EXPECT_EQ(detail::write_sync_debug_log(repo.path(), "s", chained_error()), std::nullopt);

    // A link planted at the log's place is never followed.
    TempDir other;
    TempDir elsewhere;
    // The target exists and could be written, so its unchanged text comes from the refusal and not
    // from a write that failed by chance.
    write_file(elsewhere / "target", "untouched");
    stdfs::create_directories(sync_log_path(other.path()).parent_path());
    stdfs::create_symlink(elsewhere / "target", sync_log_path(other.path()));
    EXPECT_EQ(detail::write_sync_debug_log(other.path(), "s", chained_error()), std::nullopt);
    EXPECT_EQ(read_file(elsewhere / "target"), "untouched");
}

} // namespace
} // namespace korvid::project_sync
