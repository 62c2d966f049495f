/*
 * Checks how a session's mode comes out of the repository, project and credential facts. The table
 * test feeds decide_session ready-made facts and touches no disk or environment. The fixture tests
 * then build those facts for real: a git repository, a saved local config, environment variables
 * and the current directory, all set up before resolve_session reads them. resolve_context_mode is
 * checked beside it as the narrower view of the same decision.
 */
#include "korvid/services/session_context.hpp"

#include "korvid/platform/local_config.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

namespace korvid::session_context {
namespace {

using platform_test::PlatformTest;
using platform_test::ScopedCwd;
using Opt = std::optional<std::string>;

const stdfs::path ROOT = "/work/repo";

struct DecideCase {
    std::string name;
    // Filled by position: repository root, repository key, project id, API key, API URL, then
    // force_local. Reordering the struct's fields would shift the values in the table below.
    SessionFacts facts;
    std::string_view mode;
    // Independent of the mode: a project without a key is linked and still local.
    bool linked;
};

TEST(DecideSession, Table) {
    // The rows pin the order of the decision. Forcing local wins over everything; a non-empty key
    // with a project gives connected, even with no root or repository key; a key with both a root
    // and a non-empty repository key gives resolvable; the rest is local. Project ids 0 and ""
    // count as no project, so those rows fall through to resolvable.
    const std::vector<DecideCase> cases = {
        {"key and project", {ROOT, "h/o/n", 7, "k", "u"}, MODE_CONNECTED, true},
        {"key and project, nothing else", {{}, {}, "p1", "k", "u"}, MODE_CONNECTED, true},
        {"forced local", {ROOT, "h/o/n", 7, "k", "u", true}, MODE_LOCAL, true},
        {"key, repo key and root", {ROOT, "h/o/n", nullptr, "k", "u"}, MODE_RESOLVABLE, false},
        {"no root", {{}, "h/o/n", nullptr, "k", "u"}, MODE_LOCAL, false},
        {"empty repo key", {ROOT, "", nullptr, "k", "u"}, MODE_LOCAL, false},
        {"no repo key", {ROOT, {}, nullptr, "k", "u"}, MODE_LOCAL, false},
        {"project 0", {ROOT, "h/o/n", 0, "k", "u"}, MODE_RESOLVABLE, false},
        {"project empty text", {ROOT, "h/o/n", "", "k", "u"}, MODE_RESOLVABLE, false},
        {"empty key", {ROOT, "h/o/n", 7, "", "u"}, MODE_LOCAL, true},
        {"project, no key", {ROOT, "h/o/n", 7, {}, "u"}, MODE_LOCAL, true},
    };
    for (const auto& c : cases) {
        const SessionContext context = decide_session(c.facts);
        EXPECT_EQ(context.mode(), c.mode) << c.name;
        EXPECT_EQ(context.linked(), c.linked) << c.name;
        EXPECT_EQ(context.connected(), c.mode == MODE_CONNECTED) << c.name;
        // The facts come back as given, even those the decision treats as missing: project 0 is
        // still 0 though linked() is false.
        EXPECT_EQ(context.repo_root(), c.facts.repo_root) << c.name;
        EXPECT_EQ(context.repo_key(), c.facts.repo_key) << c.name;
        EXPECT_EQ(context.project_id(), c.facts.project_id) << c.name;
        EXPECT_EQ(context.api_url(), c.facts.api_url) << c.name;
        // The key is the one fact that is filtered. An empty key comes back as nullopt, not as "",
        // and so does a good key when local is forced.
        const bool usable = !c.facts.force_local && c.facts.api_key && !c.facts.api_key->empty();
        EXPECT_EQ(context.api_key(), usable ? c.facts.api_key : std::nullopt) << c.name;
    }
    EXPECT_EQ(decide_session({ROOT, "h/o/n", 7, "k", "u"}),
              decide_session({ROOT, "h/o/n", 7, "k", "u"}));
    EXPECT_FALSE(decide_session({ROOT, "h/o/n", 7, "k", "u"}) ==
                 decide_session({ROOT, "h/o/n", 8, "k", "u"}));
}

class ResolveSession : public PlatformTest {
  protected:
    testkit::GitRepo repo_;
    // The expected key for this remote is host/owner/name: the user and the .git ending are
    // dropped and the letters lowered.
    void add_origin() { repo_.git({"remote", "add", "origin", "git@host:Owner/Name.git"}); }
    // Takes any JSON value, so a test can store the id as text ("42") or as a number (7).
    void link(const Json& project) {
        local_config::save_local_config(repo_.root(), {{"project_id", project}});
    }
};

TEST_F(ResolveSession, PlainFolderIsLocalWhateverTheKey) {
    testkit::TempDir plain("korvid-plain");
    ScopedCwd cwd(plain.path());
    env_.set("KORVID_API_KEY", "k");
    const SessionContext context = resolve_session();
    EXPECT_EQ(context.mode(), MODE_LOCAL);
    EXPECT_FALSE(context.in_repo());
    EXPECT_EQ(context.repo_key(), std::nullopt);
    EXPECT_TRUE(context.project_id().is_null());
    EXPECT_EQ(context.api_key(), "k");
}

TEST_F(ResolveSession, RepositoryWithoutOriginIsLocal) {
    ScopedCwd cwd(repo_.root());
    env_.set("KORVID_API_KEY", "k");
    const SessionContext context = resolve_session();
    EXPECT_EQ(context.repo_root(), repo_.root());
    EXPECT_EQ(context.repo_key(), std::nullopt);
    EXPECT_EQ(context.mode(), MODE_LOCAL);
}

TEST_F(ResolveSession, OriginWithoutProjectIsResolvableWithAKey) {
    add_origin();
    ScopedCwd cwd(repo_.root());
    // Root and repository key are both there, but without an API key the session stays local. The
    // variable must still be unset at this point.
    EXPECT_EQ(resolve_session().mode(), MODE_LOCAL);
    env_.set("KORVID_API_KEY", "k");
    const SessionContext context = resolve_session();
    EXPECT_EQ(context.mode(), MODE_RESOLVABLE);
    EXPECT_EQ(context.repo_key(), "host/owner/name");
    EXPECT_EQ(context.api_url(), settings::DEFAULT_API_URL);
    EXPECT_FALSE(context.linked());
    const ContextMode mode = resolve_context_mode();
    EXPECT_EQ(mode.mode, MODE_RESOLVABLE);
    EXPECT_EQ(mode.repo_root, repo_.root());
    EXPECT_TRUE(mode.project_id.is_null());
}

TEST_F(ResolveSession, LinkedRepository) {
    add_origin();
    link("42");
    ScopedCwd cwd(repo_.root());
    const SessionContext signed_out = resolve_session();
    EXPECT_EQ(signed_out.mode(), MODE_LOCAL);
    EXPECT_TRUE(signed_out.linked());
    // The session reports the link, while the context mode leaves the project id null because the
    // mode is not connected.
    EXPECT_TRUE(resolve_context_mode().project_id.is_null());

    env_.set("KORVID_API_KEY", "k");
    const SessionContext context = resolve_session();
    EXPECT_EQ(context.mode(), MODE_CONNECTED);
    EXPECT_EQ(context.project_id(), "42"); // as stored
    EXPECT_EQ(resolve_context_mode().project_id, "42");

    // Forcing local hides the key but keeps what is known of the repository and its project.
    const SessionContext forced = resolve_session(true);
    EXPECT_EQ(forced.mode(), MODE_LOCAL);
    EXPECT_EQ(forced.api_key(), std::nullopt);
    EXPECT_EQ(forced.project_id(), "42");
    EXPECT_EQ(forced.repo_key(), "host/owner/name");
    EXPECT_TRUE(resolve_context_mode(true).project_id.is_null());
}

TEST_F(ResolveSession, ExplicitFolderOutsideAnyRepository) {
    testkit::TempDir folder("korvid-folder");
    local_config::save_local_config(folder.path(), {{"project_id", 5}});
    env_.set("KORVID_API_KEY", "k");
    // The current directory is another repository with no link, so a connected result can only
    // come from the folder passed in.
    ScopedCwd cwd(repo_.root());
    const SessionContext context = resolve_session(false, folder.path());
    // An explicit folder counts as the root without being a git repository; only the repository
    // key is missing.
    EXPECT_TRUE(context.in_repo());
    EXPECT_EQ(context.repo_root(), folder.path());
    EXPECT_EQ(context.repo_key(), std::nullopt);
    EXPECT_EQ(context.mode(), MODE_CONNECTED);
}

TEST_F(ResolveSession, RefusedBaseUrlReadsAsNoCredential) {
    add_origin();
    link(7);
    ScopedCwd cwd(repo_.root());
    env_.set("KORVID_API_KEY", "k");
    // Refusing this URL drops the key as well and puts the default URL back, so a linked
    // repository with a key set still ends up local.
    env_.set("KORVID_API_URL", "http://example.com");
    const SessionContext context = resolve_session();
    EXPECT_EQ(context.mode(), MODE_LOCAL);
    EXPECT_EQ(context.api_key(), std::nullopt);
    EXPECT_EQ(context.api_url(), settings::DEFAULT_API_URL);
}

} // namespace
} // namespace korvid::session_context
