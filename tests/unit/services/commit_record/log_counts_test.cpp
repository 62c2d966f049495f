// The counting reader against the full one, on the lines where a fast parse and the full parse
// could part ways.

#include "korvid/services/commit_record/log.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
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
        }
    }
    // A log of many lines, some near its end and some far from it.
    std::string many;
    for (const auto& c : cases)
        many += c.line + "\n";
    write_file(log, many + many);
    EXPECT_EQ(rr::count_attestation_log(log), counts_of(rr::read_attestation_log(log)));
    EXPECT_EQ(rr::count_attestation_log(dir / "missing.jsonl"), rr::LogCounts{});
}

// A pipe planted where the log belongs reads as no log, without waiting for a writer.
TEST(LogCounts, APipeInTheLogsPlaceIsNoLog) {
    TempDir dir("korvid-logcounts");
    const auto log = dir / "log.jsonl";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_EQ(rr::count_attestation_log(log), rr::LogCounts{});
    EXPECT_EQ(counts_of(rr::read_attestation_log(log)), rr::LogCounts{});
}

} // namespace
