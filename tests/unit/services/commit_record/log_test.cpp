/*
 * Runs the log's reader, its lookups by commit and its writers on real files in a temporary
 * directory and compares the bytes and counts that result. Reading sorts each line into counts and
 * hands out the pending entries; a batch of these goes back to mark_synced, which rewrites the log
 * with the sent lines marked. Lookups are asked with and without a LogIndexScope and must answer
 * alike. Writers share a lock file beside the log: an append still lands when the lock is refused,
 * while a rewrite throws. The later tests hold that lock from another holder or from the caller
 * itself, and the last one covers the rendering of timestamps on its own.
 */
#include "korvid/services/commit_record/log.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/utils/sidecar_lock.hpp"
#include "lock_holder.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace rr = korvid::commit_record;
using korvid::json::Json;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

const std::string SHA_A(40, 'a');
const std::string SHA_B(40, 'b');
// A sha of 64 letters counts as a commit just as one of 40 does, so the tests that use all three
// constants cover both lengths.
const std::string SHA_C(64, 'c');

// A line as the system writes it.
std::string line(const std::string& commit, const std::string& extra = "") {
    // `extra` is spliced in after the value of "synced" and before the closing brace, so it has to
    // begin with a comma. The line carries six keys of its own, and no line feed: the caller adds
    // the ending it wants to test.
    return R"({"commit": ")" + commit + R"(", "branch": "main", "timestamp": "", "agent": "x", )" +
           R"("summary": "s", "synced": false)" + extra + "}";
}

// The keys go in the same order as in line(), and that order is part of the contract: the append
// test compares the written bytes, and the keys Python reads back, in the order they were set
// here.
Json entry(const std::string& commit, const std::string& summary = "s") {
    Json e = Json::object();
    e["commit"] = commit;
    e["branch"] = "main";
    e["timestamp"] = "";
    e["agent"] = "claude-code";
    e["summary"] = summary;
    e["synced"] = false;
    return e;
}

// Two sortings of the same lines. A line that is not corrupt adds one to pending, uploaded or
// unaddressable, and one to skipped, attested or unattested. A pending line with the event
// "commit_unattested" therefore gives {1, 0, 0, 0, 0, 0, 1}, and a corrupt line adds to `corrupt`
// alone.
struct Counts {
    std::size_t pending;
    std::int64_t uploaded, skipped, unaddressable, corrupt, attested, unattested;
    bool operator==(const Counts&) const = default;
};

// The values are matched to the fields of Counts by position, so this order and the order of the
// fields must change together. The expected rows in the case tables depend on it as well.
Counts counts_of(const rr::AttestationLog& log) {
    return {log.size(),    log.uploaded(), log.skipped(),   log.unaddressable(),
            log.corrupt(), log.attested(), log.unattested()};
}

// GoogleTest finds this operator through the namespace of Counts and prints a failed comparison
// with it; without it a failure would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "pending " << c.pending << " uploaded " << c.uploaded << " skipped " << c.skipped
              << " unaddressable " << c.unaddressable << " corrupt " << c.corrupt << " attested "
              << c.attested << " unattested " << c.unattested;
}

// Python's json module reads every line the writers produced, with the keys in order.
std::string python_keys(const std::filesystem::path& log) {
    // The bytes are decoded as strict UTF-8 and split at the line feed alone. Python's
    // splitlines() would also cut at U+2028 or U+0085, which may stand inside a text on a log
    // line. The path goes in as an argument, so nothing in it needs quoting in the script.
    return korvid::testkit::must_run(
        {"python3", "-c",
         "import json,sys\n"
         "for l in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n'):\n"
         "    l = l.strip()\n"
         "    if l:\n"
         "        print(','.join(json.loads(l).keys()))\n",
         log.string()});
}

// GoogleTest builds a new fixture for each test, so each starts without a log and without the
// directories above it; some tests check that those directories stay missing. `dir` must be
// declared before `log`, whose initialiser uses it.
struct RecordLog : ::testing::Test {
    TempDir dir{"korvid-rrlog"};
    std::filesystem::path log = dir / ".korvid/.platform/log.jsonl";
};

} // namespace

TEST_F(RecordLog, ReaderClassifiesEveryLine) {
    struct Case {
        std::string name;
        std::string content;
        Counts expected;
    };
    // The bytes ff and fe occur nowhere in UTF-8. The line is well-formed JSON otherwise and names
    // a full sha, so its encoding is the one reason for it to count as corrupt.
    const std::string bad_utf8 = "{\"commit\": \"" + SHA_A + "\", \"summary\": \"\xff\xfe\"}";
    // The flags follow Python's idea of truth: the text "false" and the list [0] are not empty and
    // count as delivered, while 0, "", null and {} leave a line pending. A delivered line counts
    // as uploaded even if its commit is no sha, which is why the six lines without a proper sha
    // give one uploaded and five unaddressable. In the nesting cases the line's own object is a
    // level too: 999 lists inside it make 1000 levels and pass, 1000 lists make 1001 and fail.
    const std::vector<Case> cases = {
        {"blank lines only", "\n   \n\t\n\r\n", {0, 0, 0, 0, 0, 0, 0}},
        {"not JSON, array, text, number, null",
         "nope\n[1, 2]\n\"text\"\n42\nnull\n",
         {0, 0, 0, 0, 5, 0, 0}},
        {"unattested pending",
         line(SHA_A, R"(, "event": "commit_unattested")") + "\n",
         {1, 0, 0, 0, 0, 0, 1}},
        {"unattested synced",
         R"({"commit": ")" + SHA_A + R"(", "synced": true, "event": "commit_unattested"})",
         {0, 1, 0, 0, 0, 0, 1}},
        {"skipped pending",
         line(SHA_A, R"(, "event": "attestation_skipped")"),
         {1, 0, 1, 0, 0, 0, 0}},
        {"other event and no event are attested",
         line(SHA_A, R"(, "event": "whatever")") + "\n" + line(SHA_C) + "\n",
         {2, 0, 0, 0, 0, 2, 0}},
        {"older uploaded flag and truthy texts count as delivered",
         R"({"commit": ")" + SHA_A + R"(", "uploaded": true})" + "\n" + R"({"commit": ")" + SHA_B +
             R"(", "synced": "false"})" + "\n" + R"({"commit": ")" + SHA_C + R"(", "synced": [0]})",
         {0, 3, 0, 0, 0, 3, 0}},
        {"falsy flags stay pending",
         R"({"commit": ")" + SHA_A + R"(", "synced": 0, "uploaded": ""})" + "\n" +
             R"({"commit": ")" + SHA_B + R"(", "synced": null, "uploaded": {}})",
         {2, 0, 0, 0, 0, 2, 0}},
        {"commits that are no sha",
         R"({"summary": "no commit"})"
         "\n"
         R"({"commit": "unknown"})"
         "\n"
         R"({"commit": "abc1234"})"
         "\n"
         R"({"commit": ")" +
             std::string(40, 'A') + R"("})" + "\n" + R"({"commit": 12})" + "\n" +
             R"({"commit": ")" + std::string(39, 'a') + R"(", "synced": true})",
         {0, 1, 0, 5, 0, 6, 0}},
        {"compact, raw non-ASCII and CR LF lines read like the system's own",
         R"({"commit":")" + SHA_A + R"(","summary":"héllo ✓"})" + "\r\n" + line(SHA_B) + "\r\n",
         {2, 0, 0, 0, 0, 2, 0}},
        {"a line that is not UTF-8 is corrupt and stops nothing",
         bad_utf8 + "\n" + line(SHA_B) + "\n",
         {1, 0, 0, 0, 1, 1, 0}},
        {"a raw line separator inside a text is content",
         R"({"commit": ")" + SHA_A + "\", \"summary\": \"a\xe2\x80\xa8" + "b\xc2\x85" + R"(c"})" +
             "\n",
         {1, 0, 0, 0, 0, 1, 0}},
        {"a last line without its line feed counts",
         line(SHA_A) + "\n" + line(SHA_B),
         {2, 0, 0, 0, 0, 2, 0}},
        {"two lines of one sha are both pending",
         line(SHA_A) + "\n" + line(SHA_A) + "\n",
         {2, 0, 0, 0, 0, 2, 0}},
        {"nesting as deep as the full parser takes is a record",
         line(SHA_A, R"(, "x": )" + std::string(999, '[') + std::string(999, ']')) + "\n",
         {1, 0, 0, 0, 0, 1, 0}},
        {"nesting one deeper than the full parser takes is corrupt",
         line(SHA_A, R"(, "x": )" + std::string(1000, '[') + std::string(1000, ']')) + "\n" +
             line(SHA_B) + "\n",
         {1, 0, 0, 0, 1, 1, 0}},
        // Longer than the fast parser's first room, which it grows for this line.
        {"a long line nested one deeper than the full parser takes is corrupt",
         line(SHA_A, R"(, "pad": ")" + std::string(5000, 'p') + R"(", "x": )" +
                         std::string(1000, '[') + std::string(1000, ']')) +
             "\n",
         {0, 0, 0, 0, 1, 0, 0}},
    };
    // Every case is written to the same path, so a reader that carried anything over from the text
    // before would fail here.
    for (const Case& c : cases) {
        write_file(log, c.content);
        EXPECT_EQ(counts_of(rr::read_attestation_log(log)), c.expected) << c.name;
    }
}

TEST_F(RecordLog, MissingOrUnreadableLogReadsAsEmpty) {
    // The first path does not exist and the second is a directory, which cannot be read as a file.
    // Both must come back as an empty log and as "not logged", without an exception.
    for (const auto& path : {log, dir.path()}) {
        const auto read = rr::read_attestation_log(path);
        EXPECT_EQ(counts_of(read), (Counts{0, 0, 0, 0, 0, 0, 0}));
        EXPECT_FALSE(rr::detail::logged_entry(path, SHA_A));
        EXPECT_FALSE(rr::detail::commit_already_logged(path, SHA_A));
    }
}

TEST_F(RecordLog, PendingEntryKeepsEveryKeyOfItsLine) {
    write_file(log, line(SHA_A, R"(, "foreign": {"x": [1, 2]}, "n": 1.5)") + "\n");
    const auto read = rr::read_attestation_log(log);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.pending()[0]["foreign"], Json::parse(R"({"x": [1, 2]})"));
    // Six keys from line() and the two added here: an entry handed out for upload loses nothing
    // that another writer put on its line.
    EXPECT_EQ(read.pending()[0].size(), 8u);
}

TEST_F(RecordLog, LoggedEntryFindsTheFirstObjectLineOfTheSha) {
    write_file(log, "{\"commit\": \"" + SHA_A + "\", \"bad\": \"\xff\"}\n" + // not UTF-8
                        "[\"" + SHA_A + "\"]\n" +                            // not an object
                        R"({"commit": ")" + SHA_A + R"(", "n": 1, "synced": true})" + "\n" +
                        R"({"commit": ")" + SHA_A + R"(", "n": 2})" + "\n" +
                        // a foreign writer that escaped the sha's letters
                        R"({"commit": "\u0062)" + SHA_B.substr(1) + R"(", "n": 3})" + "\n");
    auto found = rr::detail::logged_entry(log, SHA_A);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["n"], 1);
    auto escaped = rr::detail::logged_entry(log, SHA_B);
    ASSERT_TRUE(escaped);
    EXPECT_EQ((*escaped)["n"], 3);
    // A commit is compared as a whole: the first twelve letters of a logged sha do not find it.
    EXPECT_FALSE(rr::detail::commit_already_logged(log, SHA_A.substr(0, 12)));
    EXPECT_FALSE(rr::detail::commit_already_logged(log, SHA_C));
}

// Within a scope the log is indexed; every answer must be the one a whole read gives.
TEST_F(RecordLog, AnIndexedLogAnswersAsAWholeReadOfIt) {
    // The text stops inside the value of "commit", so each case that uses it closes the quote
    // itself and then goes on with the member or the damage it wants.
    const std::string a = R"({"commit": ")" + SHA_A;
    const std::vector<std::pair<std::string, std::string>> logs = {
        {"empty", ""},
        {"lines of every kind", a + "\", \"bad\": \"\xff\"}\n" + "[\"" + SHA_A + "\"]\n" + a +
                                    R"(", "n": 1})" + "\n" + a + R"(", "n": 2})" + "\n" +
                                    R"({"commit": "\u0062)" + SHA_B.substr(1) + R"(", "n": 3})" +
                                    "\n"},
        {"carriage returns, blanks and blank lines",
         "\r\n  " + line(SHA_A) + " \r\n\n\t" + line(SHA_B) + "\r\n"},
        {"a whole last line without its line feed", line(SHA_B) + "\n" + line(SHA_A)},
        {"a torn last line", line(SHA_B) + "\n" + a + "\", \"bra"},
        {"commit named twice", a + R"(", "commit": ")" + SHA_B + "\"}\n"},
        {"commit that is no text, or lies deeper", R"({"commit": 7})"
                                                   "\n"
                                                   R"({"x": {"commit": ")" +
                                                       SHA_A + "\"}}\n"},
        {"a number past the fast parser's range", a + R"(", "n": 1e999})" + "\n"},
        {"a key spelled with an escape", R"({"c\u006fmmit": ")" + SHA_A + "\"}\n"},
        {"a byte-order mark before each line",
         "\xEF\xBB\xBF" + line(SHA_A) + "\n\xEF\xBB\xBF" + line(SHA_B) + "\n"},
        {"NUL bytes inside and after a line",
         a + std::string("\", \"x\": \"\0\"}\n", 11) + a + std::string("\"}\0\n", 4)},
        {"an encoded surrogate, which is no UTF-8",
         a + "\", \"x\": \"\xED\xA0\x80\"}\n" + line(SHA_B) + "\n"},
        {"commit named inside a text", R"({"note": "\"commit\": \")" + SHA_A +
                                           R"(\""})"
                                           "\n"},
        {"text after the object", a + R"("} {"x": 1})" + "\n" + a + R"("},)" + "\n"},
        {"nesting as deep as the full parser takes",
         a + R"(", "x": )" + std::string(999, '[') + std::string(999, ']') + "}\n"},
        // Longer than the fast parser's first room, which it grows for this line.
        {"nesting one deeper than the full parser takes",
         a + R"(", "pad": ")" + std::string(5000, 'p') + R"(", "x": )" + std::string(1000, '[') +
             std::string(1000, ']') + "}\n"},
    };
    const std::vector<std::string> shas = {SHA_A, SHA_B, SHA_C, SHA_A.substr(0, 12)};
    for (const auto& [name, content] : logs) {
        write_file(log, content);
        for (const std::string& sha : shas) {
            // Asked before any scope exists, so this is the answer of a plain read of the file and
            // serves as the yardstick for both kinds of scope below.
            const auto whole = rr::detail::logged_entry(log, sha);
            for (const bool only : {false, true}) {
                SCOPED_TRACE(name + (only ? ", asked for one sha " : ", every sha ") + sha);
                // The scope lives for one pass of the loop, so each answer comes from an index
                // made for this text and this choice. With a sha the index is asked for that
                // commit alone, with nullopt for every commit in the log.
                const rr::detail::LogIndexScope index(log, only ? std::optional<std::string>(sha)
                                                                : std::nullopt);
                EXPECT_EQ(rr::detail::logged_entry(log, sha), whole);
                EXPECT_EQ(rr::detail::commit_already_logged(log, sha), whole.has_value());
            }
        }
    }
}

TEST_F(RecordLog, AnIndexedLogSeesWhatChangedSinceItsLastRead) {
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the
    // bytes are in the file before the next lookup.
    const auto append = [&](const std::string& bytes) {
        std::ofstream(log, std::ios::binary | std::ios::app) << bytes; // no lock taken
    };
    // Truncating keeps the same file and changes its content, unlike a removed log or one replaced
    // through rewrite_log. An index has to notice each of these ways to change.
    const auto rewrite_in_place = [&](const std::string& bytes) {
        std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Step {
        std::string what;
        std::function<void()> change;
        std::vector<std::string> held; // of SHA_A, SHA_B, SHA_C
    };
    // The steps build on one another and must run in this order. The torn line already holds all
    // of SHA_A but is no object yet, so it may not be found; the next step adds the rest of the
    // same line, and an index that had taken the torn part as finished would miss it. The
    // replacing log is longer than the one before it, so growth alone cannot be taken for an
    // append.
    const std::vector<Step> steps = {
        {"first read", [] {}, {SHA_B}},
        {"a writer torn off mid-line",
         [&] { append(R"({"commit": ")" + SHA_A + R"(", "bra)"); },
         {SHA_B}},
        {"the torn line closed",
         [&] {
             append(R"(nch": "main"})"
                    "\n");
         },
         {SHA_B, SHA_A}},
        {"a line appended", [&] { append(line(SHA_C) + "\n"); }, {SHA_B, SHA_A, SHA_C}},
        {"the log replaced by a longer one",
         [&] {
             rr::detail::rewrite_log(log,
                                     line(SHA_A, R"(, "note": ")" + std::string(500, 'x') + "\"") +
                                         "\n" + line(SHA_C) + "\n");
         },
         {SHA_A, SHA_C}},
        {"the log made shorter in place", [&] { rewrite_in_place(line(SHA_B) + "\n"); }, {SHA_B}},
        {"the log removed", [&] { std::filesystem::remove(log); }, {}},
        {"a new log", [&] { write_file(log, line(SHA_C) + "\n"); }, {SHA_C}},
    };
    for (const bool only : {false, true}) {
        // The round before ended with a log that holds SHA_C alone, while the first step expects
        // SHA_B alone.
        write_file(log, line(SHA_B) + "\n");
        // The scopes stay open through all the steps, since the point is an index that outlives
        // changes to its log. Pointers let the vector hold them without moving a scope.
        std::vector<std::unique_ptr<rr::detail::LogIndexScope>> scopes;
        for (const std::string& sha : {SHA_A, SHA_B, SHA_C})
            scopes.push_back(std::make_unique<rr::detail::LogIndexScope>(
                log, only ? std::optional<std::string>(sha) : std::nullopt));
        for (const Step& step : steps) {
            step.change();
            for (const std::string& sha : {SHA_A, SHA_B, SHA_C}) {
                SCOPED_TRACE(step.what + (only ? ", asked for one sha " : ", every sha ") + sha);
                const bool held =
                    std::find(step.held.begin(), step.held.end(), sha) != step.held.end();
                EXPECT_EQ(rr::detail::commit_already_logged(log, sha), held);
                const auto found = rr::detail::logged_entry(log, sha);
                ASSERT_EQ(found.has_value(), held);
                if (found) {
                    EXPECT_EQ((*found)["commit"], sha);
                }
            }
        }
    }
}

// The log is read as a stream, a window at a time: lines across the window's edges, one line
// longer than the window, a last line without its line feed and the spellings of the "commit"
// key JSON allows are each found, asked alone, among others or for every sha, and with no
// scope at all.
TEST_F(RecordLog, ALogLongerThanTheReadWindowIsFoundLineByLine) {
    // Distinct values for the lines used here, padded with zeros to 40 digits. They need at most
    // eleven hex digits, so all of these shas share at least 29 leading zeros and differ near the
    // end: a match on the opening letters would pick the wrong line.
    const auto sha_of = [](int n) { return fmt::format("{:040x}", 0x9e3779b1ULL * (n + 1)); };
    constexpr int LINES = 6000;
    constexpr int LONG_AT = 2500;
    std::string text;
    for (int n = 0; n < LINES; ++n) {
        // One line gets 3 MiB of padding. The others get 0 to 699 letters, for instance 40 at n =
        // 20 (740 % 700), so that line ends fall at shifting places and not at a steady step.
        const std::string pad(n == LONG_AT ? 3 << 20 : (n * 37) % 700, 'p');
        switch (n % 4) {
        case 0:
            text +=
                line(sha_of(n), R"(, "n": )" + std::to_string(n) + R"(, "pad": ")" + pad + "\"");
            break;
        case 1: // blanks around the colon, the key not first
            text += R"({"n": )" + std::to_string(n) + R"(, "pad": ")" + pad +
                    "\", \"commit\"\t :  \"" + sha_of(n) + "\"}";
            break;
        case 2: // a nested "commit" before the line's own
            text += R"({"x": {"commit": ")" + sha_of(n + 1) + R"("}, "commit":")" + sha_of(n) +
                    R"(","n":)" + std::to_string(n) + R"(,"pad":")" + pad + "\"}";
            break;
        default: // the sha's last letter escaped by a foreign writer, after escapes of other
                 // kinds (a first letter escaped as \u0030 would still spell the sha in full)
            text += R"({"note": "a \"quoted\" word\\", "commit": ")" + sha_of(n).substr(0, 39) +
                    fmt::format("\\u{:04x}", static_cast<int>(sha_of(n).back())) + R"(", "n": )" +
                    std::to_string(n) + R"(, "pad": ")" + pad + "\"}";
            break;
        }
        // The last line gets no ending at all; every fifth line before it ends in CR LF.
        if (n + 1 < LINES)
            text += n % 5 == 0 ? "\r\n" : "\n";
    }
    write_file(log, text);
    // Guards the test itself: if the lines were made shorter, the log might fit in one window and
    // the test would pass without checking anything.
    ASSERT_GT(text.size(), std::size_t{4} << 20);

    // The first four lines cover the four spellings, then come the long line with its neighbours
    // and the last line. The step of 211 leaves a remainder of 3 when divided by 4, so the sample
    // below runs through all four spellings too: 5, 216, 427 and 638 are of kinds 1, 0, 3 and 2.
    std::vector<int> asked{0, 1, 2, 3, LONG_AT - 1, LONG_AT, LONG_AT + 1, LINES - 1};
    for (int n = 5; n < LINES; n += 211)
        asked.push_back(n);
    std::vector<std::string> shas;
    for (const int n : asked)
        shas.push_back(sha_of(n));
    const auto expect_found = [&](const std::string& how) {
        for (const int n : asked) {
            SCOPED_TRACE(how + ", line " + std::to_string(n));
            const auto found = rr::detail::logged_entry(log, sha_of(n));
            ASSERT_TRUE(found);
            // The number proves that the right line was found; a hit on a neighbour that merely
            // mentions the sha would carry another n.
            EXPECT_EQ((*found)["n"], n);
            EXPECT_TRUE(rr::detail::commit_already_logged(log, sha_of(n)));
        }
        EXPECT_FALSE(rr::detail::logged_entry(log, std::string(40, 'e'))) << how;
    };
    expect_found("no scope");
    {
        // This scope is given a list of shas. The absent sha that expect_found asks for at its end
        // is not on the list and must still be answered with "not logged".
        const rr::detail::LogIndexScope index(log, shas);
        expect_found("asked for the sample");
    }
    {
        const rr::detail::LogIndexScope index(log);
        expect_found("every sha");
    }
    for (const int n : {LONG_AT, LINES - 1}) {
        const rr::detail::LogIndexScope index(log, sha_of(n));
        const auto found = rr::detail::logged_entry(log, sha_of(n));
        ASSERT_TRUE(found) << n;
        EXPECT_EQ((*found)["n"], n);
    }
}

TEST_F(RecordLog, AppendCreatesTheDirectoryAndWritesTheLineForm) {
    Json e = entry(SHA_A, "caf\xc3\xa9 \xf0\x9f\x98\x80");
    e["developer"] = Json::parse(R"({"email": "a@b", "name": "A"})");
    rr::detail::append_log_entry(log, e);
    rr::detail::append_log_entry(log, entry(SHA_B));
    EXPECT_TRUE(std::filesystem::exists(korvid::sidecar_lock::lock_path(log)));
    const std::string text = read_file(log);
    EXPECT_EQ(text, "{\"commit\": \"" + SHA_A +
                        "\", \"branch\": \"main\", \"timestamp\": \"\", \"agent\": "
                        "\"claude-code\", \"summary\": \"caf\\u00e9 \\ud83d\\ude00\", \"synced\": "
                        "false, \"developer\": {\"email\": \"a@b\", \"name\": \"A\"}}\n" +
                        korvid::json::dump_default(entry(SHA_B)) + "\n");
    EXPECT_EQ(python_keys(log), "commit,branch,timestamp,agent,summary,synced,developer\n"
                                "commit,branch,timestamp,agent,summary,synced\n");
}

TEST_F(RecordLog, AppendStartsItsOwnLineAfterALastLineWithoutItsLineFeed) {
    struct Case {
        std::string name;
        std::string before;
        std::int64_t corrupt;
    };
    const std::vector<Case> cases = {
        {"a whole last line without its line feed", line(SHA_A), 0},
        {"a write torn off mid-line", line(SHA_A) + "\n{\"commit\": \"bbb", 1},
    };
    for (const Case& c : cases) {
        write_file(log, c.before);
        rr::detail::append_log_entry(log, entry(SHA_C));
        // The append first closes the open line with a line feed and leaves its bytes as they are.
        // Without that, the new entry would run on from the old text and both would be lost as one
        // corrupt line.
        EXPECT_EQ(read_file(log), c.before + "\n" + korvid::json::dump_default(entry(SHA_C)) + "\n")
            << c.name;
        const auto read = rr::read_attestation_log(log);
        EXPECT_EQ(read.corrupt(), c.corrupt) << c.name;
        // Two in both cases, SHA_A and the new SHA_C: the torn rest counts as corrupt and takes no
        // entry with it.
        ASSERT_EQ(read.size(), 2u) << c.name;
        EXPECT_EQ(read.pending()[1]["commit"], SHA_C) << c.name;
        EXPECT_TRUE(rr::detail::commit_already_logged(log, SHA_C)) << c.name;
    }
}

TEST_F(RecordLog, ReplaceRewritesOnlyTheFirstLineOfTheCommit) {
    const std::string bad_utf8 = "{\"commit\": \"" + SHA_A + "\", \"x\": \"\xc3\x28\"}";
    const std::string separator_line =
        R"({"commit": ")" + SHA_C + "\", \"summary\": \"one\xe2\x80\xa8two\x0b three\"}";
    // SHA_A stands on three lines. The first is not UTF-8 and is passed over, the second is the
    // one to replace, the third must stay. The line of SHA_C holds a raw U+2028 and a vertical
    // tab, at which a rewrite may not split it.
    write_file(log, "not json\r\n" + bad_utf8 + "\n\n[1, 2]\n" + separator_line + "\n" +
                        line(SHA_B) + "\n" + R"({"commit": ")" + SHA_A +
                        R"(", "synced": true, "old": 1})" + "\r\n" + line(SHA_A) + "\n\n");
    Json upgraded = entry(SHA_A, "upgraded");
    ASSERT_TRUE(rr::detail::replace_log_entry(log, upgraded));
    // The new entry takes the place of the whole old line, so "old" and the true "synced" are
    // gone. Other lines keep their bytes and the blank lines stay, but each CR before a line feed
    // is dropped.
    EXPECT_EQ(read_file(log), "not json\n" + bad_utf8 + "\n\n[1, 2]\n" + separator_line + "\n" +
                                  line(SHA_B) + "\n" + korvid::json::dump_default(upgraded) + "\n" +
                                  line(SHA_A) + "\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The log is readable and writable by its owner alone after the rewrite.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecordLog, ReplaceWithoutALineWritesNothing) {
    // A missing log: false, and neither the log nor its lock file comes into being.
    EXPECT_FALSE(rr::detail::replace_log_entry(log, entry(SHA_A)));
    EXPECT_FALSE(std::filesystem::exists(log.parent_path()));

    // The CR LF and the missing last line feed would both be changed by a rewrite, so equal bytes
    // show that none took place.
    const std::string content = line(SHA_B) + "\r\n" + "junk";
    write_file(log, content);
    EXPECT_FALSE(rr::detail::replace_log_entry(log, entry(SHA_A)));
    EXPECT_EQ(read_file(log), content);

    Json no_commit = entry(SHA_A);
    no_commit.erase("commit");
    // An entry without a commit cannot be matched to a line: that is an error of the caller, not a
    // plain "not found".
    EXPECT_THROW((void)rr::detail::replace_log_entry(log, no_commit), korvid::ValueError);
    EXPECT_EQ(read_file(log), content);
}

TEST_F(RecordLog, MarkSyncedMarksOnlyTheLinesThatWereSent) {
    const std::string bad_utf8 = "{\"commit\": \"" + SHA_A + "\", \"x\": \"\xff\"}";
    write_file(log, std::string("\n  \n") + R"({"commit":")" + SHA_A +
                        R"(","uploaded":false,"s":"é"})" + "\r\n" + "[1]\n42\nnot json\n\n" +
                        bad_utf8 + "\n" + line(SHA_B) + "\n" + line(SHA_A) + "\n" +
                        R"({"commit":")" + SHA_C + R"(","synced":false})" + "\n\n \n");
    const auto read = rr::read_attestation_log(log);
    // Both lines of A, the line of B and the line of C. The blank, broken and non-object lines are
    // not among the entries, so the indexes 0, 1 and 2 below mean A, B and A.
    ASSERT_EQ(read.size(), 4u);
    // The batch sent the lines of A (both) and B; B was upgraded by another process while
    // the batch was in flight, so its line is no longer the one sent.
    std::vector<Json> sent = {read.pending()[0], read.pending()[1], read.pending()[2]};
    ASSERT_TRUE(rr::detail::replace_log_entry(log, entry(SHA_B, "upgraded")));
    rr::detail::mark_synced(log, sent);

    // A sent line loses the older "uploaded" flag and gets "synced": true. The line of C was not
    // sent and keeps false, yet it is written anew with blanks after colons and commas. Lines that
    // are no objects keep their text. Blank lines at the start and end go, the one in the middle
    // stays.
    const std::string expected =
        R"({"commit": ")" + SHA_A + R"(", "s": "\u00e9", "synced": true})" + "\n" +
        "[1]\n42\nnot json\n\n" + bad_utf8 + "\n" +
        korvid::json::dump_default(entry(SHA_B, "upgraded")) + "\n" + R"({"commit": ")" + SHA_A +
        R"(", "branch": "main", "timestamp": "", "agent": "x", "summary": "s", "synced": true})" +
        "\n" + R"({"commit": ")" + SHA_C + R"(", "synced": false})" + "\n";
    EXPECT_EQ(read_file(log), expected);
    const auto after = rr::read_attestation_log(log);
    // The upgraded B and the unsent C. A sent line is matched by its content, not just its sha;
    // otherwise the upgrade would be marked as delivered although it never went out.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.pending()[0]["summary"], "upgraded");
}

TEST_F(RecordLog, MarkSyncedMarksALineHoldingNaN) {
    // The writer puts NaN and the infinities on a line as words; a sent line that holds one
    // still equals itself when read back, or it would go out again with every upload.
    Json e = entry(SHA_A);
    e["telemetry"] = Json{{"ratio", std::numeric_limits<double>::quiet_NaN()},
                          {"cap", std::numeric_limits<double>::infinity()}};
    rr::detail::append_log_entry(log, e);
    rr::detail::append_log_entry(log, entry(SHA_B));
    const auto read = rr::read_attestation_log(log);
    ASSERT_EQ(read.size(), 2u);
    rr::detail::mark_synced(log, {read.pending()[0]});
    const auto after = rr::read_attestation_log(log);
    EXPECT_EQ(after.uploaded(), 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.pending()[0]["commit"], SHA_B);
    // The marker has read and rewritten this line by now, so the words survive the way through the
    // parser and back.
    EXPECT_NE(read_file(log).find(R"({"ratio": NaN, "cap": Infinity})"), std::string::npos);
}

TEST_F(RecordLog, MarkSyncedEdges) {
    // Nothing addressable in the batch: no lock file, no read, no write.
    Json no_commit = Json::parse(R"({"summary": "x", "commit": ""})");
    rr::detail::mark_synced(log, {no_commit, Json::parse("[1]")});
    EXPECT_FALSE(std::filesystem::exists(log.parent_path()));

    // A missing log is an error, and no log comes into being.
    EXPECT_THROW(rr::detail::mark_synced(log, {entry(SHA_A)}), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(log));

    // Only white space: one line feed.
    write_file(log, " \n\t\r\n");
    rr::detail::mark_synced(log, {entry(SHA_A)});
    EXPECT_EQ(read_file(log), "\n");

    // No line matches: rewritten in the line form all the same.
    write_file(log, R"({"commit":")" + SHA_B + R"(","synced":false})");
    rr::detail::mark_synced(log, {entry(SHA_A)});
    EXPECT_EQ(read_file(log), R"({"commit": ")" + SHA_B +
                                  R"(", "synced": false})"
                                  "\n");
}

TEST_F(RecordLog, ARefusedLockLetsAppendsLandAndStopsRewrites) {
    write_file(log, line(SHA_A) + "\n");
    const std::string before = read_file(log);
    const auto sent = rr::read_attestation_log(log).pending();
    // Taken before the writers start, so each of them finds the lock held.
    korvid::testkit::LockHolder holder(korvid::sidecar_lock::lock_path(log));

    // The three writers wait out the lock side by side.
    auto append =
        std::async(std::launch::async, [&] { rr::detail::append_log_entry(log, entry(SHA_B)); });
    auto replace = std::async(std::launch::async, [&] {
        return rr::detail::replace_log_entry(log, entry(SHA_A, "upgraded"));
    });
    auto mark = std::async(std::launch::async, [&] { rr::detail::mark_synced(log, sent); });
    append.get();
    // get() rethrows here what the writer threw on its own thread.
    EXPECT_THROW((void)replace.get(), rr::LogLockError);
    EXPECT_THROW(mark.get(), rr::LogLockError);
    // The lock was still held at the end: the rewrites gave up because they were refused, and the
    // append did not land just because the lock came free.
    EXPECT_TRUE(holder.holding());

    // The append landed without the lock; the rewrites left the log as it was.
    const auto lines = korvid::testkit::lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", before);
    EXPECT_EQ(Json::parse(lines[1])["commit"], SHA_B);
}

TEST_F(RecordLog, WritersInsideTheCallersHoldOfTheLockRunUnderIt) {
    // The catch-up walk holds the log's lock for its whole walk; the writers it reaches must
    // take that hold again at once instead of refusing or waiting it out.
    write_file(log, line(SHA_A) + "\n");
    korvid::sidecar_lock::Guard walk(log);
    ASSERT_TRUE(walk.acquired());
    EXPECT_TRUE(rr::detail::replace_log_entry(log, entry(SHA_A, "upgraded")));
    rr::detail::append_log_entry(log, entry(SHA_B));
    // entry(SHA_B) equals the line appended just above, so it is marked as sent. SHA_A keeps its
    // upgraded line pending, which shows that all three writers took effect under the one hold.
    rr::detail::mark_synced(log, {entry(SHA_B)});
    const auto after = rr::read_attestation_log(log);
    EXPECT_EQ(after.uploaded(), 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.pending()[0]["summary"], "upgraded");
}

TEST_F(RecordLog, MarkingReadsTheLogAfreshOnceItHasTheLock) {
    write_file(log, line(SHA_A) + "\n");
    const auto sent = rr::read_attestation_log(log).pending();
    // Declared outside the block so that the result is collected after the holder is gone.
    std::future<void> mark;
    {
        // Held for a second: the marker waits, and meanwhile a line lands the way the
        // post-commit script's fallback writes it, without the lock.
        korvid::testkit::LockHolder holder(korvid::sidecar_lock::lock_path(log), 1);
        mark = std::async(std::launch::async, [&] { rr::detail::mark_synced(log, sent); });
        // Gives the marker time to start and run into the lock, and is well below the second for
        // which the lock is held, so the line below lands while the marker waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ofstream(log, std::ios::app) << line(SHA_B) << "\n";
        while (holder.holding())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mark.get();
    const auto after = rr::read_attestation_log(log);
    // Had the marker rewritten the log from a text read before it got the lock, the line of SHA_B
    // would be missing here.
    EXPECT_EQ(after.uploaded(), 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.pending()[0]["commit"], SHA_B);
}

TEST_F(RecordLog, WritesStayInsideTheRepository) {
    TempDir outside{"korvid-rrlog-outside"};
    std::filesystem::create_directories(dir / ".korvid");
    std::filesystem::create_directory_symlink(outside.path(), dir / ".korvid/.platform");
    // The log's directory is a link that leads out of the temporary directory. All three writers
    // must refuse, and before they touch anything: the outside log keeps its bytes and no lock
    // file appears next to it.
    EXPECT_THROW(rr::detail::append_log_entry(log, entry(SHA_A)), korvid::ValueError);
    write_file(outside / "log.jsonl", line(SHA_A) + "\n");
    EXPECT_THROW((void)rr::detail::replace_log_entry(log, entry(SHA_A, "u")), korvid::ValueError);
    EXPECT_THROW(rr::detail::mark_synced(log, {Json::parse(line(SHA_A))}), korvid::ValueError);
    EXPECT_EQ(read_file(outside / "log.jsonl"), line(SHA_A) + "\n");
    EXPECT_FALSE(std::filesystem::exists(outside / "log.jsonl.lock"));

    // A link inside the repository is fine; the log itself as a link is never followed.
    std::filesystem::remove(dir / ".korvid/.platform");
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / ".korvid/.platform");
    rr::detail::append_log_entry(log, entry(SHA_A));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere/log.jsonl"));
    std::filesystem::remove(dir / "elsewhere/log.jsonl");
    std::filesystem::create_symlink(outside / "log.jsonl", log);
    EXPECT_ANY_THROW(rr::detail::append_log_entry(log, entry(SHA_B)));
    EXPECT_EQ(read_file(outside / "log.jsonl"), line(SHA_A) + "\n");
}

TEST(RecordLogTimestamps, RenderedAsDateBlankTimeOffset) {
    using K = korvid::yaml::TimestampKind;
    struct Case {
        std::string in;
        K kind;
        std::string out;
    };
    // A fraction is filled up or cut to six digits, not rounded: .10 becomes .100000 and .1234567
    // becomes .123456, while .000 vanishes. An offset is written with two-digit hours and minutes,
    // so -5 gives -05:00, and both Z and -00:00 give +00:00. A time without an offset stays
    // without one.
    const std::vector<Case> cases = {
        {"2024-05-01T00:00:00Z", K::datetime, "2024-05-01 00:00:00+00:00"},
        {"2024-05-01", K::date, "2024-05-01"},
        {"2001-12-14t21:59:43.10-05:00", K::datetime, "2001-12-14 21:59:43.100000-05:00"},
        {"2001-12-14 21:59:43.10 -5", K::datetime, "2001-12-14 21:59:43.100000-05:00"},
        {"2001-12-14 21:59:43", K::datetime, "2001-12-14 21:59:43"},
        {"2002-1-5 1:02:03.1234567+05:30", K::datetime, "2002-01-05 01:02:03.123456+05:30"},
        {"2002-12-14 01:02:03.000 Z", K::datetime, "2002-12-14 01:02:03+00:00"},
        {"2002-12-14T01:02:03-00:00", K::datetime, "2002-12-14 01:02:03+00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rr::detail::timestamp_text(c.in, c.kind), c.out) << c.in;
    // 2023 has no 29 February, there is no month 13, and the hour ends at 23. A bare date has ten
    // characters, so a longer text is passed as a datetime.
    for (const std::string bad : {"2023-02-29", "2024-13-01", "2024-01-01 24:00:00"})
        EXPECT_THROW((void)rr::detail::timestamp_text(bad, bad.size() > 10 ? K::datetime : K::date),
                     korvid::YamlError)
            << bad;
}
