#include "korvid/services/repo_identity.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvid::repo_identity {
namespace {

using Opt = std::optional<std::string>;

struct RemoteCase {
    std::string remote;
    Opt key;
    Opt stripped; // what origin_remote sends
};

// Every remote goes through a real repository's configuration, as it is read in use.
TEST(RepoIdentity, OriginRemoteTableThroughGit) {
    const std::vector<RemoteCase> cases = {
        {"git@host:Owner/Name.git", "host/owner/name", "git@host:Owner/Name.git"},
        {"ssh://git@host:22/owner/name.git", "host/owner/name", "ssh://host:22/owner/name.git"},
        {"https://host/owner/name", "host/owner/name", "https://host/owner/name"},
        {"https://host/owner/name/", "host/owner/name", "https://host/owner/name/"},
        {"https://host/owner/name.git/", "host/owner/name", "https://host/owner/name.git/"},
        {"HTTPS://HOST/Owner/Name", "host/owner/name", "HTTPS://HOST/Owner/Name"},
        {"https://host/group/sub/name.git", "host/group/sub/name",
         "https://host/group/sub/name.git"},
        {"https://host//owner//name", "host/owner/name", "https://host//owner//name"},
        {"https://host/name", std::nullopt, "https://host/name"},
        {"https://host", std::nullopt, "https://host"},
        {"https://host/owner/Name.GIT", "host/owner/name.git", "https://host/owner/Name.GIT"},
        {"https://host/owner/name.git?x=1#top", "host/owner/name",
         "https://host/owner/name.git?x=1#top"},
        {"https://user:ghp_secret@host/owner/name.git", "host/owner/name",
         "https://host/owner/name.git"},
        {"https://x-access-token:tok@en@host:8443/owner/name", "host/owner/name",
         "https://host:8443/owner/name"},
        {"user:ghp_secret@host:owner/name", "host/owner/name", "host:owner/name"},
        {"host:owner/name", "host/owner/name", "host:owner/name"},
        {"git@host:22/owner/name", "host/22/owner/name", "git@host:22/owner/name"},
        {"git@host:/srv/owner/name.git", "host/srv/owner/name", "git@host:/srv/owner/name.git"},
        {"h:owner/name", std::nullopt, "h:owner/name"},
        {"C:\\repos\\name", std::nullopt, "C:\\repos\\name"},
        {"C:/repos/name", std::nullopt, "C:/repos/name"},
        {"git@h:owner/name", "h/owner/name", "git@h:owner/name"},
        {"/srv/git/name.git", std::nullopt, "/srv/git/name.git"},
        {"../owner/name", std::nullopt, "../owner/name"},
        {"dir/sub:owner/name", std::nullopt, "dir/sub:owner/name"},
        {"file:///srv/git/owner/name.git", std::nullopt, "file:///srv/git/owner/name.git"},
        {"ssh://git@[::1]:22/owner/name", "::1/owner/name", "ssh://[::1]:22/owner/name"},
        {"https://[host/owner/name", std::nullopt, "https://[host/owner/name"},
        {"https://host/owner/name@tag", "host/owner/name@tag", "https://host/owner/name@tag"},
        {"https://GITHUB.com/\xc3\x84pfel/N\xc3\xa4me", "github.com/\xc3\xa4pfel/n\xc3\xa4me",
         "https://GITHUB.com/\xc3\x84pfel/N\xc3\xa4me"},
    };
    testkit::GitRepo repo;
    std::filesystem::create_directories(repo.root() / "sub" / "dir");
    EXPECT_EQ(repo_key_for(repo.root()), std::nullopt);
    EXPECT_EQ(origin_remote(repo.root()), std::nullopt);
    for (const auto& c : cases) {
        repo.git({"remote", "add", "origin", c.remote});
        EXPECT_EQ(repo_key_for(repo.root()), c.key) << c.remote;
        EXPECT_EQ(repo_key_for(repo.root() / "sub" / "dir"), c.key) << c.remote;
        EXPECT_EQ(origin_remote(repo.root()), c.stripped) << c.remote;
        EXPECT_EQ(repo_key_from_remote("  " + c.remote + "\n"), c.key) << c.remote;
        repo.git({"remote", "remove", "origin"});
    }
}

TEST(RepoIdentity, KeysAgreeAcrossFormsOfOneRemote) {
    const auto key = repo_key_from_remote("git@github.com:Team/Service.git");
    ASSERT_EQ(key, "github.com/team/service");
    for (const char* form :
         {"ssh://git@github.com/team/service", "https://github.com/Team/Service.git/",
          "https://ci-bot:token@github.com/team/service",
          "git+ssh://git@github.com:22/team/service", "ci:token@github.com:team/service.git"})
        EXPECT_EQ(repo_key_from_remote(form), key) << form;
    const auto ref = parse_remote("git@Host:Group/Sub/Name.git");
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, (RepoRef{"host", "group/sub", "name"}));
}

TEST(RepoIdentity, EmptyInput) {
    for (const std::optional<std::string_view> value :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>(" \t\n")}) {
        EXPECT_EQ(parse_remote(value), std::nullopt);
        EXPECT_EQ(strip_credentials(value), std::nullopt);
    }
    EXPECT_EQ(origin_remote(std::nullopt), std::nullopt);
    testkit::TempDir plain("korvid-plain");
    EXPECT_EQ(origin_remote(plain.path()), std::nullopt);
    EXPECT_EQ(repo_key_for(plain.path()), std::nullopt);
}

TEST(RepoIdentity, OnlyARemoteNamedOriginCounts) {
    testkit::GitRepo repo;
    repo.git({"remote", "add", "upstream", "git@host:owner/name.git"});
    EXPECT_EQ(repo_key_for(repo.root()), std::nullopt);
    EXPECT_EQ(origin_remote(repo.root()), std::nullopt);
    repo.git({"remote", "add", "Origin", "git@host:owner/name.git"});
    EXPECT_EQ(origin_remote(repo.root()), std::nullopt);
}

TEST(RepoIdentity, ToUrl) {
    EXPECT_EQ(detail::to_url("git@host:owner/name"), "ssh://git@host/owner/name");
    EXPECT_EQ(detail::to_url("u:t@host:o/n"), "ssh://u:t@host/o/n");
    EXPECT_EQ(detail::to_url("https://h/o/n"), "https://h/o/n");
    EXPECT_EQ(detail::to_url("a/b:c"), std::nullopt);
    EXPECT_EQ(detail::to_url("c:\\x"), std::nullopt);
}

} // namespace
} // namespace korvid::repo_identity
