// `korvid docs show`: the real binary with a throwaway HOME (personal docs), a temporary
// repository (its cached docs) and the fake hosted service for the canonical-doc fetch.

#include "hosted_workspace.hpp"

#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::e2e::cockpit;
using korvid::json::Json;
using Workspace = korvid::e2e::HostedWorkspace;

// The 7 is the project id written by `SetUp`.
constexpr const char* SPECS_PATH = "/api/state/7/specs";

class Docs : public ::testing::Test {
  protected:
    void SetUp() override { ws.write_config("project_id: 7\n"); }
    void repo_doc(const std::string& file, std::string_view text) const {
        write_file(paths::canonical_docs_dir(ws.repo.root()) / file, text);
    }
    void personal_doc(const std::string& slug, std::string_view text) const {
        write_file(ws.home.path() / ".korvid/user/docs" / (slug + ".md"), text);
    }
    // Runs `docs show` with a stored key. Without `cwd` the run sees the docs of the repository;
    // the tests pass another folder to leave it.
    RunOutput docs(std::vector<std::string> args, const stdfs::path& cwd = {}) const {
        args.insert(args.begin(), {"docs", "show"});
        auto env = ws.keyed();
        // Keeps colour codes out of the output, so that the tests can compare plain text.
        env["NO_COLOR"] = "1";
        return ws.korvid(std::move(args), env, std::nullopt, cwd);
    }
    Workspace ws;
};

TEST_F(Docs, RepositoryDocsComeFirstAndWinTheirSlug) {
    // "b" is written before "a", so the order checked below can't simply be the order of creation.
    repo_doc("b.md", "plain body\n");
    repo_doc("a.md", "---\nname: Guide\ndescription: How we deploy\nextra: 1\n---\n\nbody\n");
    // The display name "notes" differs from the slug "notes-1", which matters for the personal doc
    // of that name below.
    repo_doc("notes-1.md", "---\nname: notes\n---\nrepo notes");
    repo_doc("ignored.txt", "x");
    personal_doc("0-intro", "intro");
    personal_doc("b", "personal b");
    personal_doc("notes", "personal notes");

    const auto run = docs({"--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json items = korvid::json::parse(run.out).value_or(Json())["items"];
    std::vector<std::string> kinds;
    for (const Json& item : items)
        kinds.push_back(item["contextType"]);
    // Repository docs come first, then personal ones, sorted by slug within both groups. The
    // personal "b" is gone because the repository has that slug. The personal "notes" stays, since
    // only slugs are compared here and the repository's is "notes-1". The .txt file isn't a doc.
    EXPECT_EQ(kinds, (std::vector<std::string>{"doc:a", "doc:b", "doc:notes-1", "doc:0-intro",
                                               "doc:notes"}));
    // The front matter is cut off, the body is trimmed, and `extra` isn't passed on.
    EXPECT_EQ(items[0],
              (Json{{"contextType", "doc:a"},
                    {"content", "body"},
                    {"metadata", {{"name", "Guide"}, {"description", "How we deploy"}}}}));
    // Without front matter the text is kept whole, line end included.
    EXPECT_EQ(items[1]["content"], "plain body\n");
    // `source` marks personal docs; a repository doc has no such field.
    EXPECT_FALSE(items[1].contains("source"));
    EXPECT_EQ(items[3]["source"], "personal");
    // The spaced, ASCII-only form.
    EXPECT_TRUE(run.out.starts_with(R"({"items": [{"contextType": "doc:a", )")) << run.out;

    // The first doc matching by slug or display name wins.
    const auto notes = docs({"notes"});
    // The repository doc matches by its display name and comes earlier than the personal doc whose
    // slug is exactly "notes". Display adds a line end to the text.
    EXPECT_EQ(notes.out, "repo notes\n");
    // The first line end belongs to the doc, the second is added when it is printed.
    EXPECT_EQ(docs({"b"}).out, "plain body\n\n");
    EXPECT_EQ(docs({"Guide", "--json"}).out,
              korvid::json::dump_default(Json{{"items", Json::array({items[0]})}}) + "\n");
}

// A front matter's number that JSON has no form for is written as the JSON string of its text.
TEST_F(Docs, JsonHoldsNoNumberWithoutAJsonForm) {
    // YAML reads these two values as the floats infinity and not-a-number.
    repo_doc("odd.md", "---\nname: .inf\ndescription: .nan\n---\nbody\n");
    const auto run = docs({"--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"items\": [{\"contextType\": \"doc:odd\", \"content\": \"body\", "
                       "\"metadata\": {\"name\": \"Infinity\", \"description\": \"NaN\"}}]}\n");
}

TEST_F(Docs, FrontMatterEmptyBrokenOrUnclosedStaysAsWrittenOrIsDropped) {
    // One doc with the content and the name expected in the listing.
    struct Case {
        const char* file;
        std::string text;
        Json content;
        Json name;
    };
    // Empty front matter is removed and the body trimmed. Front matter that doesn't parse or never
    // ends stays in the content, and the slug serves as the name. A byte order mark before the
    // first dashes has the same effect, since the text then doesn't begin with them. A `name:`
    // without a value gives null rather than the slug.
    const std::vector<Case> cases = {
        {"empty.md", "---\n---\n\n body \n", "body", "empty"},
        {"invalid.md", "---\nname: [\n---\nbody", "---\nname: [\n---\nbody", "invalid"},
        {"unclosed.md", "---\nname: x\n", "---\nname: x\n", "unclosed"},
        {"bom.md", "\xef\xbb\xbf---\nname: x\n---\nb", "\xef\xbb\xbf---\nname: x\n---\nb", "bom"},
        {"nullname.md", "---\nname:\n---\nb", "b", nullptr},
        {"Odd Name.md", "x", "x", "Odd Name"},
    };
    for (const Case& c : cases)
        repo_doc(c.file, c.text);
    // Unreadable cached docs are skipped instead of ending the listing.
    repo_doc("latin1.md", "caf\xe9");
    // This front matter is valid YAML but a list, not a mapping, and the doc is left out of the
    // listing.
    repo_doc("listhead.md", "---\n- a\n---\nbody");
    const auto run = docs({"--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json items = korvid::json::parse(run.out).value_or(Json())["items"];
    // Eight files were written and six are expected, so both extra docs must be missing.
    ASSERT_EQ(items.size(), cases.size()) << run.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Cuts off the three characters of ".md": "bom.md" gives "bom".
        const std::string slug = std::string(c.file).substr(0, std::string(c.file).size() - 3);
        const auto it = std::find_if(items.begin(), items.end(), [&](const Json& item) {
            return item["contextType"] == "doc:" + slug;
        });
        // Ends the test here, because the lines below read through the iterator.
        ASSERT_NE(it, items.end());
        EXPECT_EQ((*it)["content"], c.content);
        EXPECT_EQ((*it)["metadata"]["name"], c.name);
    }
}

TEST_F(Docs, ListEscapesOutsideTextAndMissesEndWithOne) {
    // The name looks like colour markup and has to be printed as written.
    repo_doc("x.md", "---\nname: \"[red]X[/red]\"\ndescription: d\n---\nb");
    repo_doc("y.md", "---\ndescription: ''\n---\nb");
    const auto list = docs({});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("  [red]X[/red] (x)  — d"), std::string::npos) << list.out;
    // Without a name the slug stands in for it, and an empty description leaves no dash behind.
    EXPECT_NE(list.out.find("  y (y)\n"), std::string::npos) << list.out;
    // An empty name counts as no name and gives the list.
    EXPECT_EQ(docs({""}).out, list.out);

    const auto missing = docs({"nope", "--json"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.out.find("Doc not found: nope"), std::string::npos) << missing.out;
    // Even with `--json`, a missing doc is reported as plain text.
    EXPECT_EQ(missing.out.find("{"), std::string::npos);
}

TEST_F(Docs, OutsideARepositoryOnlyPersonalDocs) {
    // A temporary folder that isn't a repository.
    TempDir elsewhere;
    EXPECT_EQ(docs({"--json"}, elsewhere.path()).out, "{\"items\": []}\n");
    EXPECT_NE(docs({}, elsewhere.path()).out.find("No docs found."), std::string::npos);
    personal_doc("mine", "m");
    EXPECT_EQ(docs({"mine"}, elsewhere.path()).out, "m\n");
    const Json data =
        cockpit(docs({"architecture", "--project", "--json"}, elsewhere.path()))["data"];
    // A missing project is an ordinary answer with a reason, given without asking the service.
    EXPECT_EQ(data, (Json{{"available", false},
                          {"name", "architecture"},
                          {"content", nullptr},
                          {"updated_at", nullptr},
                          {"reason", "no_project"}}));
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(Docs, ProjectDocsComeFromTheCacheThenOneFetch) {
    repo_doc("architecture.md", "# Arch");
    const Json cached = cockpit(docs({"architecture", "--project", "--json"}))["data"];
    EXPECT_EQ(cached["available"], true);
    EXPECT_EQ(cached["content"], "# Arch");
    // 20 characters is the length of a UTC time to the second, in the form YYYY-MM-DDThh:mm:ssZ.
    EXPECT_EQ(cached["updated_at"].get<std::string>().size(), 20u);
    EXPECT_EQ(ws.service.request_count(), 0u);

    // The service's answer holds this one doc, so another name is a miss even though the request
    // itself succeeds.
    ws.service.route(
        "GET", SPECS_PATH,
        {.body = R"({"canonical_docs": [{"name": "api_catalog", "content": "# API"}]})"});
    const Json fetched = cockpit(docs({"api_catalog", "--project", "--json"}), false)["data"];
    EXPECT_EQ(fetched["available"], true);
    EXPECT_EQ(fetched["content"], "# API");
    EXPECT_EQ(ws.service.request_count(), 1u);

    const Json missing = cockpit(docs({"data_trace", "--project", "--json"}), false)["data"];
    EXPECT_EQ(missing["reason"], "not_found");
    // The fetch for "api_catalog" doesn't spare this one: a name that isn't cached costs a request
    // of its own.
    EXPECT_EQ(ws.service.request_count(), 2u);
    // Within a minute of a miss the service is not asked again.
    EXPECT_EQ(cockpit(docs({"data_trace", "--project", "--json"}), false)["data"]["reason"],
              "not_found");
    EXPECT_EQ(ws.service.request_count(), 2u);

    // The new config has no project id. A name not asked for before is used, so the remembered
    // miss of "data_trace" can't explain the result.
    ws.write_config("team_id: 1\n");
    EXPECT_EQ(cockpit(docs({"technical_glossary", "--project", "--json"}), false)["data"]["reason"],
              "no_project");
}

TEST_F(Docs, ProjectUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first case lacks both the name and `--json`, and its message is about the name: that
    // check comes first.
    for (const Case& c : std::vector<Case>{
             {{"--project"}, "--project requires NAME."},
             {{"--project", "--json"}, "--project requires NAME."},
             {{"architecture", "--project"}, "--project currently requires --json."},
         }) {
        const auto run = docs(c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// A cached doc or skill a clone commits as a link at its own name, out of the repository or to
// one of its files: nothing is read through it. The command answers as if the file were not
// cached, says the link's one line once on standard error (the line a sync says when it
// replaces the link), and leaves the link and what it leads to as they were.
TEST_F(Docs, NoCachedDocOrSkillIsReadThroughALink) {
    struct Case {
        const char* command; // docs or skills
        const char* cached;  // under the platform folder
        bool out;            // the link leads out of the repository, else to src/secret.md
    };
    const Case cases[] = {
        {"docs", "docs/guide.md", true},
        {"docs", "docs/guide.md", false},
        {"skills", "skills/deploy.md", true},
        {"skills", "skills/deploy.md", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cached) + (c.out ? " out" : " inside"));
        // A workspace of its own for each case, so that no link or file of the case before is
        // still there.
        Workspace fresh;
        fresh.write_config("project_id: 7\n");
        TempDir outside{"korvid-outside"};
        const stdfs::path platform = paths::platform_dir(fresh.repo.root());
        const stdfs::path secret =
            c.out ? outside.path() / "secret.md" : fresh.repo.root() / "src/secret.md";
        // The front matter names it "guide", so a lookup by display name would find the secret if
        // the link were followed.
        write_file(secret, "---\nname: guide\n---\nthe secret\n");
        // A cached neighbour keeps the folder a cache of its own.
        write_file(platform / stdfs::path(c.cached).parent_path() / "other.md", "other\n");
        const stdfs::path link = platform / c.cached;
        // The outside link is absolute. The inside one is relative to the link's own folder, such
        // as "../../../src/secret.md", and the expected message repeats it in that form.
        const stdfs::path target = c.out ? secret : secret.lexically_relative(link.parent_path());
        stdfs::create_symlink(target, link);
        const std::string shown = ".korvid/.platform/" + std::string(c.cached);
        // For a link leading out, the message gives the resolved path, so the test resolves it
        // too: the temporary folder may itself be reached through a link.
        const std::string line = c.out ? shown + " leads outside the workspace (" +
                                             stdfs::canonical(secret).string() +
                                             "); korvid writes nothing there\n"
                                       : shown + " is a link (to " + target.string() +
                                             "); korvid writes nothing through it\n";
        const std::string name = stdfs::path(c.cached).stem();
        // Asks for the file name and for the display name in the front matter, as either could
        // lead to the doc. For docs both are "guide"; for skills the first is "deploy".
        for (const std::string& wanted : {name, std::string("guide")}) {
            const auto run = fresh.korvid({c.command, "show", wanted}, fresh.keyless());
            EXPECT_EQ(run.exit_code, 1) << run.out;
            EXPECT_EQ(run.out.find("secret"), std::string::npos) << run.out;
            // Comparing the whole stream shows that the line appears once and that nothing else is
            // reported.
            EXPECT_EQ(run.err, line);
        }
        const auto listed = fresh.korvid({c.command, "show", "--json"}, fresh.keyless());
        EXPECT_EQ(listed.out.find("secret"), std::string::npos) << listed.out;
        // The neighbour is still listed: a link costs its own entry, not the whole folder.
        EXPECT_NE(listed.out.find("other"), std::string::npos) << listed.out;
        EXPECT_TRUE(stdfs::is_symlink(link));
        EXPECT_EQ(read_file(secret), "---\nname: guide\n---\nthe secret\n");
    }
}

} // namespace
