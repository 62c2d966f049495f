// Project resolution against the fake service in real git repositories: what reaches the
// request (never credentials), the team id, the answers the service may give, the saved
// configuration, and the remedy of each failure code.

#include "korvid/services/project_sync/resolve.hpp"

#include "fakeservice/fake_service.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/json/json.hpp"

#include "log_capture.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace korvid::project_sync {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testkit::CannedResponse;
using testkit::FakeService;
using testkit::GitRepo;

const std::string KEY = "resolve-key-0123456789";
const std::string RESOLVE = "/api/agent/projects/resolve";

class ResolveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        repo.git({"remote", "add", "origin", "https://github.com/acme/widgets.git"});
        answer(Json{{"projectId", 42}, {"title", "Widgets"}, {"created", true}});
    }
    void answer(const Json& body, int status = 200) {
        service.route("POST", RESOLVE, CannedResponse{.status = status, .body = body.dump()});
    }
    ProjectResolution resolve(std::optional<long long> team = std::nullopt) {
        return resolve_project_id(repo.root(), KEY, service.base_url(), team);
    }
    Json sent() const { return Json::parse(service.last_request().body); }
    Json config() const { return local_config::load_local_config(repo.root()); }

    FakeService service;
    GitRepo repo;
};

TEST_F(ResolveTest, ASuccessSavesTheIdBesideTheKeysAlreadyThere) {
    local_config::save_local_config(repo.root(), Json{{"agents", Json::array({"claude-code"})},
                                                      {"installed_at", "2024-05-01T10:20:30Z"}});
    const ProjectResolution result = resolve();
    ASSERT_TRUE(result.ok()) << result.reason.value_or("");
    EXPECT_EQ(result.project_id, 42);
    EXPECT_EQ(result.title, "Widgets");
    EXPECT_TRUE(result.created);
    EXPECT_EQ(result.reason, std::nullopt);
    EXPECT_EQ(result.code, std::nullopt);
    EXPECT_EQ(sent(), Json({{"repositoryRemote", "https://github.com/acme/widgets.git"}}));
    EXPECT_EQ(config(), Json({{"agents", Json::array({"claude-code"})},
                              {"installed_at", "2024-05-01T10:20:30Z"},
                              {"project_id", 42}}));
}

TEST_F(ResolveTest, TheRemoteIsSentWithoutCredentialsAndTheScpFormAsItStands) {
    struct Case {
        std::string origin;
        std::optional<std::string> sent; // absent: only the secret's absence is checked
    };
    const std::vector<Case> cases = {
        {"https://deploy:ghp_SECRETTOKEN@github.com/acme/widgets.git",
         "https://github.com/acme/widgets.git"},
        {"https://x-access-token:ghs_SECRETTOKEN@github.com/acme/w", "https://github.com/acme/w"},
        // A token alone in the user part is as secret as a user and password.
        {"https://ghp_SECRETTOKEN@github.com/acme/w.git", "https://github.com/acme/w.git"},
        {"ssh://git:SECRETTOKEN@example.com:2222/acme/w.git", "ssh://example.com:2222/acme/w.git"},
        {"  https://u:SECRETTOKEN@example.com/w.git\n", "https://example.com/w.git"},
        {"deploy:SECRETTOKEN@github.com:acme/w.git", std::nullopt},
        {"git@github.com:acme/widgets.git", "git@github.com:acme/widgets.git"},
    };
    for (const auto& c : cases) {
        repo.git({"config", "remote.origin.url", c.origin});
        service.clear_requests();
        const testkit::LogCapture logs;
        ASSERT_TRUE(resolve().ok()) << c.origin;
        if (c.sent) {
            EXPECT_EQ(sent()["repositoryRemote"], *c.sent);
        }
        // Debug lines (the git runs among them) never carry the secret either.
        for (const auto& line : logs.messages())
            EXPECT_EQ(line.find("SECRETTOKEN"), std::string::npos) << line;
        for (const auto& request : service.requests()) {
            const std::string everything = request.target + request.body;
            EXPECT_EQ(everything.find("SECRETTOKEN"), std::string::npos) << c.origin;
            for (const auto& [name, value] : request.headers)
                EXPECT_EQ(value.find("SECRETTOKEN"), std::string::npos) << name;
        }
    }
}

TEST_F(ResolveTest, TheTeamIdComesFromTheCallerElseTheConfiguration) {
    local_config::save_local_config(repo.root(), Json{{"team_id", 7}});
    ASSERT_TRUE(resolve().ok());
    EXPECT_EQ(sent()["teamId"], 7);
    EXPECT_EQ(config()["team_id"], 7);

    ASSERT_TRUE(resolve(9).ok());
    EXPECT_EQ(sent()["teamId"], 9);
    EXPECT_EQ(config()["team_id"], 9);

    // 0 is a team id the caller gave, not a missing one.
    ASSERT_TRUE(resolve(0).ok());
    EXPECT_EQ(sent()["teamId"], 0);
}

TEST_F(ResolveTest, NothingIsAskedWithoutCredentialsOrAnOrigin) {
    for (const auto& [key, url] :
         std::vector<std::pair<std::string, std::string>>{{KEY, ""}, {"", service.base_url()}}) {
        const ProjectResolution result = resolve_project_id(repo.root(), key, url);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.reason, "not signed in");
        EXPECT_EQ(result.code, "not_signed_in");
    }
    repo.git({"remote", "remove", "origin"});
    const ProjectResolution result = resolve();
    EXPECT_EQ(result.reason, "this repo has no origin remote");
    EXPECT_EQ(result.code, "no_origin");
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_FALSE(stdfs::exists(paths::config_yaml(repo.root())));
}

TEST_F(ResolveTest, EachAnswerOfTheServiceGivesItsOutcome) {
    struct Case {
        const char* name;
        Json body;
        int status;
        std::optional<long long> id;
        const char* reason; // prefix
        std::optional<std::string> code;
        bool created;
    };
    const std::vector<Case> cases = {
        {"text id", Json{{"projectId", "42"}, {"title", "W"}}, 200, 42, "", std::nullopt, false},
        {"float id, wrapped", Json{{"data", {{"projectId", 43.9}, {"title", "W"}}}}, 201, 43, "",
         std::nullopt, false},
        {"null id", Json{{"projectId", nullptr}, {"title", "W"}}, 200, std::nullopt,
         "the server returned no usable project id", "bad_response", false},
        {"word id", Json{{"projectId", "forty"}, {"title", "W"}}, 200, std::nullopt,
         "the server returned no usable project id", "bad_response", false},
        {"no title", Json{{"projectId", 42}}, 200, std::nullopt,
         "could not reach korvid (RuntimeError)", "unreachable", false},
        {"ambiguous team",
         Json{{"code", "ambiguous_team"}, {"message", "Several teams: pass one of 3, 5"}}, 409,
         std::nullopt, "", "ambiguous_team", false},
        {"rate limited", Json::object(), 429, std::nullopt, "", "rate_limited", false},
    };
    for (const auto& c : cases) {
        answer(c.body, c.status);
        const ProjectResolution result = resolve();
        EXPECT_EQ(result.project_id, c.id) << c.name;
        EXPECT_EQ(result.ok(), c.id.has_value()) << c.name;
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.reason.value_or("").rfind(c.reason, 0), 0u)
            << c.name << ": " << result.reason.value_or("<none>");
        EXPECT_EQ(result.created, c.created) << c.name;
    }
    // A refusal's message is the client's curated text, shown as it stands.
    answer(Json{{"code", "ambiguous_team"}, {"message", "Several teams: pass one of 3, 5"}}, 409);
    EXPECT_NE(resolve().reason.value_or("").find("3, 5"), std::string::npos);
}

TEST_F(ResolveTest, AnUnreachableServiceNamesOnlyTheErrorClass) {
    const ProjectResolution result = resolve_project_id(
        repo.root(), KEY, "http://127.0.0.1:" + std::to_string(FakeService::closed_port()));
    EXPECT_EQ(result.code, "unreachable");
    EXPECT_EQ(result.reason, "could not reach korvid (RuntimeError)");
}

TEST_F(ResolveTest, AConfigurationThatCannotBeWrittenLeavesTheRepositoryUnlinked) {
    // A folder where the configuration file belongs: unreadable and unwritable, even for root.
    stdfs::create_directories(paths::config_yaml(repo.root()) / "inside");
    const ProjectResolution result = resolve();
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.project_id, std::nullopt);
    EXPECT_EQ(result.code, "config_unwritable");
    EXPECT_EQ(result.reason, "could not save the project id locally (OSError)");
    EXPECT_EQ(remedy(*result.code), REMEDIES[9].text);
}

TEST_F(ResolveTest, AReadOnlyConfigurationFolderLeavesTheRepositoryUnlinked) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes through permission bits; the folder case above covers it";
    local_config::save_local_config(repo.root(), Json{{"agents", Json::array()}});
    const stdfs::path dir = paths::platform_dir(repo.root());
    stdfs::permissions(dir, stdfs::perms(0555));
    const ProjectResolution result = resolve();
    stdfs::permissions(dir, stdfs::perms(0755));
    EXPECT_EQ(result.code, "config_unwritable");
    EXPECT_FALSE(config().contains("project_id"));
}

TEST_F(ResolveTest, APendingAttestationIsFiledFirstWhetherOrNotResolutionRuns) {
    struct Case {
        const char* name;
        std::optional<Json> project_id; // absent: no key in the configuration
        bool with_origin;
        bool resolves;
    };
    const std::vector<Case> cases = {
        {"linked", Json(12), true, false},
        {"zero", Json(0), true, true},
        {"empty text", Json(""), true, true},
        {"no key", std::nullopt, true, true},
        {"resolution fails", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        // Each attestation is written for HEAD's (empty) change and goes to HEAD.
        repo.git({"commit", "-q", "--allow-empty", "-m", c.name});
        const std::string head = repo.head();
        Json config = Json::object();
        if (c.project_id)
            config["project_id"] = *c.project_id;
        local_config::save_local_config(repo.root(), config);
        if (!c.with_origin)
            repo.git({"remote", "remove", "origin"});
        testkit::write_file(paths::commit_attestation(repo.root()),
                            "staged_diff_hash: '" +
                                *staged_hash::commit_diff_hash(repo.root(), head) +
                                "'\nsummary: one change\ntask_type: chore\n");
        service.clear_requests();

        const auto [attestation, resolution] =
            resolve_if_unlinked(repo.root(), KEY, service.base_url());
        EXPECT_TRUE(attestation.found) << c.name;
        EXPECT_EQ(attestation.error, std::nullopt) << c.name;
        EXPECT_TRUE(stdfs::exists(paths::attestations_dir(repo.root()) / (head + ".yaml")))
            << c.name;
        EXPECT_FALSE(stdfs::exists(paths::commit_attestation(repo.root()))) << c.name;
        EXPECT_EQ(resolution.has_value(), c.resolves) << c.name;
        EXPECT_EQ(service.request_count(), c.resolves && c.with_origin ? 1u : 0u) << c.name;
        if (resolution) {
            EXPECT_EQ(resolution->ok(), c.with_origin) << c.name;
        }
        if (!c.with_origin)
            repo.git({"remote", "add", "origin", "https://github.com/acme/widgets.git"});
    }
}

TEST(Remedy, EachCodeHasItsTextAndEveryOtherTheUnreachableOne) {
    const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
        {"key_rejected", "Run `korvid auth login`."},
        {"ambiguous_team", "You belong to several teams. Retry naming one of the ids above \u2014 "
                           "`korvid sync --team-id <id>` on the CLI, the `team_id` argument on "
                           "the MCP sync tool. It is saved, so this is asked once."},
        {"repo_ambiguous", "Two projects on your team claim this repository. Someone has to "
                           "decide which one owns it before this repo can sync."},
        {"repo_conflict", "This repository already has a project. Run `korvid sync` again; the "
                          "next resolve should find it."},
        {"not_a_member", "Ask a team admin to add you, or pass a `--team-id` you belong to."},
        {"capacity", "This team is at its project limit. Link this repo to an existing project "
                     "with `korvid setup project <id>`, or contact korvid."},
        {"bad_remote", "korvid identifies a repo by its origin remote. Check `git remote -v`."},
        {"not_signed_in", "Run `korvid auth login` and they upload on the next `korvid sync`."},
        {"no_origin", "korvid identifies a repo by its origin remote, and this one has none. Add "
                      "one with `git remote add origin <url>`."},
        {"config_unwritable",
         "The project resolved but the id could not be saved. Fix permissions on "
         ".korvid/.platform/config.yaml \u2014 until then every sync re-resolves."},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(remedy(code), text) << *code;
    for (const std::optional<std::string_view> other :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>("unreachable"),
          std::optional<std::string_view>("bad_response"),
          std::optional<std::string_view>("rate_limited")})
        EXPECT_EQ(remedy(other),
                  "They will upload on the next `korvid sync` that can reach a project.");
}

} // namespace
} // namespace korvid::project_sync
