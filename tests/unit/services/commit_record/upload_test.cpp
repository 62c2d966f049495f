/*
 * Runs the commit record upload against a fake HTTP service and compares three things: the result
 * it returns, the request bodies that arrived, and the log as read back from disk. Tests append
 * lines to the log, may place archive files beside it, call the upload, then look for lines marked
 * synced and lines still pending. The fixture works in a plain temporary folder; the later tests
 * build a git repository through Clone, because what git tracks decides which lines may go out.
 * Service, log and environment outlive a single case, so table-driven tests must reset whatever
 * their counts depend on.
 */
#include "agent_env.hpp"
#include "fakeservice/fake_service.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/protocol/api/frame.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/unsent.hpp"
#include "korvid/services/commit_record/upload.hpp"
#include "korvid/utils/sidecar_lock.hpp"
#include "lock_holder.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <future>
#include <thread>

namespace rr = korvid::commit_record;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::CannedResponse;
using korvid::testkit::FakeService;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

// The 7 has to agree with the `project_id: 7` the fixture writes and with the default project of
// upload(); a mismatch would send the requests to a path with no canned answer.
constexpr std::string_view ROUTE = "/api/agent/projects/7/attestations";

// A full 40-digit lower-case id, as lines need to be addressable. The +1 avoids the all-zero id:
// sha(0) ends in 1, and sha(15) ends in 10.
std::string sha(int n) {
    return fmt::format("{:040x}", n + 1);
}

// The same n gives an equal line every time, so a test can rebuild the expected record instead of
// keeping the one it wrote. `synced` false is what makes the line pending.
Json line_of(int n) {
    Json e = Json::object();
    e["commit"] = sha(n);
    e["branch"] = "main";
    e["timestamp"] = "";
    e["agent"] = "claude-code";
    e["summary"] = fmt::format("change {}", n);
    e["synced"] = false;
    return e;
}

// A record of exactly `bytes` bytes in the line form: {"k": "xxx..."}.
Json sized(std::size_t bytes, std::string_view key = "k") {
    Json e = Json::object();
    // The 8 is the fixed text around key and value: two characters before the key, four between,
    // two after. sized(20) thus holds 11 x's behind a one-letter key. `bytes` must be at least 8
    // plus the key length, or the unsigned subtraction wraps round.
    e[std::string(key)] = std::string(bytes - 8 - key.size(), 'x');
    return e;
}

std::vector<std::size_t> sizes_of(const std::vector<std::vector<Json>>& batches) {
    std::vector<std::size_t> sizes;
    for (const auto& batch : batches)
        sizes.push_back(batch.size());
    return sizes;
}

// Outside every agent's environment, so that only what a test sets decides the session.
struct RecordUpload : ::testing::Test {
    TempDir repo{"korvid-rrupload"};
    TempDir home{"korvid-rrupload-home"};
    FakeService service;
    korvid::testkit::ScopedEnv env;
    // Both paths are derived from `repo`, so they must stay declared after it: members are
    // initialised in declaration order.
    std::filesystem::path log = paths::log_jsonl(repo.path());
    std::filesystem::path archive = paths::attestations_dir(repo.path());

    void SetUp() override {
        env.set("HOME", home.path().string());
        korvid::testkit::clear_agent_environment(env);
        // These would otherwise leak in from the shell or agent that runs the tests and change the
        // session header, so they are unset by name on top of the general clearing.
        for (const char* name :
             {"CLAUDE_CODE_SESSION_ID", "GEMINI_API_KEY", "GEMINI_TELEMETRY_OUTFILE",
              "AIDER_ANALYTICS_LOG", "KORVID_SESSION_ID", "AGENT_SESSION_ID"})
            env.unset(name);
        // Without a configuration the upload reports that everything is synced and sends nothing,
        // so each test starts with one.
        write_file(paths::config_yaml(repo.path()), "project_id: 7\n");
        // The default answer carries no `inserted` count, so `uploaded` falls back to the number
        // of lines sent.
        service.route("POST", ROUTE, {.status = 200, .body = R"({"ok": true})"});
    }

    // Appends commits first to first + count - 1 after whatever the log already holds:
    // write_lines(1, 6) adds commit 6 alone.
    void write_lines(int count, int first = 0) {
        for (int n = first; n < first + count; ++n)
            rr::detail::append_log_entry(log, line_of(n));
    }

    rr::UploadResult upload(std::string_view key = "key", std::string_view project = "7") {
        return rr::upload_attestations(key, service.base_url(), repo.path(), archive, project);
    }

    // Flattens the batches in the order they arrived, whatever the service answered to them.
    // Requests pile up until clear_requests(), so a test that loops over cases has to clear them
    // first.
    std::vector<Json> sent_records() {
        std::vector<Json> records;
        for (const auto& request : service.requests()) {
            const Json body = Json::parse(request.body);
            for (const Json& record : body["attestations"])
                records.push_back(record);
        }
        return records;
    }

    // Reads the log afresh from disk. The size of a read log counts pending lines, not all lines:
    // a log of 150 synced lines gives 0.
    std::size_t pending() { return rr::read_attestation_log(log).size(); }
};

} // namespace

TEST(RecordUploadBatches, CutByRecordsAndBytes) {
    using Opts = rr::detail::ChunkOptions;
    // A default ChunkOptions leaves both limits at their normal values; `expected` lists the
    // number of records in each batch, in order.
    struct Case {
        std::string name;
        std::vector<Json> entries;
        Opts options;
        std::vector<std::size_t> expected;
    };
    // The cases are built from the constant itself, so they still sit on the edge if the budget
    // changes, as long as it divides by 4.
    const std::size_t budget = rr::ATTESTATION_BATCH_BYTES;
    auto many = [](int n, std::size_t bytes = 20) { return std::vector<Json>(n, sized(bytes)); };
    auto concat = [](std::vector<std::vector<Json>> parts) {
        std::vector<Json> all;
        for (auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // Both limits are inclusive. Two quarters and a half fill the budget exactly and stay in one
    // batch; one byte more pushes the third record into a second. The sum covers the records
    // alone, without separators or the enclosing body, as 27 + 20 = 47 shows. A record too large
    // for the budget is still sent, in a batch of its own, and no entries give no batch rather
    // than an empty one.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}},
        {"250 small", many(250), {}, {100, 100, 50}},
        {"exactly 100", many(100), {}, {100}},
        {"101", many(101), {}, {100, 1}},
        {"exactly the byte budget", concat({many(2, budget / 4), {sized(budget / 2)}}), {}, {3}},
        {"one byte over", concat({many(2, budget / 4), {sized(budget / 2 + 1)}}), {}, {2, 1}},
        {"a huge record travels alone",
         concat({many(3), {sized(7'000'000)}, many(2)}),
         {},
         {3, 1, 2}},
        {"two of 4 MB", many(2, 4'000'000), {}, {1, 1}},
        {"one record per batch", many(3), Opts{.max_count = 1}, {1, 1, 1}},
        // "é" is six bytes as an escape, the emoji twelve: 9 + 6 + 12 + 20 = 47 bytes.
        {"non-ASCII counts its escapes",
         {Json{{"k", "\xc3\xa9\xf0\x9f\x98\x80"}}, sized(20)},
         Opts{.max_bytes = 47},
         {2}},
        {"non-ASCII one byte over",
         {Json{{"k", "\xc3\xa9\xf0\x9f\x98\x80"}}, sized(21)},
         Opts{.max_bytes = 47},
         {1, 1}},
    };
    for (const Case& c : cases) {
        const auto batches = rr::detail::chunk_attestations(c.entries, c.options);
        EXPECT_EQ(sizes_of(batches), c.expected) << c.name;
        // Sizes alone would miss a lost, repeated or reordered record, so the batches are joined
        // again and compared with the input.
        std::vector<Json> joined;
        for (const auto& batch : batches)
            joined.insert(joined.end(), batch.begin(), batch.end());
        EXPECT_EQ(joined, c.entries) << c.name;
    }
}

TEST_F(RecordUpload, GatesDecideBeforeAnythingIsRead) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string key, project;
        bool ok, already_synced;
        std::string error;
        std::int64_t skipped;
    };
    // Leaves one synced line and two pending ones whose commits, "unknown" and "abc", are not full
    // hashes. The synced line must not be counted, so a run that gets as far as the lines skips 2.
    auto unaddressable = [this] {
        write_lines(1);
        rr::detail::mark_synced(log, {line_of(0)});
        write_file(log, korvid::testkit::read_file(log) +
                            R"({"commit": "unknown", "synced": false})"
                            "\n" +
                            R"({"commit": "abc", "synced": false})"
                            "\n");
    };
    // The cases also pin the order of the gates. A missing project id is an error even with no
    // log, so it is checked before the log; a missing log is success even with no key, so it is
    // checked before the key. A missing key ends the run before lines are examined, hence 0
    // skipped there against 2 with a key.
    const std::vector<Case> cases = {
        {"no configuration",
         [&] {
             write_lines(1);
             std::filesystem::remove(paths::config_yaml(repo.path()));
         },
         "key", "7", true, true, "", 0},
        {"empty configuration",
         [&] {
             write_lines(1);
             write_file(paths::config_yaml(repo.path()), "");
         },
         "key", "7", true, true, "", 0},
        {"no project id, no log", [] {}, "key", "", false, false,
         "no project id to address the upload to", 0},
        {"project id zero", [&] { write_lines(1); }, "key", "0", false, false,
         "no project id to address the upload to", 0},
        {"no log, no key", [] {}, "", "7", true, true, "", 0},
        {"a log but no key", unaddressable, "", "7", false, false, "No API key configured", 0},
        {"only unaddressable lines pending", unaddressable, "key", "7", true, true, "", 2},
    };
    for (const Case& c : cases) {
        // Drops the previous case's log. The configuration is written back before prepare() runs,
        // because some cases work by removing or emptying it.
        std::filesystem::remove_all(repo / ".korvid");
        write_file(paths::config_yaml(repo.path()), "project_id: 7\n");
        c.prepare();
        const auto result = upload(c.key, c.project);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        EXPECT_EQ(result.already_synced, c.already_synced) << c.name;
        EXPECT_EQ(result.error.value_or(""), c.error) << c.name;
        EXPECT_EQ(result.skipped_invalid, c.skipped) << c.name;
        EXPECT_EQ(result.uploaded, 0) << c.name;
    }
    // One check covers all the cases, since the requests are not cleared between them.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(RecordUpload, SendsBatchesWithOneSessionHeaderAndMarksThemSynced) {
    env.set("AGENT_SESSION_ID", "env-session-1");
    // With at most 100 records per batch, 150 lines make two requests of 100 and 50, enough to
    // show that both carry the same headers.
    write_lines(150);
    const auto result = upload();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.uploaded, 150);
    EXPECT_FALSE(result.already_synced);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::size_t> batch_sizes;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, ROUTE);
        EXPECT_EQ(request.header("X-Agent-Session-Id"), "env-session-1");
        EXPECT_EQ(request.header("x-api-key"), "key");
        const Json body = Json::parse(request.body);
        // `attestations` is the only member of the body; session and key travel in headers.
        ASSERT_EQ(body.size(), 1u);
        batch_sizes.push_back(body["attestations"].size());
    }
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{100, 50}));
    const auto records = sent_records();
    for (int n = 0; n < 150; ++n)
        EXPECT_EQ(records[n], line_of(n)) << n; // no archive: the line as it stands

    const auto after = rr::read_attestation_log(log);
    // Nothing is pending, yet the lines are still in the log: marking rewrites them as synced and
    // does not remove them.
    EXPECT_EQ(after.size(), 0u);
    EXPECT_EQ(after.uploaded(), 150);
    // Python's json reads the marked log: every line synced.
    EXPECT_EQ(korvid::testkit::must_run(
                  {"python3", "-c",
                   "import json,sys\n"
                   "ls = [json.loads(l) for l in open(sys.argv[1]).read().split('\\n') if l]\n"
                   "print(len(ls), all(l['synced'] is True for l in ls), list(ls[0])[-1])",
                   log.string()}),
              "150 True synced\n");

    // Nothing left: the next run sends nothing.
    EXPECT_TRUE(upload().already_synced);
    // Still the two requests of the first run.
    EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(RecordUpload, CountsWhatTheServiceSaysItInserted) {
    struct Case {
        std::string body;
        std::int64_t uploaded;
        // Five lines fit in one batch. The overflow case asks for 150, because it takes two
        // answers to push the sum past the range.
        int lines = 5;
    };
    // A count no 64-bit integer holds says nothing: the five lines sent stand for it. Counts
    // of two batches that sum past the range stay at the largest count.
    const std::vector<Case> cases = {{R"({"inserted": 3})", 3},
                                     {R"({"inserted": 2.9})", 2},
                                     {R"({"other": 1})", 5},
                                     {R"({"inserted": 2e111})", 5},
                                     {R"({"inserted": 18446744073709551615})", 5},
                                     {R"({"inserted": 9223372036854775807})", INT64_MAX, 150}};
    for (const Case& c : cases) {
        // A fresh log per case, so the count comes from this case's lines alone.
        std::filesystem::remove(log);
        service.route("POST", ROUTE, {.status = 200, .body = c.body});
        write_lines(c.lines);
        const auto result = upload();
        EXPECT_TRUE(result.ok) << c.body;
        EXPECT_EQ(result.uploaded, c.uploaded) << c.body;
        // The reported count does not decide what is marked. When the service says 3 of 5 were
        // inserted, all five lines of the accepted batch are synced.
        EXPECT_EQ(pending(), 0u) << c.body;
    }
}

TEST_F(RecordUpload, AFailedBatchStopsTheRunAndLeavesItsLinesPending) {
    struct Case {
        std::string name;
        CannedResponse response;
        // Where this is empty the prefix check below holds for any text, so those cases only
        // require some message to be there.
        std::string error_start;
    };
    // The last case shows that a 200 status is not enough: the body must parse as JSON before the
    // batch counts as delivered.
    const std::vector<Case> cases = {
        {"refused", {.status = 403, .body = R"({"message": "no access"})"}, ""},
        {"not found", {.status = 404, .body = "{}"}, ""},
        {"server error", {.status = 500, .body = "oops"}, ""},
        {"accepted but not JSON",
         {.status = 200, .body = "<html>"},
         "Invalid JSON response uploading attestations: "},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(log);
        service.route("POST", ROUTE, c.response);
        write_lines(3);
        const auto result = upload();
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.uploaded, 0) << c.name;
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_FALSE(result.error->empty()) << c.name;
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // check.
        EXPECT_EQ(result.error->rfind(c.error_start, 0), 0u) << c.name << ": " << *result.error;
        EXPECT_EQ(pending(), 3u) << c.name;
    }
}

TEST_F(RecordUpload, BatchesAcceptedBeforeARefusalStaySynced) {
    // 250 lines make batches of 100, 100 and 50. The third answer would succeed, so a run that
    // wrongly went on after the refusal would show up in the request count.
    service.route_sequence("POST", ROUTE,
                           {{.status = 200, .body = R"({"inserted": 100})"},
                            {.status = 500, .body = R"({"message": "down"})"},
                            {.status = 200, .body = "{}"}});
    write_lines(250);
    const auto result = upload();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.uploaded, 100);
    EXPECT_EQ(service.request_count(), 2u);
    const auto after = rr::read_attestation_log(log);
    EXPECT_EQ(after.uploaded(), 100);
    ASSERT_EQ(after.size(), 150u);
    // The second batch begins at commit 100, so that is the first line a later run has to send.
    EXPECT_EQ(after.pending().front()["commit"], sha(100));
}

TEST_F(RecordUpload, ASlowServiceUnderABudgetIsANetworkFailure) {
    // The delay is far longer than the budget below, so the call ends by running out of time, not
    // by an answer.
    service.route("POST", ROUTE, {.delay = std::chrono::milliseconds(5000)});
    write_lines(2);
    rr::UploadResult result;
    {
        // The budget is not passed to upload(); it applies to calls made while the object lives.
        // That is why `result` is declared outside the block.
        korvid::api::NetworkBudget budget(0.3);
        result = upload();
    }
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->rfind("Network error uploading attestations: ", 0), 0u)
        << *result.error;
    EXPECT_EQ(pending(), 2u);
}

TEST_F(RecordUpload, JoinsTheArchivedRecordAndLedgerSegment) {
    // File names in the archive are the full commit id plus a suffix: `.yaml` for the record,
    // `.ledger.jsonl` for the ledger segment.
    auto put = [&](int n, std::string_view suffix, std::string_view content) {
        write_file(archive / (sha(n) + std::string(suffix)), content);
    };
    // 0: two documents, the first sent, its time stamp written with a blank.
    put(0, ".yaml",
        "summary: first\nwhen: 2024-05-01T00:00:00Z\nday: 2024-05-02\n"
        "nested:\n  list: [1, two]\n---\nsummary: second\n");
    // 1: not YAML: left out, counted, still pending.
    put(1, ".yaml", "summary: [unclosed\n");
    // 2: empty archive: an empty mapping.
    put(2, ".yaml", "");
    // 3: no archive; a segment with a blank line between two records.
    put(3, ".ledger.jsonl", "{\"seq\": 1}\n\n  \n{\"seq\": 2}\n");
    // 4: a segment with a line that is not JSON: no ledger at all.
    put(4, ".ledger.jsonl", "{\"seq\": 1}\nbroken\n");
    // 5: the line carries its own members; the files beside it are not read.
    put(5, ".yaml", "summary: [unclosed\n");
    put(5, ".ledger.jsonl", "{\"seq\": 9}\n");
    // 6: an archive that is not UTF-8: left out like a corrupt one.
    put(6, ".yaml", "summary: \xff\n");
    // The log ends up in commit order 0 to 6, with commit 5 written by hand between the two calls
    // because it needs members of its own.
    write_lines(5);
    Json own = line_of(5);
    own["raw_attestation"] = "text";
    own["ledger"] = Json::array({"mine"});
    rr::detail::append_log_entry(log, own);
    write_lines(1, 6);

    const auto result = upload();
    EXPECT_TRUE(result.ok);
    // Commits 1 and 6 are skipped for their unreadable archives. Commit 4 is not: a broken ledger
    // segment costs the record its `ledger` member, but it still goes out.
    EXPECT_EQ(result.skipped_invalid, 2);
    EXPECT_EQ(result.uploaded, 5);
    const auto records = sent_records();
    // Commits 0, 2, 3, 4 and 5 were sent, so from index 1 on, the index is one less than the
    // commit number. The assertion guards the indexing that follows.
    ASSERT_EQ(records.size(), 5u);
    // Dates and times arrive as text: the time gains a blank and an explicit offset, while the
    // plain date stays as written.
    EXPECT_EQ(records[0]["attestation"],
              Json::parse(R"({"summary": "first", "when": "2024-05-01 00:00:00+00:00",
                              "day": "2024-05-02", "nested": {"list": [1, "two"]}})"));
    EXPECT_FALSE(records[0].contains("ledger"));
    EXPECT_EQ(records[1]["commit"], sha(2));
    EXPECT_EQ(records[1]["attestation"], Json::object());
    EXPECT_EQ(records[2]["commit"], sha(3));
    EXPECT_FALSE(records[2].contains("attestation"));
    EXPECT_EQ(records[2]["ledger"], Json::parse(R"([{"seq": 1}, {"seq": 2}])"));
    EXPECT_EQ(records[3]["commit"], sha(4));
    EXPECT_FALSE(records[3].contains("ledger"));
    // Sent exactly as written. Had the corrupt archive beside it been read, the line would have
    // been skipped like commit 1.
    EXPECT_EQ(records[4], own);

    const auto after = rr::read_attestation_log(log);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.pending()[0]["commit"], sha(1));
    EXPECT_EQ(after.pending()[1]["commit"], sha(6));
}

TEST_F(RecordUpload, ArchiveWithAnEmptyDocumentOrNoneAtAll) {
    // An empty document is a null record; a file of comments holds no document at all.
    write_file(archive / (sha(0) + ".yaml"), "---\n");
    write_file(archive / (sha(1) + ".yaml"), "# nothing here\n");
    write_lines(2);
    const auto result = upload();
    EXPECT_TRUE(result.ok);
    const auto records = sent_records();
    ASSERT_EQ(records.size(), 2u);
    // Presence is checked apart from the value, because a member that is there and null means
    // something else than a missing one.
    ASSERT_TRUE(records[0].contains("attestation"));
    EXPECT_TRUE(records[0]["attestation"].is_null());
    EXPECT_EQ(records[1]["attestation"], Json::object());
}

TEST_F(RecordUpload, LinksInTheArchiveAreNeverFollowed) {
    // A private file outside the repository, and links to it where the archive and the
    // segment of two pending commits belong: its content must not reach the service.
    TempDir outside{"korvid-rrupload-outside"};
    // The same marker word stands in both files, so a single search of the request bodies covers
    // both links.
    write_file(outside / "private.yaml", "secret: hunter2\n");
    write_file(outside / "private.jsonl", "{\"secret\": \"hunter2\"}\n");
    // Creating a link does not create its parent folders, and nothing has written to the archive
    // yet.
    std::filesystem::create_directories(archive);
    std::filesystem::create_symlink(outside / "private.yaml", archive / (sha(0) + ".yaml"));
    std::filesystem::create_symlink(outside / "private.jsonl",
                                    archive / (sha(1) + ".ledger.jsonl"));
    write_lines(2);
    const auto result = upload();
    EXPECT_TRUE(result.ok);
    // The two links are treated differently. A linked archive holds its commit back; a linked
    // segment is left out, and its commit goes up as the bare line.
    EXPECT_EQ(result.skipped_invalid, 1);
    for (const auto& request : service.requests())
        EXPECT_EQ(request.body.find("hunter2"), std::string::npos) << request.body;
    const auto records = sent_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], line_of(1));
    // The commit whose archive is a link stays pending, as one whose archive is unreadable.
    const auto after = rr::read_attestation_log(log);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.pending()[0]["commit"], sha(0));
}

TEST_F(RecordUpload, SessionHeaderComesFromTheRunningAgentElseTheVariable) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> vars;
        // No value means the request must carry no such header at all, which differs from an empty
        // one.
        std::optional<std::string> header;
    };
    // Each source is checked by itself: an agent id that does not qualify gives way to the
    // variable, and if that does not qualify either, no header is sent. The longest accepted id
    // has 256 characters; 257 is refused.
    const std::vector<Case> cases = {
        {"nothing known", {}, std::nullopt},
        {"the variable", {{"AGENT_SESSION_ID", "env-1"}}, "env-1"},
        {"the running agent wins",
         {{"AGENT_SESSION_ID", "env-1"}, {"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "cc-9"}},
         "cc-9"},
        {"a variable with a line break is not sent",
         {{"AGENT_SESSION_ID", "env-1\r\nX-Evil: 1"}},
         std::nullopt},
        {"a variable with a path separator is not sent",
         {{"AGENT_SESSION_ID", "../etc"}},
         std::nullopt},
        {"an agent id with a line break falls back to nothing",
         {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "cc\n9"}},
         std::nullopt},
        {"an agent id that is no id gives way to the variable",
         {{"AGENT_SESSION_ID", "env-1"}, {"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "cc/9"}},
         "env-1"},
        {"too long", {{"AGENT_SESSION_ID", std::string(257, 'a')}}, std::nullopt},
        {"as long as allowed",
         {{"AGENT_SESSION_ID", std::string(256, 'a')}},
         std::string(256, 'a')},
    };
    // Each case appends a new commit, because the line of the case before is already synced and
    // would give the upload nothing to send.
    int n = 0;
    for (const Case& c : cases) {
        // Declared inside the loop so that one case's variables do not reach the next.
        korvid::testkit::ScopedEnv vars;
        for (const auto& [name, value] : c.vars)
            vars.set(name, value);
        service.clear_requests();
        write_lines(1, n++);
        const auto result = upload();
        ASSERT_TRUE(result.ok) << c.name;
        // Exactly one request has to be there before last_request() is asked for.
        ASSERT_EQ(service.request_count(), 1u) << c.name;
        EXPECT_EQ(service.last_request().header("X-Agent-Session-Id"), c.header) << c.name;
    }
}

TEST_F(RecordUpload, ALineUpgradedWhileItsBatchIsInFlightStaysPending) {
    // The delayed answer opens the window in which the log can change between sending the batch
    // and marking it.
    service.route("POST", ROUTE, {.body = "{}", .delay = std::chrono::milliseconds(1500)});
    write_lines(3);
    auto running = std::async(std::launch::async, [&] { return upload(); });
    while (service.request_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Json upgraded = line_of(1);
    upgraded["summary"] = "upgraded with its attestation";
    ASSERT_TRUE(rr::detail::replace_log_entry(log, upgraded));
    // Waits for the upload to finish marking; reading the log before this would race with it.
    const auto result = running.get();
    EXPECT_TRUE(result.ok);
    const auto after = rr::read_attestation_log(log);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.pending()[0], upgraded);
    EXPECT_EQ(after.uploaded(), 2);
}

TEST_F(RecordUpload, MarkingWithoutTheLockStopsTheUploadAsAFailedBatch) {
    write_lines(3);
    // Held until the end of the test, so the upload cannot get the lock when it wants to mark the
    // batch.
    korvid::testkit::LockHolder holder(korvid::sidecar_lock::lock_path(log));
    const auto result = upload();
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("lock"), std::string::npos) << *result.error;
    // The batch did go out: sending needs no lock, marking does. As the lines stay pending, a
    // later run sends them again, so delivery can happen more than once.
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(pending(), 3u);
}

// ---- records that came with the repository ---------------------------------------------------

namespace {

// A repository as a clone brings it: what another checkout committed with `git add -f`,
// then what this checkout wrote since. Each holds its own capture of the warnings.
struct Clone {
    // Has to come before the two paths below, which are built from its root.
    korvid::testkit::GitRepo git;
    korvid::testkit::LogCapture records;
    std::filesystem::path log = paths::log_jsonl(git.root());
    std::filesystem::path archive = paths::attestations_dir(git.root());

    Clone() {
        write_file(paths::config_yaml(git.root()), "project_id: 7\n");
        // Keeps `.korvid/` out of commit_all(), so log and archive are untracked until a test
        // commits them by force.
        git.write(".gitignore", ".korvid/\n");
        (void)git.commit_all("first");
    }
    // Lines another checkout wrote: the log alone holds them.
    void append(int count, int first = 0) const {
        for (int n = first; n < first + count; ++n)
            rr::detail::append_log_entry(log, line_of(n));
    }
    // Lines this checkout writes, with the copy its writer keeps of each.
    void write_own(int count, int first) const {
        for (int n = first; n < first + count; ++n) {
            // The steps follow the writer's order: make the copy, append the line the copy
            // returns, then report it as written. This copy is what sets these lines apart from
            // those of append(), which leaves none.
            rr::detail::RecordCopy copy(git.root(), archive, line_of(n), /*keep=*/true);
            rr::detail::append_log_entry(log, copy.line());
            copy.line_written();
        }
    }
    void commit_forced(const std::vector<std::filesystem::path>& files) const {
        // `-f` is needed because `.gitignore` covers these paths; a plain add would refuse them.
        for (const auto& file : files)
            git.git({"add", "-f", std::filesystem::relative(file, git.root()).string()});
        git.git({"commit", "-q", "-m", "records of another checkout"});
    }
    // Keeps just the messages about lines held back, so unrelated log output cannot break a
    // comparison.
    std::vector<std::string> warnings() const {
        std::vector<std::string> found;
        for (const auto& message : records.messages())
            if (message.starts_with("Not uploading"))
                found.push_back(message);
        return found;
    }
    // In log order, which lets tests compare with a plain list.
    std::vector<std::string> pending_commits() const {
        std::vector<std::string> commits;
        const auto read = rr::read_attestation_log(log);
        for (const auto& line : read.pending())
            commits.push_back(line["commit"].get<std::string>());
        return commits;
    }
};

} // namespace

// The tracked log's lines (whatever became of them here since) and the lines of commits
// whose archive files are tracked stay back; the lines this checkout appended go up.
TEST_F(RecordUpload, FromACloneOnlyTheLinesThisCheckoutWroteGoUp) {
    // Four commits end up in the log. 0 and 1 came with the tracked log, 2 was written here but
    // its archive file is tracked, and 3 belongs wholly to this checkout, so it alone is sent.
    Clone clone;
    clone.append(2); // 0 pending, 1 delivered, both committed
    Json delivered = line_of(1);
    delivered["synced"] = true;
    ASSERT_TRUE(rr::detail::replace_log_entry(clone.log, delivered));
    write_file(clone.archive / (sha(2) + ".yaml"), "summary: theirs\n");
    clone.commit_forced({clone.log, clone.archive / (sha(2) + ".yaml")});

    // Here: the committed line rewritten, a line for the tracked archive file, one of its own.
    Json rewritten = line_of(0);
    // The line now differs from the one git holds, yet it must still be held back: a changed text
    // does not make it this checkout's line.
    rewritten["summary"] = "rewritten here";
    ASSERT_TRUE(rr::detail::replace_log_entry(clone.log, rewritten));
    clone.write_own(2, 2);

    // Called directly because the fixture's upload() is tied to its own folder, not to the clone.
    const auto result =
        rr::upload_attestations("key", service.base_url(), clone.git.root(), clone.archive, "7");
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.uploaded, 1);
    const auto sent = sent_records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], line_of(3));
    // One warning covers both reasons. The count is 2, commits 0 and 2; commit 1 was already
    // synced and is not counted.
    EXPECT_EQ(clone.warnings(),
              std::vector<std::string>{"Not uploading 2 commit record(s) that came with the "
                                       "repository: git tracks .korvid/.platform/log.jsonl and "
                                       "files in .korvid/.platform/attestations"});
    // Lines held back are not marked synced, so the log never claims a delivery that did not
    // happen.
    EXPECT_EQ(clone.pending_commits(), (std::vector<std::string>{sha(0), sha(2)}));
}

TEST_F(RecordUpload, FromAClonePerTrackedFile) {
    // The clone brings the line of commit 0 when its log is tracked, and the ledger segment of
    // commit 1 when that is tracked; this checkout appends the lines it lacks.
    struct Case {
        std::string name;
        bool log;
        bool segment;
        std::vector<std::string> sent;
        std::vector<std::string> warned;
    };
    const Case cases[] = {
        {"nothing tracked", false, false, {sha(0), sha(1)}, {}},
        {"a ledger segment",
         false,
         true,
         {sha(0)},
         {"Not uploading 1 commit record(s) that came with the repository: git tracks files in "
          ".korvid/.platform/attestations"}},
        {"the log",
         true,
         false,
         {sha(1)},
         {"Not uploading 1 commit record(s) that came with the repository: git tracks "
          ".korvid/.platform/log.jsonl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service is shared by all cases, while each gets its own Clone and with it a fresh
        // capture of warnings.
        service.clear_requests();
        Clone clone;
        const auto segment = clone.archive / (sha(1) + ".ledger.jsonl");
        // The segment exists in every case, so the cases differ in what git tracks and not in what
        // is on disk.
        write_file(segment, "{\"seq\": 1}\n");
        std::vector<std::filesystem::path> brought;
        if (c.log) {
            clone.append(1);
            brought.push_back(clone.log);
        }
        if (c.segment)
            brought.push_back(segment);
        // With nothing to add, the commit would fail, so the first case skips it.
        if (!brought.empty())
            clone.commit_forced(brought);
        clone.write_own(c.log ? 1 : 2, c.log ? 1 : 0);

        const auto result = rr::upload_attestations("key", service.base_url(), clone.git.root(),
                                                    clone.archive, "7");
        EXPECT_TRUE(result.ok) << result.error.value_or("");
        std::vector<std::string> sent;
        for (const auto& record : sent_records())
            sent.push_back(record["commit"].get<std::string>());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(clone.warnings(), c.warned);
    }
}

// When git cannot say what it tracks, nothing goes out: the lines wait for a later upload.
TEST_F(RecordUpload, FromARepositoryGitCannotReadNothingGoesUp) {
    // A `.git` file that points to a missing folder is a broken repository, not the absence of
    // one. In the plain folder of the other tests the upload goes ahead; here it must stop.
    write_file(repo.path() / ".git", "gitdir: " + (repo.path() / "nowhere").string() + "\n");
    write_lines(2);
    const auto result = upload();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "git could not tell which commit records came with the repository");
    EXPECT_EQ(service.request_count(), 0u);
    // The failure leaves the lines untouched, so they can go up once git answers again.
    EXPECT_EQ(pending(), 2u);
}

// A clone can bring its log through a link: one that is the log itself (appends never go
// through it, so none of its lines is this checkout's), or a `.korvid` that leads to a folder
// of the repository, where git tracks the log.
TEST_F(RecordUpload, FromACloneALinkedLogSendsNoneOfItsLines) {
    struct Case {
        std::string name;
        bool korvid_linked; // else the log itself is the link
        std::string warned;
    };
    const Case cases[] = {
        {"the log", false,
         "Not uploading 1 commit record(s) of .korvid/.platform/log.jsonl: it is a link, and "
         "korvid writes no line through one"},
        {".korvid", true,
         "Not uploading 1 commit record(s) that came with the repository: git tracks "
         "kept/.platform/log.jsonl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        Clone clone;
        const auto root = clone.git.root();
        clone.append(1);
        if (c.korvid_linked) {
            // The target "kept" is relative to the folder of the link, here the root. git then
            // tracks the log under `kept/`, and that is the path the warning names.
            std::filesystem::rename(root / ".korvid", root / "kept");
            std::filesystem::create_symlink("kept", root / ".korvid");
            clone.git.git({"add", "-f", ".korvid", "kept"});
        } else {
            std::filesystem::rename(clone.log, root / "records.jsonl");
            // The target is resolved from `.korvid/.platform`, so two steps up lead to the root,
            // where the log was moved.
            std::filesystem::create_symlink("../../records.jsonl", clone.log);
            clone.git.git({"add", "-f", "records.jsonl", ".korvid/.platform/log.jsonl"});
        }
        clone.git.git({"commit", "-q", "-m", "records of another checkout"});

        const auto result =
            rr::upload_attestations("key", service.base_url(), root, clone.archive, "7");
        // Holding every line back is not a failure: the run is ok although nothing was sent.
        EXPECT_TRUE(result.ok) << result.error.value_or("");
        EXPECT_EQ(service.request_count(), 0u);
        EXPECT_EQ(clone.warnings(), std::vector<std::string>{c.warned});
        // Reading the log does follow the link, so the line is still seen as pending; it is the
        // upload that declines to send it.
        EXPECT_EQ(clone.pending_commits(), std::vector<std::string>{sha(0)});
    }
}

// git's copy of a log longer than any answer git is usually asked for is read whole: the line
// it holds stays back, the one this checkout appended goes up.
TEST_F(RecordUpload, FromACloneALongTrackedLogStillTellsWhichLinesAreOurs) {
    Clone clone;
    Json bulky = line_of(0);
    // 65 MiB is 68,157,440 bytes in a single line. The upload needs the whole of it to recognise
    // commit 0 as one that came with the repository.
    bulky["summary"] = std::string(std::size_t{65} * 1024 * 1024, 'x');
    rr::detail::append_log_entry(clone.log, bulky);
    clone.commit_forced({clone.log});
    clone.write_own(1, 1);

    const auto result =
        rr::upload_attestations("key", service.base_url(), clone.git.root(), clone.archive, "7");
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    std::vector<std::string> sent;
    for (const auto& record : sent_records())
        sent.push_back(record["commit"].get<std::string>());
    // Commit 0 missing here shows the long copy was read to its end, and commit 1 present shows
    // that its size did not stop the run.
    EXPECT_EQ(sent, std::vector<std::string>{sha(1)});
}
