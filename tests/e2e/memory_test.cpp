// `korvid memory` in the personal scope and over the repository's memory cache: the real
// binary with a throwaway HOME.

#include "memory_world.hpp"

namespace korvid::memory_e2e {
namespace {

// The first line of a personal save. The hint about the file and the recall command follow it and
// are added where the whole output is compared.
const std::string SAVED = "✓ Memory saved: Token refresh (token-refresh, personal)\n";

TEST(MemoryPersonal, AddSaveDuplicateForce) {
    World w;
    const auto added = w.korvid({"memory", "add", "Auth tokens refresh at the edge", "-n",
                                 "Token refresh", "-t", "auth", "-t", "edge", "-t", "auth"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const stdfs::path file = w.memory_dir() / "token-refresh.md";
    EXPECT_EQ(added.out, SAVED + "  saved to your personal (local) context — " + file.string() +
                             "\n  recall with: korvid memory show token-refresh\n");
    EXPECT_EQ(added.err, "");
    // Kept as the reference for the refused saves below, which have to leave every byte as it is.
    const std::string first = read_file(file);
    EXPECT_NE(first.find("Auth tokens refresh at the edge"), std::string::npos);
    EXPECT_NE(first.find("source_tool: cli"), std::string::npos);

    // The same save again is refused and leaves the file as it was, under either name.
    for (const char* name : {"add", "save"}) {
        // Sends a different content under the same name, so a save that did overwrite would show
        // up in the file.
        const auto again = w.korvid({"memory", name, "changed", "-n", "Token refresh"});
        EXPECT_EQ(again.exit_code, 1) << name;
        EXPECT_EQ(again.out,
                  "✘ a memory 'token-refresh' already exists — use --force to overwrite\n");
        EXPECT_EQ(read_file(file), first);
    }
    const auto refused_json =
        w.korvid({"memory", "save", "changed", "-n", "Token refresh", "--json"});
    EXPECT_EQ(refused_json.exit_code, 1);
    EXPECT_EQ(refused_json.out, "");
    // With --json the refusal moves from standard output to standard error and loses its mark, so
    // a script never finds plain text where it expects a document.
    EXPECT_EQ(refused_json.err,
              "a memory 'token-refresh' already exists — use --force to overwrite\n");

    const auto forced =
        w.korvid({"memory", "save", "changed", "-n", "Token refresh", "--force", "--json"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    const Json doc = document(forced);
    // The operation depends on whether the key existed and not on the flag: --force gives
    // "updated" here and "created" for the new key below.
    EXPECT_EQ(doc["data"]["operation"], "updated");
    EXPECT_NE(read_file(file).find("changed"), std::string::npos);

    // A first save is "created", --force or not; provenance names the command line.
    const auto created = w.korvid({"memory", "add", "x", "-n", "Other one", "--force", "--json",
                                   "--description", "one line", "-t", "b", "-t", "a"});
    // The document is compared as text, so the order of its members is part of the contract, as is
    // that of the tags, which stay "b", "a" as given and are not sorted.
    EXPECT_EQ(
        json::dump_compact(document(created)),
        R"({"v":1,"data":{"primitive":"memory","operation":"created","item":{"id":"personal:memory:other-one","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"Other one","category":"project","sourceAgent":"unknown","description":"one line","tags":["b","a"],"sourceTool":"cli"},"key":"other-one","content":"x"}}})");
}

TEST(MemoryPersonal, KeysTheTreeRefuses) {
    World w;
    // An empty message marks the case that the option parser turns down with status 2. The others
    // reach the key check, which ends with status 1 and a message.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--key", "My-Key"},
         "invalid memory key 'My-Key': use lowercase letters, digits, hyphen or underscore "
         "(1-40 chars)"},
        {{"--key", "../escape"},
         "invalid memory key '../escape': use lowercase letters, digits, hyphen or underscore "
         "(1-40 chars)"},
        {{"--category", "misc"}, ""},
    };
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> args{"memory", "add", "c", "-n", "N"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = w.korvid(args);
        if (message.empty()) {
            EXPECT_EQ(run.exit_code, 2) << run.err; // a value outside the choice
            continue;
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "✘ " + message + "\n");
    }
    // "../escape" would land beside the memory folder if it were used as a file name; neither the
    // home nor that parent may have gained a file.
    EXPECT_FALSE(stdfs::exists(w.home / "escape.md"));
    EXPECT_FALSE(stdfs::exists(w.memory_dir() / ".." / "escape.md"));
}

TEST(MemoryPersonal, ArchiveAndRestore) {
    World w;
    w.personal("my-key", "Mine", "body");
    const stdfs::path active = w.memory_dir() / "my-key.md";
    // Archiving moves the file into this subfolder under the same name, so a key can be occupied
    // in either place.
    const stdfs::path archived = w.memory_dir() / ".archive" / "my-key.md";

    const auto archive = w.korvid({"memory", "archive", "my-key", "--scope", "personal"});
    EXPECT_EQ(archive.exit_code, 0) << archive.err;
    EXPECT_EQ(archive.out, "✓ Memory archived: my-key (personal)\n");
    EXPECT_FALSE(stdfs::exists(active));
    EXPECT_TRUE(stdfs::exists(archived));

    // The key is looked up among the active memories only, so a second archive finds nothing and
    // does not pass for a success.
    const auto twice = w.korvid({"memory", "archive", "my-key", "--scope", "personal"});
    EXPECT_EQ(twice.exit_code, 1);
    EXPECT_EQ(twice.out, "✘ Failed to archive memory: active memory 'my-key' does not exist\n");

    // An archived key is not saved over, with --force or without.
    const auto save = w.korvid({"memory", "add", "new", "-n", "x", "--key", "my-key", "--force"});
    EXPECT_EQ(save.exit_code, 1);
    EXPECT_EQ(save.out, "✘ memory 'my-key' is archived — restore it before saving\n");

    // --local names the scope. The next command leaves it out, and --status without a scope is a
    // usage error.
    const auto listed = w.korvid({"memory", "show", "--local", "--status", "archived", "--json"});
    EXPECT_EQ(keys_of(document(listed)), std::vector<std::string>{"my-key"});
    EXPECT_EQ(w.korvid({"memory", "show", "--status", "archived"}).exit_code, 2);

    const auto restore = w.korvid({"memory", "restore", "my-key", "--json"});
    // The restored item is built from the key alone: its name is "my-key" and its content is
    // empty, although the file was written with "Mine" and "body". Whoever needs the memory itself
    // has to read it with show.
    EXPECT_EQ(
        json::dump_compact(document(restore)),
        R"({"v":1,"data":{"primitive":"memory","operation":"restored","item":{"id":"personal:memory:my-key","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"my-key","category":"reference","sourceAgent":"unknown"},"key":"my-key","content":""}}})");
    EXPECT_TRUE(stdfs::exists(active));

    // The restore above emptied the archive, so the same command now has nothing to move.
    const auto missing = w.korvid({"memory", "restore", "my-key", "--json"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Failed to restore memory: archived memory 'my-key' does not exist\n");

    // Occupies the place the archive would move to while the active file is back. The move must be
    // refused, and both files must survive, since overwriting would lose one of them.
    write_file(archived, "left behind\n");
    const auto clash = w.korvid({"memory", "archive", "my-key"});
    EXPECT_EQ(clash.out,
              "✘ Failed to archive memory: memory 'my-key' already exists at the destination\n");
    EXPECT_TRUE(stdfs::exists(active));
    EXPECT_TRUE(stdfs::exists(archived));

    // The form of the key is checked first, so an impossible key is reported as invalid and not as
    // missing.
    const auto invalid = w.korvid({"memory", "archive", "My-Key", "--scope", "personal", "--json"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err, "Failed to archive memory: invalid memory key 'My-Key': use lowercase "
                           "letters, digits, hyphen or underscore (1-40 chars)\n");
    const auto archived_json = w.korvid({"memory", "archive", "other", "--json"});
    EXPECT_EQ(archived_json.exit_code, 1);
}

// A save the operating system refuses ends with the system's reason alone, no path.
TEST(MemoryPersonal, ARefusedWriteSaysTheSystemsReason) {
    World w;
    // A plain file stands where the directory .korvid is needed, so the system refuses any path
    // below it with "Not a directory".
    write_file(w.home / ".korvid", "where the folder belongs\n");
    const auto run = w.korvid({"memory", "add", "x", "-n", "Token refresh"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: unexpected OSError (Not a directory)\n");
}

TEST(MemoryPersonal, GroupAloneIsShowAndUsageErrors) {
    World w;
    w.personal("alpha", "Alpha", "a");
    const auto bare = w.korvid({"memory"});
    const auto show = w.korvid({"memory", "show"});
    EXPECT_EQ(bare.exit_code, 0);
    // The two outputs are compared with each other first, then with a fixed text, so both cannot
    // be wrong in the same way unnoticed.
    EXPECT_EQ(bare.out, show.out);
    EXPECT_EQ(bare.out, "[personal] alpha  Alpha\nfilters: category=project | tag=— | source=—\n");
    // One usage error for each command: an option the bare group does not take, a scope in the
    // wrong case, an unknown status, an id that is no number, a missing name, a missing key, and
    // --local against a hosted scope.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"memory", "--json"},
          {"memory", "show", "--scope", "Team"},
          {"memory", "show", "--status", "gone"},
          {"memory", "show", "--team-id", "four"},
          {"memory", "add", "content"},
          {"memory", "archive"},
          {"memory", "show", "--local", "--scope", "team"}}) {
        const auto run = w.korvid(args);
        EXPECT_EQ(run.exit_code, 2) << args.back() << run.err;
        EXPECT_EQ(run.out, "") << args.back();
    }
}

TEST(MemoryShow, BracketsInEveryFieldPrintAsTheyStand) {
    World w;
    // Every field holds text that a terminal formatter might read as a style tag. The values in
    // the front matter are quoted because an unquoted [ would begin a list in YAML.
    w.personal("br", "[bold]Name[/bold]", "[red]body[/red]",
               "description: \"[dim]desc\"\ntags:\n- \"[t]\"\nsource_agent: \"[a]\"\n");
    const auto index = w.korvid({"memory", "show"});
    EXPECT_EQ(index.out, "[personal] br  [bold]Name[/bold]  — [dim]desc\n"
                         "filters: category=project | tag=[t] | source=[a]\n");
    const auto full = w.korvid({"memory", "show", "br"});
    EXPECT_EQ(full.out, "[personal] [bold]Name[/bold]  (br)\n  project  #[t]  [a]\n  [dim]desc\n"
                        "\n[red]body[/red]\n");
    const auto added = w.korvid({"memory", "add", "b", "-n", "[x] y", "--key", "k"});
    // A save echoes the name as well, so its output needs the same care as that of show.
    EXPECT_EQ(lines_of(added.out)[0], "✓ Memory saved: [x] y (k, personal)");
}

TEST(MemoryShow, KeyLookupSearchAndFilters) {
    World w;
    // The three keys are chosen to overlap: "auth" occurs in both "auth-flow" and "oauth", while
    // "error-bodies" holds its search text in the body alone.
    w.personal("auth-flow", "Auth flow", "tokens", "tags:\n- api\n");
    w.personal("oauth", "OAuth", "third party", "category: feedback\n");
    w.personal("error-bodies", "Errors", "RFC-7807 bodies");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> keys;
        std::string err;
    };
    // "auth" yields just "auth-flow", so the match at the start of a key outranks the one inside
    // "oauth"; "th" starts neither and lists both. An exact key gives no note. The search ignores
    // case ("rfc-7807" finds "RFC-7807"), but a category does not ("Project" finds nothing).
    const Case cases[] = {
        {{"auth"}, {"auth-flow"}, "no exact key 'auth'; showing 'auth-flow'\n"},
        {{"th"}, {"auth-flow", "oauth"}, "no exact key 'th'; 2 partial matches:\n"},
        {{"zzz"}, {}, "no memory matching key 'zzz'\n"},
        {{"oauth"}, {"oauth"}, ""},
        {{"-q", "rfc-7807"}, {"error-bodies"}, ""},
        {{"-t", "api"}, {"auth-flow"}, ""},
        {{"-c", "Project"}, {}, ""},
        {{"-c", "project"}, {"auth-flow", "error-bodies"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"memory", "show", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = w.korvid(args);
        // Finding nothing is still status 0; the note on standard error is the sign of it.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const Json doc = document(run);
        EXPECT_EQ(keys_of(doc), c.keys) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
        // Facets describe the scope before any filter narrowed it.
        EXPECT_EQ(doc["data"]["facets"]["categories"], Json({"feedback", "project"}));
    }
    const auto one = w.korvid({"memory", "show", "auth"});
    // A single partial match is opened in full, just as an exact key would be, and not listed as a
    // row.
    EXPECT_EQ(one.out, "[personal] Auth flow  (auth-flow)\n  project  #api\n\ntokens\n");
    const auto none = w.korvid({"memory", "show", "zzz"});
    EXPECT_EQ(none.err,
              "no memory matching key 'zzz'\nNo memories found for the current filters.\n");
    // The filters line is printed even when no memory matches, so the user can see which values
    // would find something.
    EXPECT_EQ(none.out, "filters: category=feedback, project | tag=api | source=—\n");
}

TEST(MemoryShow, BrowseCapOfTheIndex) {
    World w;
    // 51 memories are one more than the index shows. The zero keeps the keys at one width: 7 gives
    // "m07" and 50 gives "m50".
    for (int i = 0; i < 51; ++i) {
        const std::string key = "m" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        w.personal(key, key, "b");
    }
    const auto run = w.korvid({"memory", "show"});
    // The 51 lines are 50 memories and the filters line; that the number equals the count of
    // memories is a coincidence.
    EXPECT_EQ(lines_of(run.out).size(), 51u);
    EXPECT_EQ(run.err, "showing 50 of 51 — narrow with a key, -q, or --category\n");
    // The cap applies to the printed index only; a JSON reader gets all 51 and no cut to notice.
    EXPECT_EQ(keys_of(document(w.korvid({"memory", "show", "--json"}))).size(), 51u);
}

// Where `show` reads from, by scope, link, cache and key. The hosted project answers "remote".
TEST(MemoryShow, ScopeTable) {
    // The last field is the number of requests the service must have seen, which tells a read from
    // the cache from one over the network.
    struct Case {
        std::string what;
        bool linked, cached, signed_in;
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
        std::size_t requests;
    };
    // The project's memories come before the personal ones wherever both are listed.
    const std::string both_cache =
        "[project] shared  Shared\n[personal] mine  Mine\nfilters: category=project | tag=— | "
        "source=—\n";
    const std::string personal_only =
        "[personal] mine  Mine\nfilters: category=project | tag=— | source=—\n";
    // Shared by two cases: plain output adds that it falls back to the personal scope and ends
    // with 0, while JSON output ends with 1, as a script could not tell the fallback from a real
    // answer.
    const std::string unavailable =
        "project memories unavailable (No cached memories and no API key. Run 'korvid sync' "
        "first.)";
    // Without --scope, plain output merges project and personal memories, whereas JSON lists one
    // scope: the project when connected, else the personal one. The cache is preferred even when
    // signed in, so just the connected case without a cache makes a request.
    const Case cases[] = {
        // A repository that names no project and holds no cache has no project memories.
        {"unlinked, nothing", false, false, false, {}, 0, personal_only, "", 0},
        {"unlinked, signed in",
         false,
         false,
         true,
         {"--json"},
         0,
         R"({"v":1,"data":{"memories":[{"id":"personal:memory:mine","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"Mine","category":"project","sourceAgent":"unknown"},"key":"mine","content":"b"}],"facets":{"categories":["project"],"sourceAgents":[],"tags":[]}}})"
         "\n",
         "",
         0},
        {"unlinked, a cache", false, true, false, {}, 0, both_cache, "", 0},
        {"linked, a cache, no key", true, true, false, {}, 0, both_cache, "", 0},
        {"linked, no cache, no key",
         true,
         false,
         false,
         {},
         0,
         personal_only,
         unavailable + "; showing personal scope\n",
         0},
        {"linked, no cache, no key, JSON",
         true,
         false,
         false,
         {"--json"},
         1,
         "",
         unavailable + "\n",
         0},
        {"connected, a cache: no network", true, true, true, {}, 0, both_cache, "", 0},
        {"connected, no cache: the hosted project",
         true,
         false,
         true,
         {},
         0,
         "[project] remote  Remote\n[personal] mine  Mine\nfilters: category=project | tag=— | "
         "source=—\n",
         "",
         1},
        {"connected JSON lists the project alone",
         true,
         true,
         true,
         {"--json"},
         0,
         R"({"v":1,"data":{"memories":[{"id":"project:memory:shared","owningScope":"project","scopeId":7,"status":"active","metadata":{"name":"Shared","category":"project","sourceAgent":"unknown"},"key":"shared","content":"Shared body"}],"facets":{"categories":["project"],"sourceAgents":[],"tags":[]}}})"
         "\n",
         "",
         0},
        {"project scope needs a connection",
         true,
         true,
         false,
         {"--scope", "project"},
         2,
         "",
         "",
         0},
        {"project scope, connected, cache",
         true,
         true,
         true,
         {"--scope", "project"},
         0,
         "[project] shared  Shared\nfilters: category=project | tag=— | source=—\n",
         "",
         0},
        {"personal scope leaves the project out",
         true,
         true,
         true,
         {"--scope", "personal"},
         0,
         personal_only,
         "",
         0},
        {"--local too", true, true, true, {"--local"}, 0, personal_only, "", 0},
    };
    for (const Case& c : cases) {
        // A fresh service and world for each case. The hosted row is named "remote" and the cached
        // one "shared", so the output itself shows which source was read.
        FakeService service;
        service.route("GET", "/api/agent/projects/7/memories",
                      {.body = json::dump_compact(
                           Json{{"memories", Json::array({row("remote", "Remote")})}})});
        World w;
        w.personal("mine", "Mine", "b");
        if (c.linked)
            w.link();
        if (c.cached)
            w.cache(Json::array({row("shared", "Shared")}));
        // Without signing in the address still points at the fake service, so a request made
        // without a key would be counted and fail the case.
        if (c.signed_in)
            w.sign_in(service);
        else
            w.env["KORVID_API_URL"] = service.base_url();
        std::vector<std::string> args{"memory", "show"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = w.korvid(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.what;
        // The table leaves the error text empty for usage errors, whose wording is not under test
        // here; their status and empty output still are.
        if (c.exit_code != 2) {
            EXPECT_EQ(run.err, c.err) << c.what;
        }
        EXPECT_EQ(service.request_count(), c.requests) << c.what;
    }
}

TEST(MemoryShow, OutsideAnyRepositoryOnlyPersonalAndNothingReported) {
    World w;
    TempDir outside;
    // The run starts in a folder that is not the repository of this world, which removes the
    // project side altogether.
    w.cwd = outside.path();
    w.personal("mine", "Mine", "b");
    const auto run = w.korvid({"memory", "show", "--json"});
    // Having no repository is a normal situation and not a failure, so not even a note may appear.
    EXPECT_EQ(run.err, "");
    const Json doc = document(run);
    EXPECT_EQ(doc["data"]["memories"][0]["owningScope"], "personal");
}

TEST(MemoryShow, ConflictIsTheLastKeyOfAnItem) {
    World w;
    w.link();
    // The row is finished in a lambda because conflict and id are set on it after row() has built
    // it. conflict is set before id here, yet has to come last in the output.
    w.cache(Json::array({[] {
        Json r = row("c", "C", {{"tags", {"x"}}, {"source_agent", "codex-cli"}});
        r["conflict"] = true;
        r["id"] = 31;
        return r;
    }()}));
    const auto run = w.korvid({"memory", "show", "--scope", "auto", "--json"});
    // The number 31 becomes the string "31"; a row without an id gets one such as
    // "project:memory:shared" instead. scopeId is null because the repository is linked but nobody
    // is signed in; the connected case in the scope table has 7 there.
    EXPECT_EQ(
        lines_of(run.out)[0],
        R"({"v":1,"data":{"memories":[{"id":"31","owningScope":"project","scopeId":null,"status":"active","metadata":{"name":"C","category":"project","sourceAgent":"codex-cli","tags":["x"]},"key":"c","content":"C body","conflict":true}],"facets":{"categories":["project"],"sourceAgents":["codex-cli"],"tags":["x"]}}})");
    (void)document(run);
}

} // namespace
} // namespace korvid::memory_e2e
