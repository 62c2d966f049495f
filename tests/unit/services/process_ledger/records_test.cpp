/*
 * Appends records to a JSON-lines ledger in a temporary directory and checks what comes back
 * through read, verify_chain and record_hash. A record carries a seq, the hash of the record
 * before it as prev_hash, and its own hash, so the tests mostly append, disturb the file or the
 * records, and then look at where the chain continues or breaks. The fixture clears the agent
 * variables before a test body runs, and its add helper names an agent so that detection plays no
 * part. The last two tests fork real processes, because the lock that guards an append works
 * between processes.
 */
#include "agent_env.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/sidecar_lock.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mc = korvid::process_ledger;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

struct Ledger : ::testing::Test {
    TempDir dir{"korvid-ledger"};
    korvid::testkit::ScopedEnv env;
    void SetUp() override {
        // No agent of the test runner's own may leak into the records.
        korvid::testkit::clear_agent_environment(env);
    }
    [[nodiscard]] std::filesystem::path file(std::string_view slug) const {
        return paths::ledger_jsonl(dir.path(), slug);
    }
    Json add(std::string_view slug, Json data = Json::object(), mc::AppendOptions opt = {}) {
        // An empty string counts as set here, so it would pass through to append unchanged. The
        // fallback test needs detection to run and therefore calls append directly.
        if (!opt.agent)
            opt.agent = "claude-code";
        return mc::append(dir.path(), slug, "milestone", data, opt);
    }
};

// Imports the modules the oracle script needs, so an interpreter that lacks one of them leads to a
// skip and not to a failure.
bool python_available() {
    return korvid::process::run({"python3", "-c", "import json,hashlib"}).exit_code == 0;
}

} // namespace

TEST_F(Ledger, MissingLedgerReadsEmptyAndFirstAppendStartsTheChain) {
    EXPECT_TRUE(mc::read(dir.path(), "feat-a").empty());
    // No records at all is a valid chain; a slug that was never written must not be reported as
    // damaged.
    EXPECT_TRUE(mc::verify_chain({}).ok);
    const Json first = add("feat-a", {{"kind", "spec-approved"}});
    EXPECT_EQ(first["seq"], 1);
    EXPECT_EQ(first["prev_hash"], "genesis");
    const Json second = add("feat-a", {{"kind", "tests-run"}});
    EXPECT_EQ(second["seq"], 2);
    // The link between records: the second one stores the hash of the first, and verify_chain
    // follows these links from "genesis" on.
    EXPECT_EQ(second["prev_hash"], first["hash"]);

    const auto records = mc::read(dir.path(), "feat-a");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], second);
    EXPECT_TRUE(mc::verify_chain(records).ok);
}

TEST_F(Ledger, LineFormKeepsKeyOrderAndEscapesEverythingOutsideAscii) {
    Json data = Json::object();
    data["zeta"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    data["alpha"] = 1;
    add("feat-a", data, {.agent = "codex-cli", .session_id = "s-1"});
    const std::string text = read_file(file("feat-a"));
    EXPECT_TRUE(text.rfind("{\"seq\":1,\"ts\":\"", 0) == 0) << text;
    EXPECT_NE(text.find("\"session_id\":\"s-1\",\"agent\":\"codex-cli\",\"event\":\"milestone\","
                        "\"data\":{\"zeta\":\"caf\\u00e9 \\ud83d\\ude00\",\"alpha\":1},"
                        "\"provenance\":\"self\",\"prev_hash\":\"genesis\",\"hash\":\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
    // The cast matters where plain char is signed: a byte such as 0xC3 would be negative there and
    // pass the comparison.
    for (const char c : text)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST_F(Ledger, HashIsIndependentOfMemberOrder) {
    // Both values hold the same members, shuffled at the top level and in the nested objects, so
    // the sorting has to reach every depth to give equal hashes.
    Json a = {{"seq", 1}, {"data", {{"b", 1}, {"a", {{"y", 2}, {"x", 1}}}}}};
    Json b = {{"data", {{"a", {{"x", 1}, {"y", 2}}}, {"b", 1}}}, {"seq", 1}};
    EXPECT_EQ(mc::record_hash(a), mc::record_hash(b));
    // "hash" is left out at the top level only.
    Json with_hash = a;
    // A digest cannot cover itself. Leaving the member out lets a stored record be hashed again
    // just as it was before its hash was added.
    with_hash["hash"] = "anything";
    EXPECT_EQ(mc::record_hash(with_hash), mc::record_hash(a));
    Json nested = a;
    nested["data"]["hash"] = "x";
    EXPECT_NE(mc::record_hash(nested), mc::record_hash(a));
}

// The canonical form checked against an independent writer: python3's json and hashlib.
TEST_F(Ledger, HashesMatchAnIndependentOracle) {
    if (!python_available())
        GTEST_SKIP() << "python3 is not available";
    // Values whose text form is easy to get wrong: exponents that Python writes as 1e-05 and
    // 1.5e+16, the ".0" of 1.0, the sign of -0.0, integers too large for a double to hold exactly,
    // and the limits of the signed and unsigned 64-bit types. The smallest signed value is written
    // as a subtraction because its digits alone do not fit a long long.
    const std::vector<Json> values = {
        "caf\xC3\xA9",
        "\xF0\x9F\x98\x80",
        "tab\tquote\"back\\slash/del\x7f nul",
        0.1,
        1e-05,
        1.5e+16,
        1.0,
        -0.0,
        123456789012345678LL,
        9223372036854775807LL,
        Json(18446744073709551615ULL),
        -9223372036854775807LL - 1,
        Json::array({1, "two", nullptr, true, Json::object({{"\xC3\xA9", 1}, {"a", false}})}),
        Json::object({{"z", {{"y", {{"x", Json::array()}}}}}, {"A", Json::object()}}),
    };
    // One record for one value, in order, so that output line i below belongs to values[i] and a
    // mismatch names the value that caused it.
    for (const auto& v : values)
        add("oracle", Json::object({{"kind", "tests-run"}, {"value", v}}));
    // Rebuilds the canonical text with the hash member dropped, keys sorted, no spaces and ASCII
    // escapes, then prints the computed digest followed by the stored one for each record.
    const char* script = R"PY(
import hashlib, json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    rec = json.loads(line)
    body = {k: v for k, v in rec.items() if k != "hash"}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest(), rec["hash"])
)PY";
    const auto out = korvid::process::run({"python3", "-c", script, file("oracle").string()});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const auto lines = korvid::text::splitlines(out.out);
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto parts = korvid::text::split(lines[i], " ");
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0], parts[1]) << "value " << values[i].dump();
    }
    EXPECT_TRUE(mc::verify_chain(mc::read(dir.path(), "oracle")).ok);
}

TEST_F(Ledger, ReaderSkipsDamagedLinesAndAppendContinuesTheChain) {
    const Json r1 = add("feat-a");
    const Json r2 = add("feat-a");
    // A torn last line (no line feed), as a crash mid-write leaves it.
    {
        // Writes raw bytes past the ledger's own append, which would not produce such a line.
        std::ofstream out(file("feat-a"), std::ios::app | std::ios::binary);
        out << "{\"seq\":3,\"ts\":\"2026-";
    }
    const Json r3 = add("feat-a");
    // The torn piece claims seq 3 but is not a record, so the number is still free and the link
    // goes back to r2.
    EXPECT_EQ(r3["seq"], 3);
    EXPECT_EQ(r3["prev_hash"], r2["hash"]);
    const std::string text = read_file(file("feat-a"));
    // The append ended the torn line with a line feed first. Without it the new record would be
    // glued to the fragment and both would be lost to the reader.
    EXPECT_NE(text.find("\"ts\":\"2026-\n{\"seq\":3"), std::string::npos);

    // A line that is not UTF-8, one that is not an object, a blank one.
    {
        std::ofstream out(file("feat-a"), std::ios::app | std::ios::binary);
        // Four damaged lines. The byte 0xFF cannot occur in UTF-8, while [1,2] and 42 are valid
        // JSON but not objects.
        out << "{\"kind\":\"\xff\xfe\"}\n[1,2]\n42\n   \n";
    }
    const Json r4 = add("feat-a");
    EXPECT_EQ(r4["seq"], 4);
    EXPECT_EQ(r4["prev_hash"], r3["hash"]);
    const auto records = mc::read(dir.path(), "feat-a");
    // The file now holds nine lines, of which five are damaged; the four records still form one
    // unbroken chain.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], r1);
    EXPECT_EQ(records[3], r4);
    EXPECT_TRUE(mc::verify_chain(records).ok);
    // The damage does not stop the other readers either.
    EXPECT_FALSE(mc::is_sealed(dir.path(), "feat-a"));
    EXPECT_EQ(mc::in_flight_slugs(dir.path()), std::vector<std::string>{"feat-a"});
}

TEST_F(Ledger, TailWindowFindsARecordFarBehindDamage) {
    const Json r1 = add("feat-a", {{"kind", "tests-run"}, {"pad", std::string(100, 'x')}});
    {
        std::ofstream out(file("feat-a"), std::ios::app | std::ios::binary);
        // A noise line is 79 bytes, so the 3000 of them put about 237,000 bytes between the end of
        // the file and the last real record. A search that gave up after a small tail would start
        // a new chain at seq 1.
        for (int i = 0; i < 3000; ++i)
            out << "not json at all, just noise " << std::string(50, 'n') << "\n";
    }
    const Json r2 = add("feat-a");
    EXPECT_EQ(r2["seq"], 2);
    EXPECT_EQ(r2["prev_hash"], r1["hash"]);
}

TEST_F(Ledger, LastRecordWithoutUsableSeqOrHash) {
    // The second line is a readable record, but its seq is text and its hash is empty. The hash h1
    // of the record before it is not used in its place: the link falls back to "genesis".
    write_file(file("feat-a"), "{\"seq\":1,\"hash\":\"h1\"}\n{\"seq\":\"x\",\"hash\":\"\"}\n");
    const Json next = add("feat-a");
    EXPECT_EQ(next["seq"], 3); // two records read, plus one
    EXPECT_EQ(next["prev_hash"], "genesis");
}

TEST_F(Ledger, SeqAfterAnIntegerOneNeverWraps) {
    struct Case {
        // Kept as text because it is pasted into the raw JSON line, digit for digit.
        const char* last_seq;
        Json next;
    };
    const Case cases[] = {
        {"9223372036854775806", Json(9223372036854775807LL)},
        {"9223372036854775807", Json(9223372036854775808ULL)}, // goes on unsigned
        {"18446744073709551614", Json(18446744073709551615ULL)},
        // No integer comes after these: the records are counted, as for an unusable seq.
        {"18446744073709551615", Json(2)},
    };
    for (const auto& c : cases) {
        // The file is rewritten for each case and holds one record when add runs. That is why the
        // last case expects 2: one record counted, plus one.
        write_file(file("feat-a"), std::string("{\"seq\":") + c.last_seq + ",\"hash\":\"h\"}\n");
        EXPECT_EQ(add("feat-a")["seq"], c.next) << c.last_seq;
    }
}

TEST_F(Ledger, VerificationReportsTheFirstBadRecord) {
    add("feat-a");
    add("feat-a");
    add("feat-a");
    auto records = mc::read(dir.path(), "feat-a");

    auto edited = records;
    // The stored hash is left as it was, so the content of the second record no longer matches it.
    edited[1]["provenance"] = "harness";
    EXPECT_EQ(mc::verify_chain(edited).first_bad_seq, Json(2));

    auto gap = records;
    // Leaves records 1 and 3. Record 3 still matches its own hash, but neither its seq nor its
    // prev_hash fits after record 1, and it is named by its seq, not by its position 2.
    gap.erase(gap.begin() + 1);
    const auto verdict = mc::verify_chain(gap);
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.first_bad_seq, Json(3));

    auto text_seq = records;
    // The report gives the number 1 and not the text "1" that the damaged member holds.
    text_seq[0]["seq"] = "1";
    EXPECT_EQ(mc::verify_chain(text_seq).first_bad_seq, Json(1));

    // A record written before provenance existed still verifies.
    Json old = {{"seq", 1}, {"ts", "t"}, {"event", "milestone"}, {"prev_hash", "genesis"}};
    // The hash covers the members that are present, so a missing provenance is simply not part of
    // the text and breaks nothing.
    old["hash"] = mc::record_hash(old);
    EXPECT_TRUE(mc::verify_chain({old}).ok);
}

TEST_F(Ledger, ValidationRefusesBadSlugsAndProvenanceBeforeWriting) {
    struct Case {
        std::string slug;
        std::string message;
    };
    // The messages quote the slug as Python's repr does: a line feed is shown as \n, and a slug
    // with a single quote in it is put in double quotes.
    const std::vector<Case> cases = {
        {"../escape", "invalid slug: '../escape'"}, {"ok\nmore", "invalid slug: 'ok\\nmore'"},
        {"it's", "invalid slug: \"it's\""},         {"", "invalid slug: ''"},
        {"UPPER", "invalid slug: 'UPPER'"},
    };
    for (const auto& c : cases) {
        try {
            add(c.slug);
            ADD_FAILURE() << c.slug;
        } catch (const mc::LedgerValidationError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Reading a refused slug gives an empty result and does not throw; an exception here,
        // outside the try, would fail the test.
        EXPECT_TRUE(mc::read(dir.path(), c.slug).empty());
    }
    try {
        add("feat-a", Json::object(), {.provenance = "Self"});
        ADD_FAILURE();
    } catch (const mc::LedgerValidationError& e) {
        EXPECT_STREQ(e.what(), "unknown provenance 'Self' (valid: harness, platform, self)");
    }
    // Neither the refused provenance nor the bad slugs before it left a ledger file for feat-a.
    EXPECT_FALSE(std::filesystem::exists(file("feat-a")));
}

TEST_F(Ledger, AgentFallsBackToDetectionAndSessionIsKeptAsPassed) {
    env.set("KORVID_AGENT", "codex-cli");
    // The two empty strings are treated differently: an empty agent counts as not given and starts
    // detection, while an empty session id is stored as it is. Line feat-b below shows that a
    // session id left out becomes null.
    const Json r = mc::append(dir.path(), "feat-a", "milestone", Json::object(),
                              {.agent = "", .session_id = ""});
    EXPECT_EQ(r["session_id"], "");
    const auto detected = mc::detail::detect_agent();
    EXPECT_EQ(r["agent"], detected ? Json(*detected) : Json());
    env.unset("KORVID_AGENT");
    const Json none = mc::append(dir.path(), "feat-b", "milestone", Json::object());
    EXPECT_TRUE(none["session_id"].is_null());
}

// A second process holds the ledger's lock past the timeout: the append waits, then writes
// anyway (fail-open) and the chain still holds.
TEST_F(Ledger, AppendFailsOpenWhenAnotherProcessHoldsTheLock) {
    if (korvid::process::run({"flock", "-V"}).exit_code != 0)
        GTEST_SKIP() << "flock(1) is not available";
    add("feat-a");
    // The lock is a separate file that belongs to the ledger file, so the child can hold it
    // without touching the records.
    const auto lock = korvid::sidecar_lock::lock_path(file("feat-a"));
    // flock runs its command once it has the lock, so this file appears when the lock is already
    // held. Timing from an earlier moment could let the append in first.
    const auto ready = dir / "ready";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child becomes flock, and if that fails it leaves at once through _exit, so it never runs
    // on into the rest of the test.
    if (pid == 0) {
        ::execlp("flock", "flock", lock.c_str(), "sh", "-c",
                 ("touch '" + ready.string() + "'; sleep 30").c_str(), nullptr);
        ::_exit(127);
    }
    while (!std::filesystem::exists(ready))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    const Json r = add("feat-a");
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The child sleeps for 30 seconds, so an append that returns before that gave up waiting and
    // did not get the lock. The lower bound of 4.9 seconds shows that it did wait.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_EQ(r["seq"], 2);
    EXPECT_TRUE(mc::verify_chain(mc::read(dir.path(), "feat-a")).ok);
}

// Several processes append to one slug at once: every record lands, seq is contiguous and
// the chain verifies.
TEST_F(Ledger, ConcurrentProcessesKeepTheChain) {
    constexpr int PROCESSES = 6;
    constexpr int EACH = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must not return into the test framework or run the fixture's destructors,
        // which belong to the parent. It catches everything and reports through its exit status
        // alone.
        if (pid == 0) {
            int status = 0;
            try {
                for (int i = 0; i < EACH; ++i)
                    mc::append(dir.path(), "shared", "milestone",
                               Json::object({{"kind", "tests-run"}, {"p", p}, {"i", i}}),
                               {.agent = "claude-code"});
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    // Every child is reaped before the ledger is read, so no append is still under way. A child
    // ended by a signal fails the WIFEXITED half of the check.
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto records = mc::read(dir.path(), "shared");
    ASSERT_EQ(records.size(), std::size_t(PROCESSES * EACH));
    // Six processes with 15 appends each give 90 records, and in file order their seq must run
    // from 1 to 90. A number taken twice or skipped would show that two appends read the same last
    // record or lost one.
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i]["seq"], Json(i + 1));
    EXPECT_TRUE(mc::verify_chain(records).ok);
}
