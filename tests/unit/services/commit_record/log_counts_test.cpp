// The counting reader against the full one, on the lines where a fast parse and the full parse
// could part ways.

#include "korvid/services/commit_record/log.hpp"

#include "korvid/platform/paths.hpp"

#include "korvid/support/json/json.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace rr = korvid::commit_record;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

const std::string SHA(40, 'a');

rr::LogCounts counts_of(const rr::AttestationLog& log) {
    return {static_cast<std::int64_t>(log.size()),
            log.uploaded(),
            log.skipped(),
            log.unaddressable(),
            log.corrupt(),
            log.attested(),
            log.unattested()};
}

std::string object(const std::string& members) {
    return R"({"commit": ")" + SHA + R"(")" + members + "}";
}

TEST(LogCounts, AgreeWithTheFullReaderLineByLine) {
    struct Case {
        const char* what;
        std::string line;
        rr::LogCounts expected; // pending, uploaded, skipped, unaddressable, corrupt, attested,
                                // unattested
    };
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const std::vector<Case> cases = {
        {"a member given twice counts with its last value",
         object(R"(, "synced": true, "synced": false)"),
         {1, 0, 0, 0, 0, 1, 0}},
        {"the last event wins",
         object(R"(, "event": "commit_unattested", "event": "x")"),
         {1, 0, 0, 0, 0, 1, 0}},
        // The system's JSON reader takes a lone surrogate escape as it stands.
        {"a lone surrogate escape", object(R"(, "summary": "\ud800")"), {1, 0, 0, 0, 0, 1, 0}},
        {"a paired escape is",
         object(R"(, "summary": "\ud83d\ude00", "synced": 1)"),
         {0, 1, 0, 0, 0, 1, 0}},
        {"an escaped member name", R"({"com\u006dit": ")" + SHA + R"("})", {1, 0, 0, 0, 0, 1, 0}},
        {"an integer past 64 bits",
         object(R"(, "n": 123456789012345678901234567890)"),
         {1, 0, 0, 0, 0, 1, 0}},
        {"a float past its range", object(R"(, "n": 1e999)"), {1, 0, 0, 0, 0, 1, 0}},
        // Nesting this deep is refused by the system's JSON reader: a corrupt line.
        {"deep nesting", object(R"(, "deep": )" + deep), {0, 0, 0, 0, 1, 0, 0}},
        // A bare NaN, as some JSON writers put it, is read.
        {"NaN", object(R"(, "n": NaN)"), {1, 0, 0, 0, 0, 1, 0}},
        {"a trailing comma is not JSON", object(R"(, "synced": true,)"), {0, 0, 0, 0, 1, 0, 0}},
        {"bytes that are not UTF-8", object(", \"s\": \"\xc3\x28\""), {0, 0, 0, 0, 1, 0, 0}},
        {"a number as the flag",
         object(R"(, "uploaded": 0.0, "synced": -0)"),
         {1, 0, 0, 0, 0, 1, 0}},
        {"an empty object and list as flags",
         object(R"(, "uploaded": {}, "synced": [])"),
         {1, 0, 0, 0, 0, 1, 0}},
        {"a text that is no commit", R"({"commit": ")" + SHA + R"(x"})", {0, 0, 0, 1, 0, 1, 0}},
        {"no commit at all", R"({"summary": "s"})", {0, 0, 0, 1, 0, 1, 0}},
        {"a short last line", R"({"synced":1})", {0, 1, 0, 0, 0, 1, 0}},
    };
    TempDir dir("korvid-logcounts");
    const auto log = dir / "log.jsonl";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& text : {c.line + "\n", c.line, "\n" + c.line + "\n\n"}) {
            write_file(log, text);
            EXPECT_EQ(rr::count_attestation_log(log), counts_of(rr::read_attestation_log(log)));
            EXPECT_EQ(rr::count_attestation_log(log), c.expected);
            // Written in place again and again: the count kept of the last text never stands
            // for the next one.
            EXPECT_EQ(rr::count_pending_lines(log), c.expected.pending);
        }
    }
    // A log of many lines, some near its end and some far from it.
    std::string many;
    for (const auto& c : cases)
        many += c.line + "\n";
    write_file(log, many + many);
    EXPECT_EQ(rr::count_attestation_log(log), counts_of(rr::read_attestation_log(log)));
    EXPECT_EQ(rr::count_pending_lines(log), rr::count_attestation_log(log).pending);
    EXPECT_EQ(rr::count_attestation_log(dir / "missing.jsonl"), rr::LogCounts{});
    EXPECT_EQ(rr::count_pending_lines(dir / "missing.jsonl"), 0);
}

// A pipe planted where the log belongs reads as no log, without waiting for a writer.
TEST(LogCounts, APipeInTheLogsPlaceIsNoLog) {
    TempDir dir("korvid-logcounts");
    const auto log = dir / "log.jsonl";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_EQ(rr::count_attestation_log(log), rr::LogCounts{});
    EXPECT_EQ(counts_of(rr::read_attestation_log(log)), rr::LogCounts{});
    EXPECT_EQ(rr::count_pending_lines(log), 0);
}

std::string line_of(char digit, bool synced) {
    return R"({"commit": ")" + std::string(40, digit) + R"(", "synced": )" +
           (synced ? "true" : "false") + "}\n";
}

// The pending count is kept beside the log and read on from where it ended: lines appended
// since are counted, a line still open counts without moving the kept end, and a log changed
// before that end, replaced, or a kept count that is no regular file is counted afresh. The
// synced marker keeps the count of the log it writes.
TEST(LogCounts, ThePendingCountIsReadOnFromWhereItWasKept) {
    TempDir dir("korvid-logcounts");
    const auto log = dir / "log.jsonl";
    const auto kept = dir / "log.jsonl.count";
    write_file(log, line_of('1', false) + line_of('2', true) + line_of('3', false));
    EXPECT_EQ(rr::count_pending_lines(log), 2);
    ASSERT_TRUE(std::filesystem::is_regular_file(kept));

    // Only what follows the kept end is read: a count kept as 40 reads on as 40.
    const std::string real = korvid::testkit::read_file(kept);
    const auto at = real.find("\"pending\": 2");
    ASSERT_NE(at, std::string::npos) << real;
    std::string bumped = real;
    bumped.replace(at, 12, "\"pending\": 40");
    write_file(kept, bumped);
    const auto append = [&](const std::string& text) {
        std::FILE* file = std::fopen(log.c_str(), "a");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
    };
    append(line_of('4', false));
    EXPECT_EQ(rr::count_pending_lines(log), 41);
    const std::string open = line_of('5', false);
    append(open.substr(0, open.size() - 1));
    EXPECT_EQ(rr::count_pending_lines(log), 42) << "the open line counts";
    append("\n");
    EXPECT_EQ(rr::count_pending_lines(log), 42) << "and counts once, closed";

    // Changed in place before the kept end: counted afresh.
    const std::string text = korvid::testkit::read_file(log);
    std::FILE* file = std::fopen(log.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    const std::string synced_last = line_of('5', true);
    std::fseek(file, static_cast<long>(text.size() - open.size()), SEEK_SET);
    std::fputs(synced_last.c_str(), file);
    std::fclose(file);
    EXPECT_EQ(rr::count_pending_lines(log), 3);

    // A kept count that is a link is neither read nor written through.
    const auto elsewhere = dir / "elsewhere";
    write_file(elsewhere, bumped);
    std::filesystem::remove(kept);
    std::filesystem::create_symlink(elsewhere, kept);
    EXPECT_EQ(rr::count_pending_lines(log), 3);
    EXPECT_EQ(korvid::testkit::read_file(elsewhere), bumped);

    // The synced marker renames a new log into place and keeps its count.
    rr::detail::mark_synced(log, {korvid::json::parse_or_throw(line_of('1', false))});
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    const std::string after = korvid::testkit::read_file(kept);
    EXPECT_NE(after.find("\"end\": " + std::to_string(st.st_size)), std::string::npos) << after;
    EXPECT_NE(after.find("\"pending\": 2"), std::string::npos) << after;
    EXPECT_EQ(rr::count_pending_lines(log), 2);
    EXPECT_EQ(rr::count_pending_lines(log), rr::count_attestation_log(log).pending);
}

// A log written over in place (`cp` onto it keeps the inode), at the same length and with the
// bytes before the counted end's last few kilobytes changed, is counted afresh, also when the
// copy set its modification time back; an append after a count reads on from it.
TEST(LogCounts, ALogWrittenOverInPlaceAtTheSameLengthIsCountedAfresh) {
    TempDir dir("korvid-logcounts");
    const auto log = dir / "log.jsonl";
    // "false" and " true" are as long: only which lines are pending differs.
    const auto lines = [](int synced) {
        std::string text;
        for (int i = 0; i < 200; ++i)
            text += R"({"commit": ")" + std::string(40, static_cast<char>('a' + i % 6)) +
                    R"(", "synced": )" + (i < synced ? " true" : "false") + "}\n";
        return text;
    };
    write_file(log, lines(0));
    EXPECT_EQ(rr::count_pending_lines(log), 200);
    EXPECT_EQ(rr::count_pending_lines(log), 200) << "read on from the count";
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);

    const std::string copied = lines(2);
    ASSERT_EQ(copied.size(), static_cast<std::size_t>(before.st_size));
    std::FILE* file = std::fopen(log.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    std::fputs(copied.c_str(), file);
    std::fclose(file);
    // The status-change time moves with the file system's clock tick: set the times again
    // until it has moved, as a copy made later than the count finds it.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after {};
    for (int tries = 0; tries < 100; ++tries) {
        ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(rr::count_pending_lines(log), 198);

    std::FILE* appended = std::fopen(log.c_str(), "a");
    ASSERT_NE(appended, nullptr);
    std::fputs(R"({"commit": ")"
               "ffffffffffffffffffffffffffffffffffffffff"
               R"(", "synced": false})"
               "\n",
               appended);
    std::fclose(appended);
    EXPECT_EQ(rr::count_pending_lines(log), 199);
    EXPECT_EQ(rr::count_pending_lines(log), rr::count_attestation_log(log).pending);
}

// In a repository the count is kept under the git folder, never in the work tree: a session
// start leaves a log committed with `git add -f` as git wrote it, and follows no link planted
// at the count's folder. Every rewrite of the log under its lock drops or renews the count, and
// a log at a reused inode (another file, born later) is counted afresh.
TEST(LogCounts, TheCountOfARepositorysLogLivesUnderTheGitFolder) {
    korvid::testkit::GitRepo repo;
    const auto log = korvid::paths::log_jsonl(repo.root());
    const auto kept = repo.root() / ".git/korvid/log/pending-count";
    write_file(log, line_of('1', false) + line_of('2', true));
    repo.git({"add", "-f", "."});
    repo.git({"commit", "-q", "-m", "log committed"});
    EXPECT_EQ(rr::count_pending_lines(log), 1);
    ASSERT_TRUE(std::filesystem::is_regular_file(kept));
    EXPECT_FALSE(std::filesystem::exists(log.string() + ".count"));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored"}), "");

    // A bumped count is read on from; the same count keyed to another birth is not.
    const std::string real = korvid::testkit::read_file(kept);
    const auto at = real.find("\"pending\": 1");
    ASSERT_NE(at, std::string::npos) << real;
    std::string bumped = real;
    bumped.replace(at, 12, "\"pending\": 40");
    write_file(kept, bumped);
    EXPECT_EQ(rr::count_pending_lines(log), 40);
    const auto born = bumped.find("\"born\": ");
    ASSERT_NE(born, std::string::npos) << bumped;
    bumped.insert(born + 8, "1");
    write_file(kept, bumped);
    EXPECT_EQ(rr::count_pending_lines(log), 1) << "another file at the same inode";

    // A line rewritten in place drops the count; the synced marker keeps the new log's.
    write_file(kept, real.substr(0, at) + "\"pending\": 40" + real.substr(at + 12));
    ASSERT_TRUE(rr::detail::replace_log_entry(
        log, korvid::json::parse_or_throw(R"({"commit": ")" + std::string(40, '2') +
                                          R"(", "synced": false})")));
    EXPECT_FALSE(std::filesystem::exists(kept));
    rr::detail::mark_synced(log, {korvid::json::parse_or_throw(line_of('1', false))});
    EXPECT_TRUE(std::filesystem::is_regular_file(kept));
    EXPECT_EQ(rr::count_pending_lines(log), 1);
    EXPECT_EQ(rr::count_pending_lines(log), rr::count_attestation_log(log).pending);

    // A link at the count's folder: no count kept, nothing written through it.
    TempDir elsewhere("korvid-logcounts-out");
    std::filesystem::remove_all(kept.parent_path());
    std::filesystem::create_directory_symlink(elsewhere.path(), kept.parent_path());
    EXPECT_EQ(rr::count_pending_lines(log), 1);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

} // namespace
