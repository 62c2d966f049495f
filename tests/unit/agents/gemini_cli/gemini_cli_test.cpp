/*
 * Drives the Gemini CLI adapter against a temporary home directory and, where the machine has
 * them, stores the agent really wrote. The path under test starts at a telemetry outfile, from
 * which the adapter takes the id of the last session named, and goes on to the chat files under
 * .gemini/tmp, where that id is looked up for its facts. Environment variables and HOME steer the
 * adapter, so each fixture sets them before asking anything. The tests go through the public
 * adapter for what callers see and call gm::detail directly for parsing and path rules. Refusals
 * are expected as an empty optional plus a log line or a reason string.
 */
#include "korvid/agents/gemini_cli/gemini_cli.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/support/errors.hpp"

#include "../store_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

namespace gm = korvid::gemini_cli;
namespace stdfs = std::filesystem;
using korvid::json::Json;
using korvid::platform_test::ScopedCwd;
using korvid::store_test::LogCapture;
using korvid::testkit::read_file;
using korvid::testkit::write_file;

// Both ids come from the recorded store, in the order its telemetry file first names them. The
// tests rely on kSecond being the later one, and the first eight characters of an id also appear
// in its chat file's name.
constexpr const char* kFirst = "584340f0-eceb-4f77-8087-6220397c640e";
constexpr const char* kSecond = "d4edbfc5-d1fe-4267-aa85-14e0b64593f0";

// Gives each test a home of its own and an adapter, with the Gemini variables cleared so that the
// developer's shell cannot decide the outcome. The outfile variable alone is enough to make
// detect() answer true.
class GeminiTest : public korvid::platform_test::PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        for (const char* name : {"GEMINI_API_KEY", "GEMINI_TELEMETRY_OUTFILE"})
            env_.unset(name);
        // The working directory is reported with links resolved. If the temporary home lay behind
        // a link, the paths find_settings() returns would be spelled differently from home_dir_
        // and the comparisons would fail.
        home_dir_ = stdfs::canonical(home());
    }

    // The real store Gemini CLI wrote, read where it lies; HOME points at it.
    std::optional<stdfs::path> use_real_store() {
        const auto stores = korvid::testkit::real_agent_stores();
        if (!stores || !stdfs::is_directory(*stores / "gemini"))
            return std::nullopt;
        // HOME has to be the store itself, because a telemetry file outside the home directory is
        // refused. home_dir_ still names the temporary home, so a test using this reads from the
        // returned path and writes nothing there; RealGeminiStore makes a copy for tests that
        // write.
        env_.set("HOME", (*stores / "gemini").string());
        return *stores / "gemini";
    }

    // Puts the file below home_dir_, where it passes the home directory check, and points the
    // variable at it. Calling it again replaces the content.
    stdfs::path outfile(std::string_view content) {
        const stdfs::path path = home_dir_ / ".gemini" / "telemetry.log";
        write_file(path, content);
        env_.set("GEMINI_TELEMETRY_OUTFILE", path.string());
        return path;
    }

    stdfs::path home_dir_;
    gm::GeminiCliAdapter adapter_;
};

// --- identity, detection, hook row, skills --------------------------------------------

TEST_F(GeminiTest, RegisteredWithItsIdentityAndOneSessionStartRow) {
    // The lookup uses the short name "gemini" while the adapter calls itself "gemini-cli", so the
    // registry must know both.
    const auto* found = korvid::registry::get_adapter_by_name("gemini");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name(), "gemini-cli");
    EXPECT_EQ(found->provider(), "google");
    // The dumped text is compared, which pins the order of the keys as well as their values.
    EXPECT_EQ(found->session_facts_capabilities().to_json().dump(),
              R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})");
    const auto rows = found->get_hook_configs();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].to_json().dump(),
              R"({"type":"gemini-hook","event":"SessionStart","matcher":"","command":)"
              R"("korvid rules context --phase session_start --event SessionStart --agent )"
              R"(gemini-cli","phase":"session_start"})");
    // An install from before rows carried their phase is still recognised by the command.
    EXPECT_TRUE(korvid::hook_rows::row_matches(Json(), Json(rows[0].command), "session_start"));
}

TEST_F(GeminiTest, DetectionByEnvironmentOrNearestSettings) {
    stdfs::create_directories(home_dir_ / "a" / "b");
    ScopedCwd cwd(home_dir_ / "a" / "b");
    EXPECT_FALSE(adapter_.detect());
    // An empty key counts as no key.
    env_.set("GEMINI_API_KEY", "");
    EXPECT_FALSE(adapter_.detect());
    env_.set("GEMINI_TELEMETRY_OUTFILE", home_dir_ / "missing.log");
    EXPECT_TRUE(adapter_.detect()); // the file need not exist
    env_.unset("GEMINI_TELEMETRY_OUTFILE");

    // The home directory's settings are found from below it; a directory of that name is not
    // a settings file.
    write_file(home_dir_ / ".gemini/settings.json", "{}");
    stdfs::create_directories(home_dir_ / "a/b/.gemini/settings.json");
    EXPECT_TRUE(adapter_.detect());
    EXPECT_EQ(gm::detail::find_settings(), home_dir_ / ".gemini/settings.json");
    write_file(home_dir_ / "a/.gemini/settings.json", "{}");
    // The nearest settings file wins: from a/b the search passes the directory named
    // settings.json, then meets the file in a before the one in home.
    EXPECT_EQ(gm::detail::find_settings(), home_dir_ / "a/.gemini/settings.json");
}

TEST_F(GeminiTest, RemovedWorkingDirectoryIsNoGemini) {
    stdfs::create_directories(home_dir_ / "gone");
    ScopedCwd cwd(home_dir_ / "gone");
    stdfs::remove(home_dir_ / "gone");
    // On Linux a process may sit in a directory that has been removed, and asking for its path
    // then fails. detect() has to turn that into a plain false, since an exception would fail this
    // check.
    EXPECT_FALSE(adapter_.detect());
}

// Builds one context entry of the kind write_skills() takes. The slug goes into both the type and
// the metadata, so a hostile path in it reaches whichever of the two is used for the directory
// name.
Json skill(const std::string& slug) {
    return Json{{"contextType", "skill:" + slug},
                {"content", "Body of " + slug},
                {"metadata", {{"name", slug}}}};
}

TEST_F(GeminiTest, SkillsGoToGeminiSkillsAndFailuresStayQuiet) {
    korvid::testkit::TempDir repo("korvid-gemini-repo");
    // Even an empty list creates the skills directory.
    adapter_.write_skills(repo.path(), {});
    EXPECT_TRUE(stdfs::is_directory(repo / ".gemini/skills"));

    // The bad slug comes first to show that it is dropped without stopping the good one after it.
    // The two paths checked below are where it would land without and with the "korvid-" prefix.
    adapter_.write_skills(repo.path(), {skill("../escape"), skill("review")});
    EXPECT_NE(read_file(repo / ".gemini/skills/korvid-review/SKILL.md").find("Body of review"),
              std::string::npos);
    EXPECT_FALSE(stdfs::exists(repo / ".gemini/escape"));
    EXPECT_FALSE(stdfs::exists(repo / ".gemini/skills/korvid-../escape"));

    korvid::testkit::TempDir blocked("korvid-gemini-blocked");
    // With a plain file where the directory should be, no skill can be written. The call must
    // neither throw nor replace the file, only log.
    write_file(blocked / ".gemini", "a plain file");
    LogCapture log;
    adapter_.write_skills(blocked.path(), {skill("review")});
    EXPECT_TRUE(log.has("Skill distribution to Gemini CLI failed (best-effort)"));
    EXPECT_EQ(read_file(blocked / ".gemini"), "a plain file");

    // A committed link must not carry the write out of the repository.
    korvid::testkit::TempDir outside("korvid-gemini-outside");
    korvid::testkit::TempDir linked("korvid-gemini-linked");
    stdfs::create_directory_symlink(outside.path(), linked / ".gemini");
    adapter_.write_skills(linked.path(), {skill("review")});
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
}

// --- the session id from the telemetry outfile ----------------------------------------

struct OutfileCase {
    // One telemetry text and the id expected from it; an empty optional means that the text names
    // no session. The description is printed when the case fails.
    const char* what;
    std::string text;
    std::optional<std::string> id;
};

// Wraps the body in braces on lines of their own and ends with a newline, so that documents can be
// joined with + the way they are appended to an outfile, with no separator or enclosing array.
std::string doc(std::string_view body) {
    return "{\n  " + std::string(body) + "\n}\n";
}

TEST(GeminiOutfile, TheLastSessionOfTheFileAnswers) {
    const std::string a = doc(R"("resource": {"attributes": {"session.id": "A"}})");
    const std::string b = doc(R"("resource": {"attributes": {"session.id": "B"}})");
    // What decides the damaged cases is which whole objects remain. In T the resource is complete
    // and has attributes of its own, so it can answer as D's inner object does. In W and C the
    // only whole object left is the bare attribute map, which names no session, so A stands. X
    // sits in an intact array, which is one value, and is not searched. In Q the string ends in an
    // escaped backslash; taking that for an escaped quote would run past its end. Odd bytes are
    // spliced in as ordinary literals because raw ones take no escapes.
    const std::vector<OutfileCase> cases = {
        {"two sessions appended", a + b, "B"},
        {"own attributes when the resource has none",
         doc(R"("resource": {"attributes": {}}, "attributes": {"session.id": "S"})"), "S"},
        {"an empty id is no id", a + doc(R"("attributes": {"session.id": ""})"), "A"},
        {"a number as its digits", doc(R"("attributes": {"session.id": 42})"), "42"},
        {"resource attributes as pairs",
         doc(R"("resource": {"_rawAttributes": [["host.name", "devbox"], ["session.id", "P"]]})"),
         "P"},
        {"pairs of another shape are passed over",
         doc(R"("resource": {"attributes": [{"key": "session.id", "value": "L"}]})"), std::nullopt},
        {"an array is one value, its objects no documents",
         a + R"([{"attributes": {"session.id": "X"}}])" + "\n", "A"},
        {"a byte-order mark", "\xEF\xBB\xBF" + a, "A"},
        {"bytes that are not UTF-8, between and inside documents",
         a + "\xFF\xFE junk \n" +
             doc(R"("attributes": {"session.id": "U", "t": "bad )"
                 "\xC3"
                 R"( byte"})"),
         "U"},
        {"a half-written last document whose resource is complete",
         a + R"({"resource": {"attributes": {"session.id": "T"}}, "name": [1, 2)", "T"},
        {"a half-written last document cut inside a string",
         a + R"({"attributes": {"session.id": "W"}, "note": "cut { here)", "A"},
        {"damage inside a document that balances its brackets",
         a + doc(R"("attributes": {"session.id": "C"}, "bad": tru)"), "A"},
        {"an intact document inside damage is still found",
         a + R"({"x": [ {"attributes": {"session.id": "D"}} }  )" + "\n", "D"},
        {"stray closers before the last document", "}} ]\n" + a + "} ] garbage\n", "A"},
        {"brackets and escaped quotes inside strings",
         doc(R"("attributes": {"session.id": "Q", "t": "a \"}\" { [\\"})"), "Q"},
        {"compact documents on one line",
         R"({"attributes":{"session.id":"1"}}{"attributes":{"session.id":"2"}}{"x":)", "2"},
        {"nothing but damage", "{{{ ]]] \"", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gm::detail::last_session_id(c.text), c.id) << c.what;
}

TEST(GeminiOutfile, ResourceThatIsNoMappingIsAFailure) {
    // At this level the wrong shape throws. OutfileGuards feeds the same shape through the
    // adapter, where it becomes an empty answer and a log line.
    EXPECT_THROW((void)gm::detail::document_session_id(Json::parse(R"({"resource": "x"})")),
                 korvid::ValueError);
}

TEST_F(GeminiTest, RealOutfileAnswersTheLaterSession) {
    const auto store = use_real_store();
    if (!store)
        GTEST_SKIP() << "no real agent stores (../shared/fixtures/agents) on this machine";
    env_.set("GEMINI_TELEMETRY_OUTFILE", (*store / ".gemini/telemetry.log").string());
    // The two directories do not exist in the store and get the same answer: the id depends on the
    // outfile, not on the path asked about.
    EXPECT_EQ(adapter_.get_session_id("/anywhere"), kSecond);
    EXPECT_EQ(adapter_.get_session_id("/elsewhere"), kSecond);

    // Cut inside the later session's first document: the earlier session is the last one the
    // file names in full.
    const std::string text = read_file(*store / ".gemini/telemetry.log");
    const std::size_t second = text.find(kSecond);
    ASSERT_NE(second, std::string::npos);
    // Finds the newline before the last brace in column one ahead of kSecond's first mention,
    // which is where that document starts. Keeping 40 characters from there leaves the newline and
    // 39 characters of the document, too few to reach its id.
    const std::size_t start = text.rfind("\n{", second);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(gm::detail::last_session_id(text.substr(0, start + 40)), kFirst);
    EXPECT_EQ(gm::detail::last_session_id(text.substr(0, text.size() - 7)), kSecond);
}

TEST_F(GeminiTest, OutfileGuards) {
    EXPECT_EQ(adapter_.get_session_id(home_dir_), std::nullopt); // unset
    env_.set("GEMINI_TELEMETRY_OUTFILE", "");
    EXPECT_EQ(adapter_.get_session_id(home_dir_), std::nullopt);
    env_.set("GEMINI_TELEMETRY_OUTFILE", home_dir_.string()); // a directory
    EXPECT_EQ(adapter_.get_session_id(home_dir_), std::nullopt);

    const std::string body = doc(R"("attributes": {"session.id": "S"})");
    // The same body answers here, so the refusals that follow are due to where the file lies and
    // not to what it holds.
    outfile(body);
    EXPECT_EQ(adapter_.get_session_id(home_dir_), "S");

    // Outside the home directory, also through a link inside it.
    korvid::testkit::TempDir outside("korvid-gemini-out");
    write_file(outside / "otel.json", body);
    {
        LogCapture log;
        env_.set("GEMINI_TELEMETRY_OUTFILE", (outside / "otel.json").string());
        EXPECT_EQ(adapter_.get_session_id(home_dir_), std::nullopt);
        EXPECT_TRUE(log.has("Gemini telemetry outfile outside home directory: "));
    }
    {
        LogCapture log;
        // The link's own path is inside home and its target is not, so the check must resolve
        // links before it compares.
        stdfs::create_symlink(outside / "otel.json", home_dir_ / "link.json");
        env_.set("GEMINI_TELEMETRY_OUTFILE", (home_dir_ / "link.json").string());
        EXPECT_EQ(adapter_.get_session_id(home_dir_), std::nullopt);
        EXPECT_TRUE(log.has("Gemini telemetry outfile outside home directory: "));
    }
    // A sibling whose name begins with the home directory's is outside it.
    const korvid::testkit::SiblingDir sibling(home_dir_, "ice");
    // Comparing the paths as plain strings would let this sibling through; the comparison has to
    // go by whole path components.
    EXPECT_FALSE(gm::detail::validate_outfile_path(sibling.path() / "otel.json"));
    // The check concerns the path alone: neither x nor the file in it exists.
    EXPECT_TRUE(gm::detail::validate_outfile_path(home_dir_ / "x/otel.json"));

    {
        LogCapture log;
        outfile(doc(R"("resource": "text")"));
        EXPECT_EQ(adapter_.get_session_id(home_dir_), std::nullopt);
        EXPECT_TRUE(log.has("Failed to extract Gemini CLI session ID"));
    }
}

TEST_F(GeminiTest, OutfileSizeCeiling) {
    const std::string body = doc(R"("attributes": {"session.id": "Z"})");
    const stdfs::path path = outfile("");
    {
        std::ofstream out(path, std::ios::binary);
        // Seeking past the start leaves a gap that reads as zero bytes, so the body ends exactly
        // at MAX_FILE_BYTES without the test writing that much. The zeros are junk before the
        // document and must be skipped. The block closes the stream, so the size is final when it
        // is checked.
        out.seekp(static_cast<std::streamoff>(gm::MAX_FILE_BYTES - body.size()));
        out << body;
    }
    ASSERT_EQ(stdfs::file_size(path), gm::MAX_FILE_BYTES);
    EXPECT_EQ(adapter_.get_session_id(home_dir_), "Z");

    // One byte more makes MAX_FILE_BYTES + 1 and is refused, so the limit itself is still allowed.
    // The temporary stream is closed at the end of the statement.
    std::ofstream(path, std::ios::binary | std::ios::app) << " ";
    LogCapture log;
    EXPECT_EQ(adapter_.get_session_id(home_dir_), std::nullopt);
    EXPECT_TRUE(log.has("Gemini telemetry outfile exceeds 50 MB ceiling"));
}

// --- chat files and session facts -------------------------------------------------------

TEST_F(GeminiTest, RealChatsInJsonLinesAreFoundByTheirHeader) {
    const auto store = use_real_store();
    if (!store)
        GTEST_SKIP() << "no real agent stores (../shared/fixtures/agents) on this machine";
    const stdfs::path repo = "/home/dev/project"; // what .project_root names
    for (const char* id : {kFirst, kSecond}) {
        const auto facts = adapter_.get_session_facts(repo, std::string(id));
        ASSERT_TRUE(facts) << id;
        // The facts carry nothing beyond the id, in line with the capabilities the adapter
        // reports, all of which are false. Finding the chat is what is being shown.
        EXPECT_EQ(facts->to_dict(), korvid::session_trace::SessionFacts::empty(id).to_dict());
    }
    EXPECT_EQ(adapter_.get_session_facts(repo / "src", std::string(kFirst))->session_id, kFirst);
    EXPECT_EQ(adapter_.get_session_facts("/home/dev/other", std::string(kFirst)), std::nullopt);
    EXPECT_EQ(adapter_.session_facts_failure_reason("/home/dev/other", std::string(kFirst)),
              "session-missing");
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo, std::string("0000-none")),
              "session-missing");

    // A message the agent wrote again as its tool calls changed status counts once, as its
    // last version.
    const auto chat = gm::detail::read_chat(
        *store / ".gemini/tmp/project/chats/session-2026-12-17T20-14-d4edbfc5.jsonl");
    ASSERT_TRUE(chat && chat->messages);
    EXPECT_EQ(chat->session_id, kSecond);
    std::set<std::string> ids;
    int tool_calls = 0;
    for (const Json& message : *chat->messages) {
        // insert() reports false for an id already seen, so a message kept in two versions fails
        // here. A message without an id counts as "", and a second such message would fail too.
        EXPECT_TRUE(ids.insert(message.value("id", "")).second) << message.dump();
        for (const Json& call : message.value("toolCalls", Json::array())) {
            ++tool_calls;
            EXPECT_EQ(call.value("status", ""), "success") << call.dump();
        }
    }
    EXPECT_EQ(tool_calls, 3); // read_file, write_file, run_shell_command
}

// Adds a repository and a project folder tied to it. The folder is called proj and the repository
// app, so the match can come only from the content of .project_root.
class GeminiChatTest : public GeminiTest {
  protected:
    void SetUp() override {
        GeminiTest::SetUp();
        repo_ = home_dir_ / "w" / "app";
        stdfs::create_directories(repo_ / "svc");
        // This root ends in a newline, while StoreAndSessionIdGuards writes it without one; both
        // must match the repository.
        project("proj", repo_.string() + "\n");
    }
    stdfs::path project(const std::string& dir, std::string_view root) {
        const stdfs::path at = home_dir_ / ".gemini/tmp" / dir;
        write_file(at / ".project_root", root);
        stdfs::create_directories(at / "chats");
        return at / "chats";
    }
    stdfs::path chats() const { return home_dir_ / ".gemini/tmp/proj/chats"; }
    std::optional<std::string> reason(const std::string& id) {
        return adapter_.session_facts_failure_reason(repo_, id);
    }
    stdfs::path repo_;
};

TEST_F(GeminiChatTest, StoreAndSessionIdGuards) {
    stdfs::remove_all(home_dir_ / ".gemini");
    EXPECT_EQ(adapter_.get_session_facts(repo_, std::string("s1")), std::nullopt);
    EXPECT_EQ(reason("s1"), "store-missing");
    // A plain file where the directory belongs is no store either. It has to be removed again
    // before project() can create folders below that path.
    write_file(home_dir_ / ".gemini/tmp", "a file");
    EXPECT_EQ(reason("s1"), "store-missing");
    stdfs::remove(home_dir_ / ".gemini/tmp");
    project("proj", repo_.string());

    EXPECT_EQ(adapter_.get_session_facts(repo_), std::nullopt);
    EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "session-missing");
    EXPECT_EQ(reason(""), "session-missing");

    const std::string longest(128, 'a');
    for (const std::string& id : {std::string("a/b"), std::string("a b"), std::string(".a"),
                                  longest + "a", std::string("ab\n"), longest}) {
        // The file holds the very id that is asked for, so a refusal comes from the form of the id
        // and not from a failed search. The length limit is 128: 128 letters are found, 129 are
        // not. The file name does not contain the id, so the match is on sessionId.
        write_file(chats() / "session-x.json",
                   Json{{"sessionId", id}, {"messages", Json::array()}}.dump());
        EXPECT_EQ(adapter_.get_session_facts(repo_, id).has_value(), id == longest) << id;
    }
}

TEST_F(GeminiChatTest, ProjectRootTiesTheRepositoryAndBelow) {
    write_file(chats() / "session-1.json", R"({"sessionId": "s1", "messages": []})");
    EXPECT_TRUE(adapter_.get_session_facts(repo_ / "svc", std::string("s1")));
    EXPECT_TRUE(adapter_.get_session_facts(repo_, std::string("s1")));
    EXPECT_FALSE(adapter_.get_session_facts(repo_.parent_path(), std::string("s1")));
    // app2 begins with the repository's name but is a sibling, not a directory below it.
    EXPECT_FALSE(adapter_.get_session_facts(repo_.string() + "2", std::string("s1")));

    for (const std::string& root :
         {(repo_ / "svc/sub").string(), repo_.string().substr(0, repo_.string().size() - 1),
          std::string("\xFF\xFE")}) {
        // Three roots that must not match svc: one that lies deeper than it, one cut by a
        // character so that .../w/ap is a prefix of the text but no parent, and one that is not
        // UTF-8.
        write_file(home_dir_ / ".gemini/tmp/proj/.project_root", root);
        EXPECT_FALSE(adapter_.get_session_facts(repo_ / "svc", std::string("s1"))) << root;
    }
}

TEST_F(GeminiChatTest, JsonChatFacts) {
    const Json empty_facts = korvid::session_trace::SessionFacts::empty("s1").to_dict();
    // This file and the next are valid JSON without being objects. They must be passed over
    // without ending the search for s1.
    write_file(chats() / "session-a.json", "[1, 2]");
    write_file(chats() / "session-b.json", "null");
    write_file(chats() / "session-c.json", R"({"sessionId": "s1", "messages": [],
        "note": "bad byte )"
                                           "\xFF"
                                           R"( here"})");
    const auto facts = adapter_.get_session_facts(repo_, std::string("s1"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->to_dict(), empty_facts);
    EXPECT_EQ(facts->context_window.dump(), R"({"used":null,"window":null})");
    // Store and chat are both found, so neither "missing" reason applies and "parse-error" is what
    // remains. The reason therefore means something only after get_session_facts() has come back
    // empty.
    EXPECT_EQ(reason("s1"), "parse-error"); // asked while the facts are there

    // The list is absent, null or an object in turn. The chat is still found by its sessionId, but
    // without an array of messages it yields no facts.
    for (const char* messages : {"", R"(, "messages": null)", R"(, "messages": {})"}) {
        write_file(chats() / "session-c.json",
                   std::string(R"({"sessionId": "s1")") + messages + "}");
        EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string("s1"))) << messages;
        EXPECT_EQ(reason("s1"), "parse-error");
    }

    // Damaged: found by its name only.
    stdfs::remove(chats() / "session-c.json");
    write_file(chats() / "session-2026-s1.json", R"({"sessionId": "s1", "messa)");
    EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string("s1")));
    EXPECT_EQ(reason("s1"), "parse-error");
    // The cut text cannot be parsed, so the s1 in the file name was the one link to the session.
    // Once the name changes, the same damage is reported as a missing session.
    stdfs::rename(chats() / "session-2026-s1.json", chats() / "session-2026-other.json");
    EXPECT_EQ(reason("s1"), "session-missing");
}

TEST_F(GeminiChatTest, JsonLinesChatFacts) {
    const std::string id = "abcdef12-3456-7890-abcd-ef1234567890";
    // The name carries just the first eight characters of the id; the header line holds it in
    // full.
    const stdfs::path file = chats() / "session-2026-12-17T20-14-abcdef12.jsonl";
    write_file(file, R"({"sessionId":")" + id +
                         R"(","kind":"main"})"
                         "\n"
                         R"({"id":"m1","type":"gemini","toolCalls":[{"status":"scheduled"}]})"
                         "\n"
                         R"({"$set":{"lastUpdated":"x"}})"
                         "\n"
                         R"({"id":"m1","type":"gemini","toolCalls":[{"status":"success"}]})"
                         "\n"
                         R"({"id":"m2","type":"user"})"
                         "\n"
                         R"({"id":"m3","ty)");
    const auto facts = adapter_.get_session_facts(repo_, id);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, id);
    const auto chat = gm::detail::read_chat(file);
    ASSERT_TRUE(chat && chat->messages);
    // Traced through the lines: m1 is added as scheduled, the $set line is no message, the second
    // m1 replaces the first in its place, m2 follows, and the cut m3 is dropped. That leaves two
    // messages, m1 with success and m2.
    ASSERT_EQ(chat->messages->size(), 2U);
    EXPECT_EQ((*chat->messages)[0]["toolCalls"][0]["status"], "success");
    EXPECT_EQ((*chat->messages)[1]["id"], "m2");

    // Another session's header under a name that starts this one's id: unreadable as this
    // session's chat.
    write_file(file, R"({"sessionId":"abcdef12-other"})"
                     "\n");
    EXPECT_FALSE(adapter_.get_session_facts(repo_, id));
    EXPECT_EQ(reason(id), "parse-error");
    write_file(file, "not json\n");
    EXPECT_EQ(reason(id), "parse-error");
    // No file name starts this id, so it is missing rather than unreadable.
    EXPECT_EQ(reason("abcdef99-0000"), "session-missing");
}

TEST_F(GeminiChatTest, ChatSizeCeiling) {
    const std::string body = R"({"sessionId": "big", "messages": []})";
    const stdfs::path file = chats() / "session-big.json";
    {
        std::ofstream out(file, std::ios::binary);
        out << body;
        // Blanks after a JSON value are allowed, so the padding brings the file to exactly
        // MAX_FILE_BYTES and leaves it valid.
        out << std::string(gm::MAX_FILE_BYTES - body.size(), ' ');
    }
    EXPECT_TRUE(adapter_.get_session_facts(repo_, std::string("big")));
    std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    EXPECT_FALSE(adapter_.get_session_facts(repo_, std::string("big")));
    // The file is too large to be read but its name still ends in the id, which makes this a parse
    // error and not a missing session.
    EXPECT_EQ(reason("big"), "parse-error");
}

} // namespace

namespace {

// A copy of the store Gemini CLI wrote, in the test's HOME, and a clone of the project its
// two sessions committed to; the copy's project folder is moved to the clone.
class RealGeminiStore : public GeminiTest {
  protected:
    // Returns false when a fixture is absent, and the test then skips. The store is copied because
    // the project root is rewritten and the test appends to the telemetry log; the recorded files
    // must stay as they are.
    bool load() {
        const auto fixtures = korvid::testkit::agent_fixtures_dir();
        if (!fixtures || !stdfs::exists(*fixtures / "gemini") ||
            !stdfs::exists(*fixtures / "repo.bundle"))
            return false;
        korvid::testkit::copy_tree(*fixtures / "gemini", home_dir_);
        repo_ = home_dir_ / "project";
        // Git clones only into a path that is new or empty, so nothing may be placed in project
        // before this.
        korvid::testkit::must_run(
            {"git", "clone", "-q", (*fixtures / "repo.bundle").string(), repo_.string()});
        // The recorded root names a directory of another machine. Without this line the chats
        // would not be tied to the clone and no facts would be found for it.
        write_file(home_dir_ / ".gemini/tmp/project/.project_root", repo_.string());
        return true;
    }
    stdfs::path repo_;
};

TEST_F(RealGeminiStore, TheCommitOfTheLaterSessionIsAttributedToIt) {
    if (!load())
        GTEST_SKIP() << "the real agent stores (../shared/fixtures/agents) are not here";
    const stdfs::path log = home_dir_ / ".gemini/telemetry.log";
    env_.set("GEMINI_TELEMETRY_OUTFILE", log.string());
    const auto id = adapter_.get_session_id(repo_);
    // Stops the test if there is no id, since *id is read further down.
    ASSERT_EQ(id, kSecond);

    // The session the outfile names last is the one whose chat ran the commit now at HEAD.
    const std::string subject =
        korvid::testkit::must_run({"git", "log", "-1", "--format=%s"}, repo_);
    EXPECT_EQ(subject, "Add FAQ\n");
    // Asked from a directory below the root, which must lead to the same project folder.
    const auto file = gm::detail::chat_path(repo_ / "docs", *id);
    ASSERT_TRUE(file);
    // The command is stored inside a JSON string, so its quotes appear in the file with a
    // backslash before them, and the search text has to include those.
    EXPECT_NE(read_file(*file).find("commit -m \\\"Add FAQ\\\""), std::string::npos);
    const auto facts = adapter_.get_session_facts(repo_, id);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->session_id, kSecond);

    // While the agent is still writing its next document, the answer stays.
    std::ofstream(log, std::ios::app)
        << "{\n  \"resource\": {\n    \"_rawAttributes\": [\n      [\"ho";
    // The appended piece breaks off inside a string and contains no complete object, so it offers
    // no id and the last whole document still answers.
    EXPECT_EQ(adapter_.get_session_id(repo_), kSecond);
}

} // namespace
