// `korvid skills`: the real binary in temporary git repositories with a throwaway HOME,
// against the fake hosted service on loopback.

#include "hosted_workspace.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace stdfs = std::filesystem;
using json::Json;

using korvid::e2e::cockpit;
using korvid::e2e::KEY;

// The tests check which place a skill is read from or written to: the repository's cache folder,
// the skills.json file, the personal folder under HOME or the hosted service. Workspace plants the
// files, and routes are set on the fake service before the run that needs them. The environment
// given to a run (keyed, keyless or closed) decides whether the service can be used, and the
// request count shows when it was left alone. Many cases run twice, as text and with --json,
// because the two modes send their errors to different streams.
struct Workspace : korvid::e2e::HostedWorkspace {
    // The id is written without quotes, so YAML reads 7 as a number; the JSON checks expect
    // scopeId 7, not "7".
    void link(std::string_view id = "7") const {
        write_config("project_id: " + std::string(id) + "\n");
    }
    // A personal skill is a folder named by its slug with a SKILL.md inside, while a cached skill
    // is a single file in one flat folder.
    stdfs::path personal(std::string_view slug) const {
        return home.path() / ".korvid/user/skills" / std::string(slug) / "SKILL.md";
    }
    void personal_skill(std::string_view slug, std::string_view text) const {
        write_file(personal(slug), text);
    }
    // The file name includes its extension. It also gives the slug when the header sets none:
    // deploy.md is found as "deploy".
    void cached_skill(std::string_view file, std::string_view text) const {
        write_file(paths::platform_dir(repo.root()) / "skills" / std::string(file), text);
    }
};

// Keeps the order of the document, so comparing the result also checks how the command sorts.
std::vector<std::string> slugs_of(const Json& doc) {
    std::vector<std::string> slugs;
    for (const Json& item : doc["data"]["skills"])
        slugs.push_back(item["slug"]);
    return slugs;
}

// ---- show: where the skills come from ------------------------------------------------------

class SkillsShow : public ::testing::Test {
  protected:
    // "review" has the same slug as skills the tests put in the cache, so it shows when a personal
    // skill gives way. It also has no type in its header, so the text view labels it (skill),
    // where "notes" gets its own (memo).
    void SetUp() override {
        ws.personal_skill("notes", "---\nname: Notes\ntype: memo\n---\nMy notes\n");
        ws.personal_skill("review", "---\nname: My review\n---\nmine\n");
    }
    // Setting the same path again replaces the answer, which lets a table of failures reuse one
    // route.
    void hosted(std::string_view path, int status, std::string body) {
        ws.service.route("GET", path, {.status = status, .body = std::move(body)});
    }
    Workspace ws;
};

TEST_F(SkillsShow, ALinkedRepositorysCacheAnswersWithoutARequest) {
    ws.link();
    // The scope in the header decides the label in the text view: project is shown as (custom),
    // platform as (korvid).
    ws.cached_skill("review.md", "---\nname: Code review\nscope: project\ncategory: quality\n---\n"
                                 "Check the tests.\n");
    ws.cached_skill("deploy.md", "---\nname: Deploy\nscope: platform\n---\nShip it.\n");

    // The key is given on purpose: the service could be asked, and the zero count at the end shows
    // that a filled cache makes that needless.
    const auto text = ws.korvid({"skills", "show"}, ws.keyed());
    ASSERT_EQ(text.exit_code, 0) << text.out << text.err;
    // The personal "review" gives way to the repository's, with a logged warning.
    EXPECT_EQ(text.err, "personal skill 'review' (source=personal) is shadowed by a repo skill "
                        "of the same slug (source=project) — the repo version wins\n");
    // Cached skills come first, then personal ones. Within the cache, display names do not set the
    // order, or Code review would precede Deploy; the slugs deploy and review do follow it.
    EXPECT_EQ(text.out, "  Deploy (korvid)\n"
                        "  Code review (quality) (custom)\n"
                        "  Notes (memo) (personal)\n");

    // The cockpit gets the project's own items: the linked id leaves personal ones out.
    const Json doc = cockpit(ws.korvid({"skills", "show", "--json"}, ws.keyed()), false);
    EXPECT_EQ(slugs_of(doc), (std::vector<std::string>{"deploy", "review"}));
    EXPECT_EQ(doc["data"]["skills"][1],
              Json::parse(R"({"id":"project:skill:review","owningScope":"project","scopeId":7,)"
                          R"("status":"active","metadata":{"name":"Code review",)"
                          R"("scope":"project","category":"quality"},"slug":"review",)"
                          R"("content":"Check the tests.","enabled":true,)"
                          R"("contextType":"skill:review","source":"project"})"));

    // The category is matched with regard to case: "quality" finds one skill, "Quality" finds none
    // and gets the notice instead.
    EXPECT_EQ(ws.korvid({"skills", "show", "-c", "quality"}, ws.keyed()).out,
              "  Code review (quality) (custom)\n");
    EXPECT_EQ(ws.korvid({"skills", "show", "-c", "Quality"}, ws.keyed()).out,
              "⋮ No skills found.\n");
    // Covers all four runs above.
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(SkillsShow, AnEmptyCacheFolderFetchesTheProjectsSkills) {
    ws.link();
    // A folder that exists but holds no skill file does not count as a cache, so the command goes
    // on to the service.
    stdfs::create_directories(paths::platform_dir(ws.repo.root()) / "skills");
    hosted("/api/agent/projects/7/skills", 200,
           R"({"skills": [{"contextType": "skill:hosted", "metadata": {"name": "Hosted",
               "personas": ["lead"]}, "scopeId": 7, "owningScope": "project"}]})");
    const auto run = ws.korvid({"skills", "show", "-c", "", "-p", "lead"}, ws.keyed());
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, "  Hosted (custom) → lead\n");
    const auto request = ws.service.last_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/agent/projects/7/skills");
    // An empty filter is not sent.
    EXPECT_EQ(request.query, (Pairs{{"persona", "lead"}}));
    EXPECT_EQ(request.header("x-api-key"), KEY);
    EXPECT_EQ(ws.service.request_count(), 1u);
}

TEST_F(SkillsShow, TheLegacyFileAnEmptyOneIncluded) {
    ws.link();
    // Unlike an empty cache folder, this file counts as a cached answer of "no skills": nothing is
    // fetched although a key is given, and the text view is left with the personal skills.
    write_file(paths::platform_dir(ws.repo.root()) / "skills.json", "[]");
    EXPECT_EQ(ws.korvid({"skills", "show"}, ws.keyed()).out,
              "  Notes (memo) (personal)\n  My review (skill) (personal)\n");
    // For a linked project the JSON leaves personal items out, so the same empty file gives an
    // empty list here.
    EXPECT_EQ(slugs_of(cockpit(ws.korvid({"skills", "show", "--json"}, ws.keyed()))),
              std::vector<std::string>{});
    // The 5 is not an object and is skipped without spoiling the entry beside it. That entry names
    // no scope, so its line has no source label, and its contextType alone makes it shadow the
    // personal "review".
    write_file(paths::platform_dir(ws.repo.root()) / "skills.json",
               R"([{"contextType": "skill:review", "metadata": {"name": "Team review"}}, 5])");
    EXPECT_EQ(ws.korvid({"skills", "show"}, ws.keyed()).out,
              "  Team review\n  Notes (memo) (personal)\n");
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(SkillsShow, WithoutACacheOrAKeyOnlyPersonalSkills) {
    ws.link();
    // A missing key is no error when the scope is left to the command: it exits 0 and shows what
    // it has.
    const auto run = ws.korvid({"skills", "show"}, ws.keyless());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "  Notes (memo) (personal)\n  My review (skill) (personal)\n");
    EXPECT_EQ(ws.service.request_count(), 0u);

    // Outside any repository the cockpit gets the personal items: no scope id leaves them out.
    TempDir plain("korvid-plain");
    // The nullopt fills the place of standard input, because the folder to run in comes after it.
    const Json doc =
        cockpit(ws.korvid({"skills", "show", "--json"}, ws.keyed(), std::nullopt, plain.path()));
    EXPECT_EQ(slugs_of(doc), (std::vector<std::string>{"notes", "review"}));
    EXPECT_EQ(doc["data"]["skills"][0]["owningScope"], "personal");
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(SkillsShow, ScopeOptionsTable) {
    ws.link();
    // The two answers differ in shape on purpose: a bare array and an object with a skills member
    // are both read. The first entry has no slug, so "t" has to come from the contextType
    // "skill:t".
    hosted("/api/agent/skills", 200, R"([{"contextType": "skill:t", "metadata": {}}])");
    hosted("/api/agent/systems/5/skills", 200, R"({"skills": [{"slug": "s"}]})");
    // The environment belongs to each row because `--scope team` turns on it: without a key it is
    // a usage error, with one it is a fetch. Only the end of stderr is compared, so usage text may
    // stand before the error line.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string err_end; // the end of stderr
        std::vector<std::string> slugs;
    };
    // Rows with exit 2 are refused as usage errors, those with exit 0 have to list the given
    // slugs. `--local` lists the personal skills in JSON even though the repository is linked,
    // which the automatic choice of scope does not do.
    const std::vector<Case> cases = {
        {{"--local", "--scope", "project"},
         ws.keyed(),
         2,
         "Error: --local cannot be combined with a hosted --scope\n",
         {}},
        {{"--scope", "system"}, ws.keyed(), 2, "Error: scope 'system' requires a system id\n", {}},
        {{"--scope", "team"},
         ws.keyless(),
         2,
         "Error: scope 'team' requires a signed-in, user-scoped credential\n",
         {}},
        {{"--scope", "Project"}, ws.keyed(), 2, "", {}},
        {{"--team-id", "twelve"}, ws.keyed(), 2, "", {}},
        {{"--local"}, ws.keyed(), 0, "", {"notes", "review"}},
        {{"--scope", "team"}, ws.keyed(), 0, "", {"t"}},
        {{"--scope", "system", "--system-id", "5"}, ws.keyed(), 0, "", {"s"}},
    };
    for (const auto& c : cases) {
        // Some rows have a single argument, so args[1] may be read only after the size check.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> args{"skills", "show", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = ws.korvid(args, c.env);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // A usage error leaves stdout empty even with --json. There is no document to parse then,
        // so the loop moves on before the cockpit check.
        if (c.exit_code != 0) {
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.ends_with(c.err_end)) << run.err;
            continue;
        }
        EXPECT_EQ(slugs_of(cockpit(run)), c.slugs);
    }
    // A team read without an id is the key's own: nothing names a team, nothing is dropped.
    const Json team =
        cockpit(ws.korvid({"skills", "show", "--json", "--scope", "team"}, ws.keyed()));
    // The routed entry has no scope of its own, so "team" is taken from the scope that was asked
    // for.
    EXPECT_EQ(team["data"]["skills"][0]["owningScope"], "team");
    EXPECT_TRUE(team["data"]["skills"][0]["scopeId"].is_null());
}

TEST_F(SkillsShow, HostedFailuresEndWithOneLine) {
    ws.link();
    const std::string path = "/api/agent/systems/5/skills";
    const std::vector<std::string> args{"skills", "show", "--scope", "system", "--system-id", "5"};
    struct Case {
        int status;
        std::string body;
        std::string start;
    };
    // The last row is a success by its status, but its body is not JSON; it has to fail just as
    // the refused requests do.
    const std::vector<Case> cases = {
        {401, "{}", ""},
        {404, "{}", ""},
        {500, R"({"message": "down"})", ""},
        {200, "<html>", "Invalid JSON response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        hosted(path, c.status, c.body);
        const auto run = ws.korvid(args, ws.keyed());
        EXPECT_EQ(run.exit_code, 1);
        // In text mode the failure is a marked line on stdout and stderr stays empty. The --json
        // run below turns this round, so that stdout never holds anything but a document.
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(lines_of(run.out).size(), 1u) << run.out;
        EXPECT_TRUE(run.out.starts_with("✘ " + c.start)) << run.out;
        EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
        // The key went out with the request, so the message is searched for it in case it repeats
        // parts of that request.
        EXPECT_EQ(run.out.find(KEY), std::string::npos);

        auto json_args = args;
        json_args.push_back("--json");
        const auto doc = ws.korvid(json_args, ws.keyed());
        EXPECT_EQ(doc.exit_code, 1);
        EXPECT_EQ(doc.out, "");
        EXPECT_EQ(lines_of(doc.err).size(), 1u) << doc.err;
    }
    // The same arguments with an environment whose service takes no connection: there is no status
    // to report, so the message starts with the network error.
    const auto closed = ws.closed();
    const auto run = ws.korvid(args, closed);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.starts_with("✘ Network error")) << run.out;

    // The automatic path's fetch fails the same way.
    hosted("/api/agent/projects/7/skills", 500, "{}");
    const auto automatic = ws.korvid({"skills", "show"}, ws.keyed());
    EXPECT_EQ(automatic.exit_code, 1);
    // A single line also means that the two personal skills are not listed in place of the failed
    // fetch.
    EXPECT_EQ(lines_of(automatic.out).size(), 1u) << automatic.out;
}

TEST_F(SkillsShow, OneSkillByItsSlug) {
    ws.link();
    // Both files claim the slug "review", this one by its file name and second.md by its header.
    // The exact comparison below requires the text of this one and nothing of the other.
    ws.cached_skill("review.md", "---\nname: Code review\nscope: project\ncategory: quality\n"
                                 "personas: [reviewer, lead]\n---\nCheck the **tests**.\n");
    ws.cached_skill("second.md", "---\nname: Second\nslug: review\n---\nnot shown\n");
    const auto run = ws.korvid({"skills", "show", "review"}, ws.keyless());
    ASSERT_EQ(run.exit_code, 0);
    // The body is rendered and not copied: **tests** loses its asterisks. The category and the
    // personas come from the header, and the skill counts as enabled though the header does not
    // say so.
    EXPECT_EQ(run.out, "Code review\n"
                       "  source: custom\n"
                       "  category: quality\n"
                       "  personas: reviewer, lead\n"
                       "  status: enabled\n"
                       "\n"
                       "Check the tests.\n");
    // Slugs are matched exactly, so "Review" does not find "review". In text this is an error with
    // a hint and exit 1; in JSON it is a document with an empty list.
    const auto missing = ws.korvid({"skills", "show", "Review"}, ws.keyless());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "✘ Skill not found: Review\n"
                           "⋮ Run korvid skills show to list available skills.\n");
    const Json none =
        cockpit(ws.korvid({"skills", "show", "Review", "--json"}, ws.keyless()), false);
    EXPECT_EQ(none["data"]["skills"], Json::array());
    EXPECT_EQ(ws.service.request_count(), 0u);
}

// ---- add -----------------------------------------------------------------------------------

class SkillsAdd : public ::testing::Test {
  protected:
    // Nothing personal is planted here, so the skills folder under HOME is absent until a command
    // creates it. Two tests below rely on this when they check that it does not exist.
    Workspace ws;
};

TEST_F(SkillsAdd, PersonalFromAFileAndFromStandardInput) {
    write_file(ws.repo.root() / "debug.md", "Step one.\n");
    // With no --slug the slug is made from the name: "Debug flow" becomes "debug-flow", which then
    // names the folder.
    auto run =
        ws.korvid({"skills", "add", "debug.md", "-n", "Debug flow", "-d", "How"}, ws.keyless());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "✓ Skill saved: Debug flow (debug-flow)\n"
                       "  saved to your personal (local) context — " +
                           ws.personal("debug-flow").string() + "\n");
    // Content without a header gets one built from the options, then a blank line and the text as
    // it was.
    EXPECT_EQ(read_file(ws.personal("debug-flow")),
              "---\nname: Debug flow\ndescription: How\nsource: korvid-personal\n---\n\n"
              "Step one.\n");
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode has
    // to be exactly read and write for the owner and nothing else.
    struct stat info {};
    ASSERT_EQ(::stat(ws.personal("debug-flow").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The piped text has a name of its own and no final line end. The -n option decides the slug
    // and the name in the reported item, while the header stays untouched in the content.
    const std::string piped = "---\nname: Own header\n---\nBody";
    run =
        ws.korvid({"skills", "add", "-", "-n", "Release checklist", "--json"}, ws.keyless(), piped);
    const Json doc = cockpit(run);
    EXPECT_EQ(run.err, "");
    // The reported content is what was piped in, without the line end that the stored file gains.
    // With no -d the description is empty but still present.
    EXPECT_EQ(doc["data"],
              Json::parse(R"({"primitive":"skill","operation":"created","item":{)"
                          R"("id":"personal:skill:release-checklist","owningScope":"personal",)"
                          R"("scopeId":null,"status":"active","metadata":{"name":)"
                          R"("Release checklist","description":""},"slug":"release-checklist",)"
                          R"("content":"---\nname: Own header\n---\nBody","enabled":true,)"
                          R"("contextType":"skill:release-checklist"}})"));
    // Content that brings its own header is stored as given, with a final line end.
    EXPECT_EQ(read_file(ws.personal("release-checklist")), piped + "\n");
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(SkillsAdd, AnExistingSlugNeedsForce) {
    write_file(ws.repo.root() / "a.md", "first\n");
    write_file(ws.repo.root() / "b.md", "second\n");
    ASSERT_EQ(ws.korvid({"skills", "add", "a.md", "-n", "Same"}, ws.keyless()).exit_code, 0);
    // Both files are saved under the name "Same", so the second add meets the slug of the first
    // and must leave that text in place.
    auto run = ws.korvid({"skills", "add", "b.md", "-n", "Same"}, ws.keyless());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ a skill 'same' already exists — use --force to overwrite\n");
    EXPECT_NE(read_file(ws.personal("same")).find("first"), std::string::npos);

    run = ws.korvid({"skills", "add", "b.md", "-n", "Same", "--json"}, ws.keyless());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "a skill 'same' already exists — use --force to overwrite\n");

    // With --force the slug is taken over, and the operation is reported as "updated" where a new
    // slug gives "created".
    run = ws.korvid({"skills", "add", "b.md", "-n", "Same", "--force", "--json"}, ws.keyless());
    EXPECT_EQ(cockpit(run)["data"]["operation"], "updated");
    EXPECT_NE(read_file(ws.personal("same")).find("second"), std::string::npos);

    // A slug given by hand is checked, not adjusted: the capitals and the underscore are refused,
    // where a name with capitals would be turned into a valid slug.
    run = ws.korvid({"skills", "add", "b.md", "-n", "x", "--slug", "Bad_Slug"}, ws.keyless());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ invalid skill slug 'Bad_Slug': use lowercase letters, digits or "
                       "hyphen (1-40 chars)\n");
}

TEST_F(SkillsAdd, SourceProblemsComeBeforeTheScope) {
    // A folder exists at that path but is no file to read, so it is reported with the same words
    // as a missing file.
    stdfs::create_directories(ws.repo.root() / "folder");
    write_file(ws.repo.root() / "blank.md", "\n  \n\t\n");
    // The byte e9 is a letter in Latin-1, but in UTF-8 it opens a sequence that the line end then
    // breaks off.
    write_file(ws.repo.root() / "latin1.md", "caf\xe9\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The blank.md row also names a system scope without an id, a usage error with exit 2 in
    // `skills show`. Getting the content message and exit 1 shows that the source is checked
    // first.
    const std::vector<Case> cases = {
        {{"missing.md"}, "File not found: missing.md"},
        {{"folder"}, "File not found: folder"},
        {{"blank.md", "--scope", "system"}, "Skill content is empty."},
        {{"latin1.md"}, "latin1.md is not UTF-8 text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"skills", "add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-n", "x"});
        auto run = ws.korvid(args, ws.keyed());
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "✘ " + c.message + "\n");
        args.push_back("--json");
        run = ws.korvid(args, ws.keyed());
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message + "\n");
    }
    // Once the content can be read, the clash of scopes is reported, with exit 2.
    const auto refused = ws.korvid(
        {"skills", "add", "-", "-n", "x", "--local", "--scope", "project"}, ws.keyed(), "text");
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(refused.err.ends_with("Error: --local cannot be combined with a hosted --scope\n"));
    // No refused run may leave so much as the skills folder behind.
    EXPECT_FALSE(stdfs::exists(ws.home.path() / ".korvid/user/skills"));
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(SkillsAdd, ALinkedRepositoryWithoutAKeyFallsBackWithANote) {
    // The note keeps a user from believing that the project got the skill. In text it comes before
    // the success line on stdout; with --json it moves to stderr so that stdout stays one
    // document.
    ws.link();
    const std::string note = "No API key found — saved to your personal (local) context only. "
                             "Sign in to save it to the project.";
    auto run = ws.korvid({"skills", "add", "-", "-n", "Kept"}, ws.keyless(), "body");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(run.out.starts_with("⚠ " + note + "\n✓ Skill saved: Kept (kept)\n")) << run.out;

    run = ws.korvid({"skills", "add", "-", "-n", "Kept two", "--json"}, ws.keyless(), "body");
    EXPECT_EQ(run.err, note + "\n");
    EXPECT_EQ(cockpit(run, false)["data"]["operation"], "created");

    // `--local` asks for the personal copy, so the missing key is not worth a note.
    run = ws.korvid({"skills", "add", "-", "-n", "Local", "--local"}, ws.keyless(), "body");
    EXPECT_EQ(run.out.find("No API key"), std::string::npos);
}

TEST_F(SkillsAdd, HostedWritesSendTheBodyAsGiven) {
    ws.link();
    // The status is 201 while the body says "updated": the JSON run below has to report the
    // operation from the body.
    ws.service.route("POST", "/api/agent/projects/7/skills",
                     {.status = 201,
                      .body = R"({"contextType": "skill:gate", "operation": )"
                              R"("updated", "metadata": {"name": "Gate"}})"});
    // The blank lines at both ends are there to be lost if the content were trimmed on its way to
    // the service.
    const std::string content = "\n\n# Gate\n\nRun the checks.\n\n";
    auto run = ws.korvid({"skills", "add", "-", "-n", "Gate [x]"}, ws.keyed(), content);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "⋮ Creating skill: Gate [x]\n"
                       "✓ Skill created: Gate [x]\n"
                       "  korvid sync to update your local cache\n");
    auto request = ws.service.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("x-api-key"), KEY);
    // Options that were not given are left out of the request, not sent as null. Comparing the
    // dumped text also fixes the order of the two keys.
    const Json sent = Json{{"name", "Gate [x]"}, {"content", content}};
    EXPECT_EQ(json::parse(request.body)->dump(), sent.dump());

    run = ws.korvid({"skills", "add", "-", "-n", "Gate", "--slug", "Gate_1", "-d", "Checks",
                     "--force", "--json"},
                    ws.keyed(), content);
    const Json doc = cockpit(run);
    EXPECT_EQ(doc["data"]["operation"], "updated");
    // The answer gives neither an id nor a scope id: the id is put together from the scope and the
    // contextType, and the 7 comes from the linked project.
    EXPECT_EQ(doc["data"]["item"]["id"], "project:skill:gate");
    EXPECT_EQ(doc["data"]["item"]["scopeId"], 7);
    request = ws.service.last_request();
    const Json body = json::parse(request.body).value_or(Json());
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.push_back(key);
    // The keys are compared in order, as sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "content", "slug", "description", "force"}));
    // A hosted slug is passed on as typed, although the personal store refuses an underscore; the
    // service has the say here.
    EXPECT_EQ(body["slug"], "Gate_1");
    // A hosted write keeps no personal copy.
    EXPECT_FALSE(stdfs::exists(ws.home.path() / ".korvid/user/skills"));
}

TEST_F(SkillsAdd, HostedFailuresShowTheHttpLayersText) {
    ws.link();
    const std::string path = "/api/agent/projects/7/skills";
    // As with reading, a success status with a body that is not JSON counts as a failed write.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {401, "{}"}, {404, "{}"}, {500, R"({"error": "boom"})"}, {201, "<html>"}}) {
        SCOPED_TRACE(status);
        ws.service.route("POST", path, {.status = status, .body = body});
        auto run = ws.korvid({"skills", "add", "-", "-n", "Gate"}, ws.keyed(), "text");
        EXPECT_EQ(run.exit_code, 1);
        const auto lines = lines_of(run.out);
        // The first line is the progress line and the second the failure. The ASSERT has to stop
        // the test here if they are missing, as lines[1] is read next.
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_TRUE(lines[1].starts_with("✘ Failed to create skill: ")) << lines[1];
        EXPECT_EQ(run.out.find(KEY), std::string::npos);
        // With --json the progress line and the mark are dropped, and the message alone goes to
        // stderr.
        run = ws.korvid({"skills", "add", "-", "-n", "Gate", "--json"}, ws.keyed(), "text");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("Failed to create skill: ")) << run.err;
    }
    const auto closed = ws.closed();
    const auto run = ws.korvid({"skills", "add", "-", "-n", "Gate"}, closed, "text");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("✘ Failed to create skill: Network error writing project skill: "),
              std::string::npos)
        << run.out;
}

} // namespace
