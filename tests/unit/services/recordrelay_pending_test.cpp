/*
 * Checks how a pending attestation file is handled when it is missing or holds no usable mapping,
 * and how enrich_attestation completes a record. Enrichment changes the Json record in place: it
 * fills in rules, developer, agent, session id and telemetry, and keeps a developer, session id or
 * telemetry that is already there. The Codex tests steer it through environment variables and a
 * recorded session store, and are skipped when that store is absent.
 */
#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/stagedhash.hpp"
#include "korvid/services/milestonechain.hpp"
#include "korvid/services/recordrelay.hpp"
#include "korvid/support/fs.hpp"

#include "recordrelay_pending_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace korvid::pending_test {
namespace {

using recordrelay::process_pending_attestation;
namespace detail = recordrelay::detail;

class PendingTest : public RepoTest {
  protected:
    [[nodiscard]] stdfs::path pending() const { return paths::commit_attestation(root()); }
    void write_pending(std::string_view body) const { testkit::write_file(pending(), body); }
    // Does not follow links, so a dangling link still counts as present.
    [[nodiscard]] bool exists(const stdfs::path& path) const {
        std::error_code ec;
        return stdfs::exists(stdfs::symlink_status(path, ec));
    }
};

// As the attestation command writes it: between two delimiter lines.
[[maybe_unused]] std::string attestation(std::string_view hash, std::string_view summary,
                                         std::string_view extra = "") {
    // The summary is inserted unquoted and must be valid as a plain YAML value. Extra text has to
    // end in a newline, or the closing delimiter would not stand on its own line.
    return "---\nstaged_diff_hash: '" + std::string(hash) + "'\ntimestamp: '2025-01-31T09:05:07Z'" +
           "\nagent_model: m1\nsummary: " + std::string(summary) + "\n" + std::string(extra) +
           "---\n";
}

// ---- the legacy log -------------------------------------------------------------------------

TEST_F(PendingTest, WithoutAPendingFileNothingHappensToTheLegacyLog) {
    // An old log on its own sets nothing in motion: it stays where it is and no new log appears. A
    // missing pending file is reported as not found, without an error.
    repo_.write(".korvidlog", "{\"commit\": \"x\"}\n");
    const auto result = process_pending_attestation(root());
    EXPECT_FALSE(result.found);
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(exists(root() / ".korvidlog"));
    EXPECT_FALSE(exists(log_path()));
}

// ---- pending files that hold no attestation --------------------------------------------------

TEST_F(PendingTest, PendingFileWithoutAMappingIsKeptAndNamedInTheError) {
    // Covers bare delimiters, an empty file, broken YAML, a list, two scalars and an empty
    // mapping. The last one is a mapping but carries nothing, so it is refused like the rest.
    for (const std::string& body :
         std::vector<std::string>{"---\n---\n", "", "summary: [unclosed\n", "- a\n- b\n",
                                  "just text\n", "42\n", "{}\n"}) {
        write_pending(body);
        const auto result = process_pending_attestation(root(), first_);
        // Found and error are set together here, which tells a bad pending file from a missing
        // one.
        EXPECT_TRUE(result.found) << body;
        EXPECT_EQ(result.error, detail::invalid_pending_error(root())) << body;
        EXPECT_NE(result.error->find(pending().string()), std::string::npos);
        // The file must survive byte for byte, since nothing was archived or logged that could
        // replace it.
        EXPECT_EQ(testkit::read_file(pending()), body);
        EXPECT_FALSE(exists(archive_of(first_))) << body;
        EXPECT_FALSE(exists(log_path())) << body;
    }
}

TEST_F(PendingTest, ParsedAttestationText) {
    // Delimiter lines are dropped and values keep their YAML types, so n is the number 1. Broken
    // and empty text both give an empty object. A list comes back as a list, so callers must check
    // for a mapping themselves.
    EXPECT_EQ(detail::parse_attestation_yaml("---\nsummary: s\nn: 1\n---\n"),
              Json::parse(R"({"summary":"s","n":1})"));
    EXPECT_EQ(detail::parse_attestation_yaml("key: [broken"), Json::object());
    EXPECT_EQ(detail::parse_attestation_yaml("---\n---\n"), Json::object());
    EXPECT_EQ(detail::parse_attestation_yaml("- a\n"), Json::parse(R"(["a"])"));
}

// ---- enrichment ------------------------------------------------------------------------------

class EnrichTest : public RepoTest {
  protected:
    // Without a status the configuration file is left as it stands, so in a loop over one root the
    // status of the case before still applies.
    void write_rules_cache(std::string_view rules, std::optional<int> status) const {
        testkit::write_file(paths::rules_yaml(root()), rules);
        if (status)
            testkit::write_file(
                paths::config_yaml(root()),
                "cache:\n  fetch_status:\n    korvidrules: " + std::to_string(*status) + "\n");
    }
};

TEST_F(EnrichTest, WithoutAnAgentOnlyRulesAndDeveloperAreFilled) {
    LogCapture logs;
    // The rules value is a list, not a mapping, so it is replaced by one; its available is null
    // because no rules were ever cached. The agent name stays as written, and neither provider nor
    // telemetry is added.
    Json record = Json::parse(R"({"agent":"Claude","rules":["a"],"agent_session_id":"s1"})");
    detail::enrich_attestation(record, root());
    EXPECT_EQ(record, Json::parse(R"({"agent":"Claude","rules":{"available":null},
        "agent_session_id":"s1","developer":{"git_author_name":"Test Author",
        "git_author_email":"author@example.com"}})"));
    EXPECT_TRUE(logs.starting_with("warning").empty());
}

// A count of zero must not stand for "never synced" or "the last fetch failed".
TEST_F(EnrichTest, RulesAvailableIsTheCountOnlyWhenTheCacheIsTrustworthy) {
    struct Case {
        std::string rules;
        std::optional<int> status;
        Json available;
    };
    // Two principles and one check make 3, and an empty rules file is a true zero. A 500 gives
    // null although the file holds a principle, and so does broken YAML despite its 200.
    const Case cases[] = {
        {"principles:\n  p1: a\n  p2: b\nchecks:\n  c1: c\n", 200, 3},
        {"", std::nullopt, 0},
        {"principles:\n  p1: a\n", 500, nullptr},
        {"principles: [unclosed\n", 200, nullptr},
    };
    for (const auto& c : cases) {
        write_rules_cache(c.rules, c.status);
        // A rules mapping keeps its own keys and gains available. A developer already present is
        // kept even though it is a string here.
        Json record = Json::parse(R"({"rules":{"checked":true},"developer":"kept"})");
        detail::enrich_attestation(record, root());
        EXPECT_EQ(record["rules"], (Json{{"checked", true}, {"available", c.available}}))
            << c.rules;
        EXPECT_EQ(record["developer"], "kept");
    }
}

// The length limit lies between 256 and 257 characters. Letters outside ASCII are accepted, but
// separators, control characters and bytes that are not UTF-8 are refused; \xc2\x85 is valid UTF-8
// for the control character U+0085. The id with a NUL needs its explicit length of 3, or it would
// end after the "a" and be valid.
TEST(SessionIds, OnlyShortPrintableIdsWithoutSeparatorsCount) {
    for (const std::string& id :
         std::vector<std::string>{"s", "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a", "ses_x.y",
                                  std::string(256, 'a'), "séance"})
        EXPECT_TRUE(recordrelay::is_valid_session_id(id)) << id;
    for (const std::string& id :
         std::vector<std::string>{"", "../x", "a/b", "a\\b", "a\nb", "a\tb", std::string("a\0b", 3),
                                  std::string(257, 'a'), "a\x7f", "\xc2\x85", "\xff"})
        EXPECT_FALSE(recordrelay::is_valid_session_id(id)) << id;
}

// Codex CLI's own rollouts: the running agent, its session and its telemetry.
class CodexEnrichTest : public EnrichTest {
  protected:
    void SetUp() override {
        // The base fixture comes first, since the home directory and environment used below belong
        // to it. A skip raised in SetUp also keeps the test body from running.
        EnrichTest::SetUp();
        const auto stores = testkit::real_agent_stores();
        if (!stores || !stdfs::is_directory(*stores / "codex" / ".codex"))
            GTEST_SKIP() << "../shared/fixtures/agents/codex is absent";
        // Detected as the running agent; its store read where it lies.
        testkit::write_file(home() / ".codex" / "config.toml", "");
        env_.set("CODEX_HOME", (*stores / "codex" / ".codex").string());
        env_.set("CODEX_CLI_SESSION", "1");
        env_.set("CODEX_THREAD_ID", CALLS);
    }
    // Two sessions in the recorded store. Their models differ, gpt-5.5 for CALLS and gpt-6.2-sol
    // for CODE, so the model in the telemetry shows which session was read.
    const std::string CALLS = "01a285a3-f046-7671-8cce-cf1ef167994d";
    const std::string CODE = "01a285a4-0cbd-7ba1-800b-ee606b18d142";
};

TEST_F(CodexEnrichTest, RunningAgentSessionAndTelemetryAreFilled) {
    LogCapture logs;
    Json record = Json::parse(R"({"summary":"s"})");
    detail::enrich_attestation(record, root());
    EXPECT_EQ(record["agent"], "codex-cli");
    EXPECT_EQ(record["agent_provider"], "openai");
    EXPECT_EQ(record["agent_session_id"], CALLS);
    const Json& telemetry = record["telemetry"];
    EXPECT_EQ(telemetry["model"], "gpt-5.5");
    EXPECT_EQ(telemetry["tokens"]["input"], 35404);
    // The trigger and the runtime close the mapping, in this order.
    ASSERT_GE(telemetry.size(), 2u);
    // Stepping back two entries needs the size check above. The order holds because Json keeps
    // insertion order; sorted keys would put agent_runtime before source.
    EXPECT_EQ(std::prev(telemetry.end(), 2).key(), "source");
    EXPECT_EQ(telemetry["source"], "adapter_direct");
    EXPECT_EQ(std::prev(telemetry.end()).key(), "agent_runtime");
    EXPECT_EQ(telemetry["agent_runtime"], "codex-cli");
    EXPECT_TRUE(logs.starting_with("warning").empty());
}

// A written id and a bound id each outrank the agent's own variable, which names CALLS in all
// three cases. No case sets a written and a bound id together.
TEST_F(CodexEnrichTest, WhichSessionsTelemetryIsLookedUp) {
    struct Case {
        std::string name;
        std::optional<std::string> bound; // KORVID_SESSION_ID
        Json record;
        std::string session;
        std::string model;
    };
    const Case cases[] = {
        // The harness's bound id outranks the agent's own variable.
        {"bound", CODE, Json::object(), CODE, "gpt-6.2-sol"},
        // What the agent wrote outranks the running session.
        {"written", std::nullopt, Json{{"agent_session_id", CODE}}, CODE, "gpt-6.2-sol"},
        {"agent env", std::nullopt, Json::object(), CALLS, "gpt-5.5"},
    };
    for (const auto& c : cases) {
        // The environment outlives one pass of the loop. If the id from the first case stayed set,
        // the last case would resolve to CODE instead of CALLS.
        if (c.bound)
            env_.set("KORVID_SESSION_ID", *c.bound);
        else
            env_.unset("KORVID_SESSION_ID");
        Json record = c.record;
        detail::enrich_attestation(record, root());
        EXPECT_EQ(record["agent_session_id"], c.session) << c.name;
        EXPECT_EQ(record["telemetry"]["model"], c.model) << c.name;
    }
}

// "Codex" becomes the registered name codex-cli, but no provider is added beside an agent the
// record named itself. Existing telemetry is kept whole, without source or agent_runtime, and the
// id "mine" is not replaced by the running session.
TEST_F(CodexEnrichTest, WrittenAgentIsNormalisedAndKeepsItsOwnProvider) {
    Json record = Json::parse(R"({"agent":"Codex","telemetry":{"model":"x"},
        "agent_session_id":"mine"})");
    detail::enrich_attestation(record, root());
    EXPECT_EQ(record["agent"], "codex-cli");
    EXPECT_FALSE(record.contains("agent_provider"));
    EXPECT_EQ(record["telemetry"], Json::parse(R"({"model":"x"})"));
    EXPECT_EQ(record["agent_session_id"], "mine");
}

TEST_F(CodexEnrichTest, UnknownSessionGivesNoTelemetryAndOneWarning) {
    LogCapture logs;
    // The written id is not in the store. There is no fallback to the running session CALLS, whose
    // telemetry would describe other work.
    Json record = Json{{"agent_session_id", "no-such-session"}};
    detail::enrich_attestation(record, root());
    EXPECT_FALSE(record.contains("telemetry"));
    EXPECT_EQ(logs.starting_with("warning"),
              std::vector<std::string>{"warning No telemetry source for codex-cli"});
}

TEST_F(CodexEnrichTest, TelemetryIsNeverAskedForAnIdThatIsNoSessionId) {
    const auto* codex = registry::get_adapter_by_name("codex-cli");
    ASSERT_NE(codex, nullptr);
    // The same id in its proper form does give telemetry, so the refusals below come from the
    // shape of the id and not from a missing session. The last argument comes back as source.
    EXPECT_TRUE(detail::adapter_telemetry(*codex, root(), CALLS, "backfill"));
    EXPECT_EQ((*detail::adapter_telemetry(*codex, root(), CALLS, "backfill"))["source"],
              "backfill");
    // A path-like id would otherwise be joined into the store's paths.
    for (const std::string& id : {"../" + CALLS, CALLS + "\n", "/" + CALLS})
        EXPECT_FALSE(detail::adapter_telemetry(*codex, root(), id, "harness")) << id;
}

} // namespace
} // namespace korvid::pending_test
