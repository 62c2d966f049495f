// The git configuration and git hooks checks against real repositories.

#include "fixture.hpp"

#include "korvid/platform/hook_installer.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::doctor_checks_test {
namespace {

using doctor_checks::check_git_config;
using doctor_checks::check_git_hooks;
namespace hp = doctor_checks;

DoctorCheck config_row(CheckStatus status, std::string detail, std::string fix = {}) {
    return row("git_config", "git config", status, std::move(detail), std::move(fix));
}
DoctorCheck hooks_row(CheckStatus status, std::string detail, std::string fix = {}) {
    return row("git_hooks", "git hooks", status, std::move(detail), std::move(fix));
}

const std::string MISSING_FIX =
    "git config --unset core.hooksPath  or  mkdir the directory and run korvid setup hooks";

void install_korvid_hooks(const stdfs::path& root) {
    const auto result = hook_installer::install_hooks(root, guardrails::PRE_COMMIT_COMMAND,
                                                      guardrails::POST_COMMIT_COMMAND);
    ASSERT_NE(result.pre_commit.status, hook_installer::HookStatus::Failed);
    ASSERT_NE(result.post_commit.status, hook_installer::HookStatus::Failed);
}

using GitConfigTest = HealthTest;

TEST_F(GitConfigTest, PlainFolderIsNoRepositoryForEitherCheck) {
    TempDir plain;
    EXPECT_FALSE(hp::detail::is_git_repo(plain.path()));
    EXPECT_EQ(check_git_config(plain.path()),
              config_row(CheckStatus::WARN, "not a git repository — hook checks may not apply"));
    EXPECT_EQ(check_git_hooks(plain.path()),
              hooks_row(CheckStatus::WARN, "not a git repository — skipped"));
}

TEST_F(GitConfigTest, BareRepositoryByCoreBareValue) {
    TempDir bare;
    (void)testkit::must_run({"git", "init", "-q", "--bare", bare.path().string()});
    const DoctorCheck bare_row = config_row(
        CheckStatus::FAIL, "core.bare is true — korvid hooks require a normal working tree",
        "use a non-bare clone for development");
    const std::pair<std::string, DoctorCheck> cases[] = {
        {"true", bare_row},
        {"TRUE", bare_row},
        // Only the word true counts; git reading yes as true does not change the row.
        {"yes", config_row(CheckStatus::PASS, "default .git/hooks")},
    };
    for (const auto& [value, expected] : cases) {
        (void)testkit::must_run({"git", "config", "core.bare", value}, bare.path());
        EXPECT_TRUE(hp::detail::is_git_repo(bare.path())) << value;
        EXPECT_EQ(check_git_config(bare.path()), expected) << value;
    }
}

TEST_F(GitConfigTest, LinkedWorktreeAndSubmoduleHaveAGitFile) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    (void)repo.commit_all();
    TempDir scratch;
    const stdfs::path tree = scratch / "tree";
    (void)repo.git({"worktree", "add", "-q", tree.string()});

    GitRepo outer;
    outer.write("b.txt", "b\n");
    (void)outer.commit_all();
    (void)outer.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                     repo.root().string(), "sub"});
    const stdfs::path sub = outer.root() / "sub";

    for (const stdfs::path& root : {tree, sub}) {
        ASSERT_TRUE(stdfs::is_regular_file(root / ".git")) << root;
        EXPECT_EQ(check_git_config(root), config_row(CheckStatus::PASS, "default .git/hooks"));
        install_korvid_hooks(root);
        // The hooks stand where git looks for them, which is not below the work tree.
        const auto dir = hook_installer::resolve_hooks_dir(root);
        ASSERT_TRUE(dir);
        EXPECT_EQ(check_git_hooks(root), hooks_row(CheckStatus::PASS, dir->string())) << root;
    }
}

TEST_F(GitConfigTest, HooksPathResolution) {
    GitRepo repo;
    const stdfs::path root = repo.root();
    const stdfs::path home = home_.path();
    TempDir elsewhere;
    struct Case {
        std::string value;
        std::optional<stdfs::path> make_dir;
        DoctorCheck expected;
    };
    const Case cases[] = {
        {".githooks", root / ".githooks",
         config_row(CheckStatus::PASS, "core.hooksPath → " + (root / ".githooks").string())},
        {".githooks", std::nullopt,
         config_row(CheckStatus::FAIL,
                    "core.hooksPath='.githooks' but directory missing (" +
                        (root / ".githooks").string() + ") — git runs no hooks at all",
                    MISSING_FIX)},
        {elsewhere.path().string(), std::nullopt,
         config_row(CheckStatus::PASS, "core.hooksPath → " + elsewhere.path().string())},
        {"   ", std::nullopt, config_row(CheckStatus::PASS, "default .git/hooks")},
        // git expands the home directory before it looks for hooks.
        {"~/hooks", home / "hooks",
         config_row(CheckStatus::PASS, "core.hooksPath → " + (home / "hooks").string())},
        {"~/gone", std::nullopt,
         config_row(CheckStatus::FAIL,
                    "core.hooksPath='~/gone' but directory missing (" + (home / "gone").string() +
                        ") — git runs no hooks at all",
                    MISSING_FIX)},
        // A user git cannot expand stops git altogether: judged as written.
        {"~nosuchuser-korvid/hooks", std::nullopt,
         config_row(CheckStatus::FAIL,
                    "core.hooksPath='~nosuchuser-korvid/hooks' but directory missing (" +
                        (root / "~nosuchuser-korvid/hooks").string() +
                        ") — git runs no hooks at all",
                    MISSING_FIX)},
        {"it's", std::nullopt,
         config_row(CheckStatus::FAIL,
                    "core.hooksPath=\"it's\" but directory missing (" + (root / "it's").string() +
                        ") — git runs no hooks at all",
                    MISSING_FIX)},
    };
    for (const Case& c : cases) {
        repo.git({"config", "core.hooksPath", c.value});
        if (c.make_dir)
            stdfs::create_directories(*c.make_dir);
        EXPECT_EQ(check_git_config(root), c.expected) << c.value;
        if (c.make_dir)
            stdfs::remove_all(*c.make_dir);
    }
    repo.git({"config", "--unset", "core.hooksPath"});
    EXPECT_EQ(check_git_config(root), config_row(CheckStatus::PASS, "default .git/hooks"));
}

TEST_F(GitConfigTest, HooksAreLookedUpWhereHooksPathPoints) {
    GitRepo repo;
    repo.git({"config", "core.hooksPath", "~/team-hooks"});
    stdfs::create_directories(home_ / "team-hooks");
    install_korvid_hooks(repo.root());
    EXPECT_TRUE(stdfs::exists(home_ / "team-hooks" / "pre-commit"));
    EXPECT_EQ(check_git_hooks(repo.root()),
              hooks_row(CheckStatus::PASS, (home_ / "team-hooks").string()));
}

TEST_F(GitConfigTest, GitMissingOrFailingIsAnEmptyAnswer) {
    GitRepo repo;
    repo.git({"config", "core.bare", "true"}); // a lie git would tell; never read here
    install_korvid_hooks(repo.root());
    without_git();
    EXPECT_EQ(hp::detail::git_config(repo.root(), "core.bare"), std::nullopt);
    EXPECT_EQ(check_git_config(repo.root()), config_row(CheckStatus::PASS, "default .git/hooks"));
    EXPECT_EQ(check_git_hooks(repo.root()),
              hooks_row(CheckStatus::PASS, (repo.root() / ".git" / "hooks").string()));
    TempDir plain;
    EXPECT_FALSE(hp::detail::is_git_repo(plain.path()));

    stub_git("echo 'fatal: broken' >&2\nexit 128");
    EXPECT_EQ(hp::detail::git_config(repo.root(), "core.hooksPath"), std::nullopt);
    EXPECT_EQ(check_git_config(repo.root()), config_row(CheckStatus::PASS, "default .git/hooks"));
}

TEST_F(GitConfigTest, GitThatHangsGivesUpAndStillAnswersARow) {
    GitRepo repo;
    stub_git("case \"$*\" in *get-regexp*) exec sleep 60;; esac\nexec \"$REAL_GIT\" \"$@\"");
    EXPECT_EQ(check_git_config(repo.root()), config_row(CheckStatus::PASS, "default .git/hooks"));
}

using GitHooksTest = HealthTest;

TEST_F(GitHooksTest, HookFileContents) {
    GitRepo repo;
    const stdfs::path dir = repo.root() / ".git" / "hooks";
    const std::string marker(hook_installer::KORVID_MARKER);
    const std::string post_marker(hook_installer::KORVID_POST_COMMIT_MARKER);
    const std::string good_post =
        "#!/bin/sh\n" + post_marker + "\nbash korvid-post-commit-upload.sh\n";
    struct Case {
        std::string name;
        std::optional<std::string> pre;
        std::optional<std::string> post;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"neither file",
         std::nullopt,
         std::nullopt,
         {"pre-commit hook missing", "post-commit hook missing"}},
        {"the user's own hook with the command but no marker",
         "#!/bin/sh\nkorvid check\n",
         good_post,
         {"pre-commit missing korvid marker"}},
        {"older marker and command",
         "#!/bin/sh\n# korvid-gatekit\nkorvid-attestation-check\n",
         good_post,
         {}},
        {"marker without the command",
         "#!/bin/sh\n" + marker + "\nrun-something-else\n",
         good_post,
         {"pre-commit missing attestation check command"}},
        {"post-commit marker without the upload",
         "#!/bin/sh\n# korvid-gatekit korvid check\n",
         "#!/bin/sh\n" + post_marker + "\nsomething else\n",
         {"post-commit missing upload command"}},
        {"post-commit without the marker",
         "#!/bin/sh\n# korvid-gatekit korvid check\n",
         "#!/bin/sh\nkorvid-post-commit-upload\n",
         {"post-commit missing korvid marker"}},
    };
    for (const Case& c : cases) {
        stdfs::remove(dir / "pre-commit");
        stdfs::remove(dir / "post-commit");
        if (c.pre)
            write_file(dir / "pre-commit", *c.pre);
        if (c.post)
            write_file(dir / "post-commit", *c.post);
        const DoctorCheck expected =
            c.problems.empty()
                ? hooks_row(CheckStatus::PASS, dir.string())
                : hooks_row(CheckStatus::FAIL, dir.string() + ": " + text::join(c.problems, "; "),
                            "korvid setup hooks");
        EXPECT_EQ(check_git_hooks(repo.root()), expected) << c.name;
    }
}

TEST_F(GitHooksTest, KindsOfHookPath) {
    GitRepo repo;
    install_korvid_hooks(repo.root());
    const stdfs::path dir = repo.root() / ".git" / "hooks";
    EXPECT_EQ(check_git_hooks(repo.root()), hooks_row(CheckStatus::PASS, dir.string()));

    // A link to an installed hook is followed; a folder and a dangling link are no hook.
    stdfs::rename(dir / "pre-commit", repo.root() / "pre-commit.real");
    stdfs::create_symlink(repo.root() / "pre-commit.real", dir / "pre-commit");
    EXPECT_EQ(check_git_hooks(repo.root()), hooks_row(CheckStatus::PASS, dir.string()));
    stdfs::remove(repo.root() / "pre-commit.real");
    stdfs::remove(dir / "post-commit");
    stdfs::create_directory(dir / "post-commit");
    EXPECT_EQ(check_git_hooks(repo.root()),
              hooks_row(CheckStatus::FAIL,
                        dir.string() + ": pre-commit hook missing; post-commit hook missing",
                        "korvid setup hooks"));
}

TEST_F(GitHooksTest, UnreadableHookIsAProblemAndTheOtherIsStillChecked) {
    GitRepo repo;
    install_korvid_hooks(repo.root());
    const stdfs::path dir = repo.root() / ".git" / "hooks";
    ::chmod((dir / "pre-commit").c_str(), 0);
    const std::string expected_detail = dir.string() + ": pre-commit hook unreadable";
    EXPECT_TRUE(testkit::unprivileged(
        [&] {
            const DoctorCheck got = check_git_hooks(repo.root());
            return got == hooks_row(CheckStatus::FAIL, expected_detail, "korvid setup hooks");
        },
        {repo.root(), home_.path()}));
}

TEST_F(GitHooksTest, HookThatIsNotUtf8LeavesTheCheck) {
    GitRepo repo;
    install_korvid_hooks(repo.root());
    const stdfs::path hook = repo.root() / ".git" / "hooks" / "post-commit";
    write_file(hook, testkit::read_file(hook) + "\xff\xfe\n");
    EXPECT_THROW((void)check_git_hooks(repo.root()), hp::UnicodeDecodeError);
}

} // namespace
} // namespace korvid::doctor_checks_test
