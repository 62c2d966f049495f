#pragma once
// Test fixtures shared by every suite: temporary directories, real git repositories, a
// throwaway HOME, and running the built korvid binary.

#include "korvid/support/process.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::testkit {

namespace stdfs = std::filesystem;

// A fresh directory under the system temp dir, removed (recursively) on destruction.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "korvid-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const stdfs::path& path() const noexcept { return path_; }
    [[nodiscard]] stdfs::path operator/(const stdfs::path& rel) const { return path_ / rel; }

  private:
    stdfs::path path_;
};

// A folder beside `base` named `base` + `suffix` (outside it, yet beginning with its name as
// text), made now and removed with this object: a TempDir's sibling is not removed with it.
class SiblingDir {
  public:
    SiblingDir(const stdfs::path& base, std::string_view suffix);
    ~SiblingDir();
    SiblingDir(const SiblingDir&) = delete;
    SiblingDir& operator=(const SiblingDir&) = delete;
    [[nodiscard]] const stdfs::path& path() const noexcept { return path_; }

  private:
    stdfs::path path_;
};

// Writes a file, creating its parent directories.
void write_file(const stdfs::path& path, std::string_view content);
[[nodiscard]] std::string read_file(const stdfs::path& path);

// The lines of text, without their "\n" (a last line without one counts).
[[nodiscard]] std::vector<std::string> lines_of(const std::string& text);
// `piece` written `n` times.
[[nodiscard]] std::string repeat(std::string_view piece, int n);
// Seconds since the epoch as an agent's store stamps its lines ("2026-12-17T20:14:03.000Z").
[[nodiscard]] std::string iso_utc(long seconds);

// A real git repository in a temp dir, with a local user identity and no global config
// influence (GIT_CONFIG_GLOBAL/GIT_CONFIG_NOSYSTEM are set for every git call it makes) nor
// the running agent's (the agent table's variables are removed, agent_env.hpp).
class GitRepo {
  public:
    GitRepo();
    [[nodiscard]] const stdfs::path& root() const noexcept { return dir_.path(); }

    // Runs git in the repository; throws std::runtime_error when it fails.
    std::string git(const std::vector<std::string>& args) const;
    // The same in `cwd` (a folder of the repository or one of its linked work trees), with
    // `input` on stdin.
    std::string git_at(const stdfs::path& cwd, const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt) const;
    void write(const stdfs::path& rel, std::string_view content) const;
    // Stages everything and commits; returns the new commit's sha.
    std::string commit_all(std::string_view message = "change") const;
    [[nodiscard]] std::string head() const;

  private:
    TempDir dir_;
};

struct RunOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the built korvid binary with a throwaway HOME; the environment is the test's own
// minus KORVID_* variables and the agent table's (agent_env.hpp), plus `env`.
struct KorvidRun {
    std::vector<std::string> args{};
    stdfs::path cwd{};
    std::optional<std::string> input{};
    std::map<std::string, std::string> env{};
    stdfs::path home; // required: a temp dir standing in for $HOME
    double timeout_seconds = 60;
};
[[nodiscard]] RunOutput run_korvid(const KorvidRun& run);

// The path of the built binary and of tests/fixtures.
[[nodiscard]] stdfs::path korvid_binary();
[[nodiscard]] stdfs::path fixtures_dir();

// The stores written by the real agents (`../shared/fixtures/agents/` beside the source
// tree), read where they lie; absent when that folder is not there (tests then skip).
[[nodiscard]] std::optional<stdfs::path> real_agent_stores();

// The path of the small test program that git hooks in the tests run (tests/probes).
[[nodiscard]] stdfs::path gitprobe_binary();

// Rewrites HEAD of `repo` as a signed commit (same tree and parent) and sets up what a user
// who signs commits and always shows signatures has: log.showSignature, and a stand-in
// verifier (gpg.program) that reports as gpg does, so no key store is needed. Returns the
// new HEAD.
std::string sign_head_and_show_signatures(const GitRepo& repo);

// Runs `check` as an unprivileged user, so that file modes bind even when the tests run as
// root (root reads files of any mode): a child process drops to nobody first, after each of
// `searchable` (temp directories, made 0700) is opened to others for search. True when the
// check passed.
[[nodiscard]] bool unprivileged(const std::function<bool()>& check,
                                const std::vector<stdfs::path>& searchable = {});

// Runs a shell-free command, without the agent table's variables, and returns stdout; throws
// when it fails.
std::string must_run(const std::vector<std::string>& argv, const stdfs::path& cwd = {});

} // namespace korvid::testkit
