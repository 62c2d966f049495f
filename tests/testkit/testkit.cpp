/*
 * Provides throwaway directories, git repositories, file helpers and runs of the built korvid
 * binary. Commands go through process::run with the names from agent_variables() unset, so that an
 * agent running the tests does not affect them. GitRepo lives in a TempDir and sends its git calls
 * through git_at(), which throws when git fails. run_korvid() instead hands back the exit code, so
 * a test can examine a failing run.
 */
#include "testkit.hpp"

#include "agent_env.hpp"
#include "korvid/platform/agent_kinds.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; run_korvid() walks it to find KORVID_ names.
extern char** environ;

namespace korvid::testkit {

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside the string itself, so it needs a writable buffer, and
    // creates the folder with mode 0700.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    // Resolved, so that paths compare equal to what git and realpath report.
    path_ = stdfs::canonical(tmpl);
}

namespace {

void remove_tree(const stdfs::path& path) {
    // Errors are collected here and dropped: the callers are destructors, where an exception would
    // end the program.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = stdfs::recursive_directory_iterator(
             path, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder on the increment after visiting it, so the mode added here
        // already applies. Links are left out because the change would reach the folder they point
        // to.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
    stdfs::remove_all(path, ec);
}

} // namespace

TempDir::~TempDir() {
    remove_tree(path_);
}

// The suffix is joined as text, not as a path component: "/tmp/a" and "-x" give "/tmp/a-x".
SiblingDir::SiblingDir(const stdfs::path& base, std::string_view suffix)
    : path_(base.string() + std::string(suffix)) {
    stdfs::create_directories(path_);
}

SiblingDir::~SiblingDir() {
    remove_tree(path_);
}

void write_file(const stdfs::path& path, std::string_view content) {
    // A bare file name has no parent to create.
    if (path.has_parent_path())
        stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // An empty file inserts nothing and sets the failbit on `s`, but str() still returns an empty
    // string.
    s << in.rdbuf();
    return s.str();
}

// An ordinary user runs `check` in this process. Under root it runs in a forked child, so whatever
// it changes in memory is lost and only pass or fail comes back, as the exit code.
bool unprivileged(const std::function<bool()>& check, const std::vector<stdfs::path>& searchable) {
    if (::geteuid() != 0)
        return check();
    // The execute bit lets others pass through a folder to a known name without listing it. The
    // added bits stay after the call.
    for (const auto& dir : searchable)
        stdfs::permissions(dir, stdfs::perms::group_exec | stdfs::perms::others_exec,
                           stdfs::perm_options::add);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "a\n\nb" gives "a", "" and "b"; empty text gives no lines. A "\r" stays on its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// gmtime_r keeps the result independent of the local time zone, and the milliseconds are fixed:
// 120 gives "1970-01-01T00:02:00.000Z".
std::string iso_utc(long seconds) {
    const std::time_t t = seconds;
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

// Everything but KORVID_AGENT is read from the agent table, so a new row there is covered without
// a change here.
std::vector<std::string> agent_variables() {
    std::vector<std::string> names{"KORVID_AGENT"};
    for (const agent_kinds::AgentFacts& row : agent_kinds::AGENTS) {
        for (const agent_kinds::ProcessMarker& marker : row.process_markers)
            names.emplace_back(marker.variable);
        names.insert(names.end(), row.inside_variables.begin(), row.inside_variables.end());
        if (!row.home_variable.empty())
            names.emplace_back(row.home_variable);
    }
    return names;
}

namespace {

// git with no influence from the machine's or the user's configuration, nor from the agent
// running the tests (its hooks run korvid).
process::RunOptions isolated_git(const stdfs::path& cwd) {
    process::RunOptions options;
    options.cwd = cwd;
    options.timeout_seconds = 30;
    options.env_unset = agent_variables();
    // Git prefers these identity variables to user.name and user.email, so commits carry the same
    // names whatever the repository configures. With the prompt off, git fails instead of waiting
    // for credentials.
    options.env_set = {
        {"GIT_CONFIG_GLOBAL", "/dev/null"},    {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Test Author"},    {"GIT_AUTHOR_EMAIL", "author@example.com"},
        {"GIT_COMMITTER_NAME", "Test Author"}, {"GIT_COMMITTER_EMAIL", "author@example.com"},
        {"GIT_TERMINAL_PROMPT", "0"}};
    return options;
}

} // namespace

GitRepo::GitRepo() : dir_("korvid-repo") {
    git({"init", "-q", "-b", "main"});
    // git_at() already passes an identity through the environment; this local one serves git
    // processes started in the repository by other means, such as those korvid runs with the
    // global configuration disabled.
    git({"config", "user.name", "Test Author"});
    git({"config", "user.email", "author@example.com"});
    git({"config", "commit.gpgsign", "false"});
}

std::string sign_head_and_show_signatures(const GitRepo& repo) {
    auto object = repo.git({"cat-file", "commit", "HEAD"});
    // A commit's headers end at the first blank line. Inserting after the first of the two
    // newlines makes the signature the last header; its continuation lines start with a space, as
    // the object format requires.
    object.insert(object.find("\n\n") + 1,
                  "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abcd\n -----END PGP SIGNATURE-----\n");
    // Changing the object changes its sha, so it is stored as a new commit, and HEAD's branch is
    // then moved to it. The tree is the same, so index and work tree still match.
    auto head = repo.git_at(repo.root(), {"hash-object", "-t", "commit", "-w", "--stdin"}, object);
    head = head.substr(0, head.find('\n'));
    repo.git({"update-ref", "HEAD", head});
    // Inside .git the script never shows up as an untracked file.
    const auto verifier = repo.root() / ".git" / "verify.sh";
    write_file(verifier, "#!/bin/sh\necho 'gpg: Signature made today' >&2\n"
                         "echo '[GNUPG:] BADSIG 0 someone'\nexit 1\n");
    stdfs::permissions(verifier, stdfs::perms::owner_all);
    repo.git({"config", "gpg.program", verifier.string()});
    repo.git({"config", "log.showSignature", "true"});
    return head;
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
    return git_at(root(), args);
}

std::string GitRepo::git_at(const stdfs::path& cwd, const std::vector<std::string>& args,
                            const std::optional<std::string>& input) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto options = isolated_git(cwd);
    options.input = input;
    auto result = process::run(argv, options);
    // The message carries git's stderr, so a failed test shows the reason.
    if (!result.ok())
        throw std::runtime_error("git failed: " + result.err);
    return result.out;
}

void GitRepo::write(const stdfs::path& rel, std::string_view content) const {
    write_file(root() / rel, content);
}

std::string GitRepo::commit_all(std::string_view message) const {
    git({"add", "-A"});
    // With --allow-empty a call that changed no file still makes a commit.
    git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
    return head();
}

std::string GitRepo::head() const {
    std::string sha = git({"rev-parse", "HEAD"});
    // rev-parse ends its output with a newline, which would break comparisons with a bare sha.
    while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r'))
        sha.pop_back();
    return sha;
}

stdfs::path korvid_binary() {
    return KORVID_BINARY;
}
stdfs::path gitprobe_binary() {
    return KORVID_GITPROBE;
}
// Looks in one place only, beside the source tree, while agent_fixtures_dir() also climbs the
// parent folders.
std::optional<stdfs::path> real_agent_stores() {
    const stdfs::path dir =
        stdfs::path(KORVID_SOURCE_DIR) / ".." / "shared" / "fixtures" / "agents";
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec))
        return std::nullopt;
    return dir;
}

stdfs::path fixtures_dir() {
    return KORVID_FIXTURES_DIR;
}

RunOutput run_korvid(const KorvidRun& run) {
    // An empty home would also turn XDG_CONFIG_HOME below into the relative path ".config".
    if (run.home.empty())
        throw std::invalid_argument("run_korvid needs a throwaway HOME");
    process::RunOptions options;
    options.cwd = run.cwd;
    options.input = run.input;
    options.timeout_seconds = run.timeout_seconds;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // Entries have the form NAME=value; for "KORVID_X=1" the name kept is "KORVID_X".
        if (entry.rfind("KORVID_", 0) == 0)
            options.env_unset.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (std::string& name : agent_variables())
        options.env_unset.push_back(std::move(name));
    options.env_set = {{"HOME", run.home.string()},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"XDG_CONFIG_HOME", (run.home / ".config").string()}};
    // Applied last, so a test's own values replace the defaults above, HOME included.
    for (const auto& [k, v] : run.env)
        options.env_set[k] = v;
    std::vector<std::string> argv{korvid_binary().string()};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    auto result = process::run(argv, options);
    if (!result.started)
        throw std::runtime_error("could not start korvid");
    // A timeout gives -1 and a signal 128 plus its number, as shells report it: SIGKILL (9)
    // becomes 137. The timeout is tested first, so it wins over any signal that ended the process.
    return {result.timed_out ? -1 : (result.signal ? 128 + result.signal : result.exit_code),
            std::move(result.out), std::move(result.err)};
}

// Unlike git_at(), this leaves HOME and the git configuration as the test process has them.
std::string must_run(const std::vector<std::string>& argv, const stdfs::path& cwd) {
    process::RunOptions options;
    options.cwd = cwd;
    options.env_unset = agent_variables();
    options.timeout_seconds = 60;
    auto result = process::run(argv, options);
    if (!result.ok())
        throw std::runtime_error("command failed: " + argv.front() + ": " + result.err);
    return result.out;
}

} // namespace korvid::testkit
