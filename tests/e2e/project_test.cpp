// `korvid project`: the real binary in temporary git repositories with a throwaway HOME,
// against the fake hosted service on loopback.

#include "hosted_workspace.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace stdfs = std::filesystem;
using json::Json;

using korvid::e2e::cockpit;
using korvid::e2e::KEY;
using Workspace = korvid::e2e::HostedWorkspace;

Json read_yaml(const stdfs::path& path) {
    return korvid::yaml::load(read_file(path));
}

// ---- create --------------------------------------------------------------------------------

class ProjectCreate : public ::testing::Test {
  protected:
    void answer(int status, std::string body) {
        ws.service.route("POST", "/api/agent/projects",
                         {.status = status, .body = std::move(body)});
    }
    Workspace ws;
};

TEST_F(ProjectCreate, ConnectsTheRepositoryKeepingEveryOtherSetting) {
    ws.repo.git({"remote", "add", "origin", "https://user:tok@github.com/acme/shop.git"});
    ws.write_config("team_id: 3\napi_key_env: KORVID_OTHER_KEY\nproject_name: old\n"
                    "zeta: [1, 2]\nproject_id: 1\nalpha: x\n");
    write_file(ws.global_config(), "api_url: https://elsewhere.example\nprojects:\n"
                                   "  /some/other/repo: '5'\n");
    answer(201, R"({"data": {"projectId": 42, "title": "Shop [v2]"}})");

    const auto run = ws.korvid({"project", "create", "-t", "Shop", "-d", "Backend API"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "⋮ Creating project: Shop");
    EXPECT_EQ(lines[1], "✓ Created project: Shop [v2] (ID: 42)");
    EXPECT_EQ(lines[2], "✓ Updated .korvid/.platform/config.yaml");
    EXPECT_EQ(lines[3], "✓ Saved project mapping to global config");
    EXPECT_EQ(lines[4], "");
    EXPECT_NE(run.out.find("Done!"), std::string::npos);
    EXPECT_NE(run.out.find("Project created: Shop [v2] (ID: 42)"), std::string::npos);
    EXPECT_NE(run.out.find("This repo is now connected. Run korvid sync to refresh context."),
              std::string::npos)
        << run.out;

    const auto request = ws.service.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/agent/projects");
    EXPECT_EQ(request.header("x-api-key"), KEY);
    // Key order as sent; the remote without its user information.
    EXPECT_EQ(request.body, R"({"title":"Shop","description":"Backend API",)"
                            R"("connectionType":"cli",)"
                            R"("repositoryRemote":"https://github.com/acme/shop.git"})");

    const Json config = read_yaml(paths::config_yaml(ws.repo.root()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : config.items())
        keys.push_back(key);
    // The configuration layer stamps a first save with installed_at.
    EXPECT_EQ(keys, (std::vector<std::string>{"team_id", "api_key_env", "project_name", "zeta",
                                              "project_id", "alpha", "api_url", "installed_at"}));
    EXPECT_EQ(config["project_id"], 42);
    EXPECT_EQ(config["api_key_env"], "KORVID_OTHER_KEY");
    EXPECT_EQ(config["project_name"], "old");
    EXPECT_EQ(config["api_url"], ws.service.base_url());

    const Json global = read_yaml(ws.global_config());
    EXPECT_EQ(global["api_url"], "https://elsewhere.example");
    EXPECT_EQ(global["projects"]["/some/other/repo"], "5");
    EXPECT_EQ(global["projects"][stdfs::canonical(ws.repo.root()).string()], "42");
}

TEST_F(ProjectCreate, AFreshRepositoryGetsExactlyItsKeys) {
    answer(200, R"({"projectId": "p-7", "title": "Fresh"})");
    const auto run = ws.korvid({"project", "create", "--title", "Fresh"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::string written = read_file(paths::config_yaml(ws.repo.root()));
    EXPECT_TRUE(written.starts_with("project_id: p-7\napi_url: " + ws.service.base_url() +
                                    "\napi_key_env: KORVID_API_KEY\ninstalled_at: "))
        << written;
    EXPECT_EQ(read_yaml(ws.global_config())["projects"][stdfs::canonical(ws.repo.root()).string()],
              "p-7");
    // Without a remote there is no repositoryRemote member.
    EXPECT_EQ(ws.service.last_request().body,
              R"({"title":"Fresh","description":"","connectionType":"cli"})");
}

TEST_F(ProjectCreate, NoConnectSendsTheRemoteAndTouchesNoFile) {
    ws.repo.git({"remote", "add", "origin", "git@github.com:acme/shop.git"});
    answer(201, R"({"projectId": 9, "title": "Shop"})");
    const auto run = ws.korvid({"project", "create", "-t", "Shop", "--no-connect"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("To connect this repo: korvid setup project 9"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Updated"), std::string::npos);
    EXPECT_NE(
        ws.service.last_request().body.find(R"("repositoryRemote":"git@github.com:acme/shop.git")"),
        std::string::npos);
    EXPECT_FALSE(stdfs::exists(ws.repo.root() / ".korvid"));
    EXPECT_FALSE(stdfs::exists(ws.global_config()));
}

TEST_F(ProjectCreate, OutsideARepositoryConnectingIsRefusedBeforeAnyRequest) {
    answer(201, R"({"projectId": 9, "title": "Shop"})");
    TempDir plain("korvid-plain");
    const auto run =
        ws.korvid({"project", "create", "-t", "Shop"}, ws.keyed(), std::nullopt, plain.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ Not in a git repository — cannot connect. Run from a git repo or use "
                       "--no-connect.\n");
    EXPECT_EQ(ws.service.request_count(), 0u);
    EXPECT_FALSE(stdfs::exists(plain / ".korvid"));

    const auto detached = ws.korvid({"project", "create", "-t", "Shop", "--no-connect"}, ws.keyed(),
                                    std::nullopt, plain.path());
    EXPECT_EQ(detached.exit_code, 0) << detached.out;
    EXPECT_EQ(ws.service.request_count(), 1u);
    EXPECT_EQ(ws.service.last_request().body.find("repositoryRemote"), std::string::npos);
}

TEST_F(ProjectCreate, WithoutAKeyNothingIsSent) {
    const auto run =
        ws.korvid({"project", "create", "-t", "Shop"}, {{"KORVID_API_URL", ws.service.base_url()}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ No API key found. Set KORVID_API_KEY or run korvid setup auth <key> "
                       "first.\n");
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(ProjectCreate, FailuresShowTheHttpLayersTextAndWriteNothing) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"401", 401, R"({"message": "key rejected"})", "✘ Failed to create project: "},
        {"404", 404, "{}", "✘ Failed to create project: "},
        {"500", 500, R"({"error": "boom"})", "✘ Failed to create project: "},
        {"not JSON", 201, "<html>",
         "✘ Failed to create project: Invalid JSON response creating project: "},
        {"no projectId", 201, R"({"title": "x"})",
         "✘ Failed to create project: Unexpected API response (missing projectId or title): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.status, c.body);
        const auto run = ws.korvid({"project", "create", "-t", "Shop"});
        EXPECT_EQ(run.exit_code, 1);
        const auto lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[0], "⋮ Creating project: Shop");
        EXPECT_EQ(lines[1].rfind(c.error_prefix, 0), 0u) << lines[1];
        EXPECT_EQ(run.out.find(KEY), std::string::npos);
    }
    const auto env = ws.closed();
    const auto closed = ws.korvid({"project", "create", "-t", "Shop"}, env);
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_NE(closed.out.find("✘ Failed to create project: Network error creating project: "),
              std::string::npos)
        << closed.out;
    EXPECT_FALSE(stdfs::exists(ws.repo.root() / ".korvid"));
    EXPECT_FALSE(stdfs::exists(ws.global_config()));
}

// ---- list ----------------------------------------------------------------------------------

class ProjectList : public ::testing::Test {
  protected:
    void answer(int status, std::string body) {
        ws.service.route("GET", "/api/agent/projects", {.status = status, .body = std::move(body)});
    }
    Workspace ws;
};

TEST_F(ProjectList, JsonCarriesEveryRecordInTheServicesOrder) {
    const std::string sixty_one(61, 'd');
    answer(200, R"({"projects": [
        {"id": 3, "title": "Zeta", "description": ")" +
                    sixty_one + R"(", "active": false, "githubRepoOwner": "acme",
         "githubRepoName": "zeta", "githubBranch": "main", "extra": 1},
        {"id": 1, "title": null, "description": null},
        {"title": "no id"},
        {"id": 2}]})");
    const Json doc = cockpit(ws.korvid({"project", "list", "--json"}));
    EXPECT_EQ(doc["data"]["projects"],
              Json::parse(R"([{"id":3,"title":"Zeta","description":")" + sixty_one +
                          R"(","active":false,"github_owner":"acme","github_repo":"zeta",)"
                          R"("github_branch":"main"},)"
                          R"({"id":1,"title":"","description":"","active":true,)"
                          R"("github_owner":null,"github_repo":null,"github_branch":null},)"
                          R"({"id":2,"title":"","description":"","active":true,)"
                          R"("github_owner":null,"github_repo":null,"github_branch":null}])"));
    const auto request = ws.service.last_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/agent/projects");
    EXPECT_EQ(request.header("x-api-key"), KEY);
}

// An id is shown as the service sent it or not at all: digits past 64 bits (read as a float),
// a float and a flag would each name another project.
TEST_F(ProjectList, AnIdIsShownAsSentOrNotAtAll) {
    answer(200, R"({"projects": [
        {"id": -9223372036854775809, "title": "Past"},
        {"id": 7.0, "title": "Float"},
        {"id": true, "title": "Flag"},
        {"id": 18446744073709551615, "title": "Top"},
        {"id": "12", "title": "Text"}]})");
    const Json doc = cockpit(ws.korvid({"project", "list", "--json"}));
    std::vector<std::pair<std::string, std::string>> listed;
    for (const Json& project : doc["data"]["projects"])
        listed.emplace_back(project["id"].dump(), project["title"].get<std::string>());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"18446744073709551615", "Top"}, {"12", "Text"}}));
    auto wide = ws.keyed();
    wide["COLUMNS"] = "200";
    const auto table = ws.korvid({"project", "list"}, wide);
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out.find("9223372036854775808"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("Past"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("18446744073709551615"), std::string::npos) << table.out;
}

TEST_F(ProjectList, TableShortensLongDescriptionsOnly) {
    const std::string sixty(60, 'a');
    const std::string sixty_one = "é" + std::string(60, 'b');
    answer(200, R"({"projects": [
        {"id": 10, "title": "Exact [x]", "description": ")" +
                    sixty + R"("},
        {"id": 2, "title": "Long", "description": ")" +
                    sixty_one + R"("}]})");
    auto wide = ws.keyed();
    wide["COLUMNS"] = "200";
    const auto run = ws.korvid({"project", "list"}, wide);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("Projects"), std::string::npos);
    EXPECT_NE(run.out.find(sixty), std::string::npos);
    EXPECT_NE(run.out.find("Exact [x]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("é" + std::string(56, 'b') + "..."), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(std::string(57, 'b')), std::string::npos);
    // The service's order, not sorted.
    EXPECT_LT(run.out.find("10"), run.out.find(" 2 "));
}

TEST_F(ProjectList, FailuresAnswerTheCockpitWithAnEmptyList) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string text;
        int text_exit;
    };
    const std::string failed = "✘ Could not fetch projects. Check your API key and network.\n";
    const std::vector<Case> cases = {
        {"empty", 200, R"({"projects": []})", "⋮ No projects found for this API key.\n", 0},
        {"no member", 200, R"({"other": 1})", "⋮ No projects found for this API key.\n", 0},
        {"null member", 200, R"({"projects": null})", failed, 1},
        {"401", 401, "{}", failed, 1},
        {"404", 404, "{}", failed, 1},
        {"500", 500, "{}", failed, 1},
        {"not JSON", 200, "<html>", failed, 1},
        {"JSON but no object", 200, "[1, 2]", failed, 1},
        {"a list member that is no list", 200, R"({"projects": {"id": 1}})", failed, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.status, c.body);
        EXPECT_EQ(cockpit(ws.korvid({"project", "list", "--json"})),
                  Json::parse(R"({"v":1,"data":{"projects":[]}})"));
        const auto run = ws.korvid({"project", "list"});
        EXPECT_EQ(run.exit_code, c.text_exit);
        EXPECT_EQ(run.out, c.text);
    }
    const auto closed = ws.closed();
    EXPECT_EQ(cockpit(ws.korvid({"project", "list", "--json"}, closed))["data"]["projects"],
              Json::array());
    EXPECT_EQ(ws.korvid({"project", "list"}, closed).out, failed);

    ws.service.clear_requests();
    const std::map<std::string, std::string> no_key{{"KORVID_API_URL", ws.service.base_url()}};
    EXPECT_EQ(cockpit(ws.korvid({"project", "list", "--json"}, no_key))["data"]["projects"],
              Json::array());
    const auto run = ws.korvid({"project", "list"}, no_key);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ No API key found. Set KORVID_API_KEY or run korvid setup auth <key>.\n");
    EXPECT_EQ(ws.service.request_count(), 0u);
}

// ---- show ----------------------------------------------------------------------------------

TEST(ProjectShow, JsonReadsTheConfigurationAsStored) {
    Workspace ws;
    struct Case {
        std::string config;
        std::string data;
    };
    const std::string url = ws.service.base_url();
    const std::vector<Case> cases = {
        {"project_id: '42'\nproject_name: Shop\napi_url: " + url + "\n",
         R"({"project_id":42,"project_name":"Shop","api_url":")" + url + R"("})"},
        {"project_id: 0\nproject_name: ''\n",
         R"({"project_id":null,"project_name":null,"api_url":"https://api.korvid.dev"})"},
        {"team_id: 3\n",
         R"({"project_id":null,"project_name":null,"api_url":"https://api.korvid.dev"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ws.write_config(c.config);
        EXPECT_EQ(cockpit(ws.korvid({"project", "show", "--json"}, {}))["data"],
                  Json::parse(c.data));
    }
    EXPECT_EQ(ws.service.request_count(), 0u);
}

// An id that no integer holds as written (digits past 64 bits, read as a float) or a flag goes
// out as no other project's id: the document is refused as for any id that is no integer.
TEST(ProjectShow, JsonSendsNoOtherProjectsId) {
    Workspace ws;
    for (const char* id : {"-9223372036854775809", "7.0", "true"}) {
        SCOPED_TRACE(id);
        ws.write_config(std::string("project_id: ") + id + "\n");
        const auto run = ws.korvid({"project", "show", "--json"}, {});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "✘ Invalid project config. Run korvid setup to recreate.\n");
    }
    ws.write_config("project_id: 18446744073709551615\n");
    EXPECT_EQ(cockpit(ws.korvid({"project", "show", "--json"}, {}))["data"]["project_id"].dump(),
              "18446744073709551615");
}

TEST(ProjectShow, PanelShowsTheIdAndAnyUrlButTheDefault) {
    Workspace ws;
    ws.write_config("project_id: '42'\napi_url: https://api.korvid.dev\n");
    auto run = ws.korvid({"project", "show"}, {});
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("korvid Project Config"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Project ID: 42"), std::string::npos);
    EXPECT_EQ(run.out.find("API URL"), std::string::npos);

    ws.write_config("project_id: 42\napi_url: https://api.korvid.dev/\n");
    run = ws.korvid({"project", "show"}, {});
    EXPECT_NE(run.out.find("API URL: https://api.korvid.dev/"), std::string::npos) << run.out;

    ws.write_config("project_name: Shop\n");
    run = ws.korvid({"project", "show"}, {});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "⚠ Project: no project is linked to this repository — run korvid setup to "
                       "link one\n");
}

// The URL shown is the one every command that talks to the service uses: KORVID_API_URL over
// the repository file's.
TEST(ProjectShow, TheUrlIsTheOneInUse) {
    Workspace ws;
    ws.write_config("project_id: 42\napi_url: https://file.example\n");
    const std::map<std::string, std::string> env = {{"KORVID_API_URL", "https://env.example"}};
    const auto panel = ws.korvid({"project", "show"}, env);
    EXPECT_NE(panel.out.find("API URL: https://env.example"), std::string::npos) << panel.out;
    EXPECT_EQ(panel.out.find("file.example"), std::string::npos) << panel.out;
    EXPECT_EQ(cockpit(ws.korvid({"project", "show", "--json"}, env))["data"]["api_url"],
              "https://env.example");
    EXPECT_EQ(cockpit(ws.korvid({"project", "show", "--json"}, {}))["data"]["api_url"],
              "https://file.example");
}

TEST(ProjectShow, MissingRepositoryOrConfigurationIsAnErrorInBothModes) {
    Workspace ws;
    TempDir plain("korvid-plain");
    struct Case {
        const char* what;
        std::string config; // empty: none written
        bool in_repo;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"outside a repository", "", false, "✘ Not in a git repository.\n"},
        {"no configuration", "", true, "✘ No project config found. Run korvid setup first.\n"},
        {"an empty configuration", "{}\n", true,
         "✘ Invalid project config. Run korvid setup to recreate.\n"},
        {"a configuration that is no mapping", "- 1\n", true,
         "✘ Invalid project config. Run korvid setup to recreate.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.config.empty())
            ws.write_config(c.config);
        for (const bool as_json : {false, true}) {
            std::vector<std::string> args{"project", "show"};
            if (as_json)
                args.push_back("--json");
            const auto run =
                ws.korvid(args, {}, std::nullopt, c.in_repo ? stdfs::path() : plain.path());
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.out, c.out);
        }
    }
}

// ---- metadata ------------------------------------------------------------------------------

class ProjectMetadata : public ::testing::Test {
  protected:
    void answer(int status, std::string body) {
        ws.service.route("GET", "/api/agent/projects/42/metadata",
                         {.status = status, .body = std::move(body)});
    }
    Workspace ws;
};

TEST_F(ProjectMetadata, JsonFillsTheRecordFromTheAnswer) {
    ws.write_config("project_id: '42'\n");
    answer(200, R"({"project_id": 42, "title": "Shop", "active": false,
        "team": {"name": "Core"}, "subscription": {"effective_tier": "pro"},
        "automations": {"github_connected": true, "nightly": false}})");
    EXPECT_EQ(cockpit(ws.korvid({"project", "metadata", "--json"}))["data"],
              Json::parse(R"({"project_id":42,"title":"Shop","active":false,)"
                          R"("github_connected":true,"team":{"name":"Core"},)"
                          R"("subscription":{"effective_tier":"pro"},)"
                          R"("automations":{"github_connected":true,"nightly":false}})"));
    const auto request = ws.service.last_request();
    EXPECT_EQ(request.target, "/api/agent/projects/42/metadata");
    EXPECT_EQ(request.header("x-api-key"), KEY);

    const auto run = ws.korvid({"project", "metadata"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    for (const char* line : {"korvid Project Metadata", "Project: Shop (ID: 42)",
                             "GitHub connected: yes", "Tier: pro", "Team: Core"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST_F(ProjectMetadata, SparseAnswersTable) {
    ws.write_config("project_id: 42\n");
    struct Case {
        std::string body;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        bool github;
    };
    const std::vector<Case> cases = {
        {"{}", {"Project:  (ID: 42)", "GitHub connected: no"}, {"Tier", "Team"}, false},
        {R"({"subscription": {}, "team": {}, "automations": {"x": 1}})",
         {"GitHub connected: no"},
         {"Tier", "Team"},
         false},
        {R"({"subscription": {"seats": 2}, "team": {"id": 1}})",
         {"Tier: unknown", "Team: "},
         {},
         false},
        {R"({"automations": {"github_connected": "yes"}})", {"GitHub connected: no"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer(200, c.body);
        const auto run = ws.korvid({"project", "metadata"});
        ASSERT_EQ(run.exit_code, 0) << run.out;
        for (const auto& text : c.present)
            EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
        for (const auto& text : c.absent)
            EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
        const Json data = cockpit(ws.korvid({"project", "metadata", "--json"}))["data"];
        EXPECT_EQ(data["project_id"], 42);
        EXPECT_EQ(data["github_connected"], c.github);
    }
}

TEST_F(ProjectMetadata, FailuresGiveTheFallbackDocument) {
    const std::string fallback_42 = R"({"project_id":42,"title":"","active":true,)"
                                    R"("github_connected":false,"team":null,)"
                                    R"("subscription":null,"automations":null})";
    ws.write_config("project_id: '42'\n");
    const std::string failed =
        "✘ Could not fetch project metadata. Check your API key and network.\n";
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {401, "{}"}, {404, "{}"}, {500, "{}"}, {200, "<html>"}, {200, "[1]"}}) {
        SCOPED_TRACE(std::to_string(status) + " " + body);
        answer(status, body);
        EXPECT_EQ(cockpit(ws.korvid({"project", "metadata", "--json"}))["data"],
                  Json::parse(fallback_42));
        const auto run = ws.korvid({"project", "metadata"});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, failed);
    }
    const auto closed = ws.closed();
    EXPECT_EQ(cockpit(ws.korvid({"project", "metadata", "--json"}, closed))["data"],
              Json::parse(fallback_42));

    ws.service.clear_requests();
    const std::map<std::string, std::string> no_key{{"KORVID_API_URL", ws.service.base_url()}};
    EXPECT_EQ(cockpit(ws.korvid({"project", "metadata", "--json"}, no_key))["data"],
              Json::parse(fallback_42));
    const auto run = ws.korvid({"project", "metadata"}, no_key);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "✘ No API key found. Set KORVID_API_KEY or run korvid setup auth <key>.\n");
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(ProjectMetadata, WithoutALinkedProject) {
    TempDir plain("korvid-plain");
    const Json fallback_0 =
        Json::parse(R"({"project_id":0,"title":"","active":true,"github_connected":false,)"
                    R"("team":null,"subscription":null,"automations":null})");
    EXPECT_EQ(cockpit(ws.korvid({"project", "metadata", "--json"}, ws.keyed(), std::nullopt,
                                plain.path()))["data"],
              fallback_0);
    ws.write_config("project_id: ''\n");
    EXPECT_EQ(cockpit(ws.korvid({"project", "metadata", "--json"}))["data"], fallback_0);
    const auto run = ws.korvid({"project", "metadata"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Project: no project is linked"), std::string::npos) << run.err;
    EXPECT_EQ(ws.service.request_count(), 0u);
}

} // namespace

namespace {

// A base URL the key may not be sent to (plain http off loopback) is no usable key for the
// cockpit's documents: they still answer, with nothing sent. The text views keep the refusal.
TEST(ProjectCockpit, ARefusedBaseUrlStillAnswersTheDocuments) {
    korvid::e2e::HostedWorkspace ws;
    ws.write_config("project_id: 42\n");
    std::map<std::string, std::string> refused = ws.keyed();
    refused["KORVID_API_URL"] = "http://example.invalid";

    const auto list = ws.korvid({"project", "list", "--json"}, refused);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(cockpit(list), Json::parse(R"({"v":1,"data":{"projects":[]}})"));
    const auto metadata = ws.korvid({"project", "metadata", "--json"}, refused);
    EXPECT_EQ(metadata.exit_code, 0) << metadata.err;
    EXPECT_EQ(cockpit(metadata)["data"]["project_id"], 42);

    for (const char* command : {"list", "metadata"}) {
        SCOPED_TRACE(command);
        const auto text = ws.korvid({"project", command}, refused);
        EXPECT_EQ(text.exit_code, 1);
        EXPECT_NE(text.err.find("Refusing to send the API key to 'http://example.invalid' (set "
                                "in KORVID_API_URL)"),
                  std::string::npos)
            << text.err;
    }
    EXPECT_EQ(ws.service.request_count(), 0u);
}

// A project id that cannot be a path segment is never requested and never ends in a bare
// error class.
TEST(ProjectCockpit, AnIdThatIsNoPathSegmentIsReportedPlainly) {
    korvid::e2e::HostedWorkspace ws;
    ws.write_config("project_id: ab/../c\n");
    const auto text = ws.korvid({"project", "metadata"});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(text.out, "✘ Could not fetch project metadata. Check your API key and network.\n");
    EXPECT_EQ(text.err.find("unexpected"), std::string::npos) << text.err;
    const auto document = ws.korvid({"project", "metadata", "--json"});
    EXPECT_EQ(document.exit_code, 1);
    EXPECT_EQ(document.err.find("unexpected"), std::string::npos) << document.err;
    EXPECT_EQ(ws.service.request_count(), 0u);
}

} // namespace
