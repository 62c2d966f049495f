#include "korvid/platform/git_runner.hpp"

#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/process.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

namespace korvid::git_runner {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.gitrunner");
}

namespace stdfs = std::filesystem;

// They would choose the repository in place of the working directory, or change the text of
// the patches korvid reads.
constexpr std::array<const char*, 7> ALWAYS_REMOVED = {
    "GIT_DIR",    "GIT_WORK_TREE", "GIT_COMMON_DIR",   "GIT_NAMESPACE",
    "GIT_PREFIX", "GIT_DIFF_OPTS", "GIT_EXTERNAL_DIFF"};

// The state an enclosing git command is in the middle of; right for its own repository only.
constexpr std::array<const char*, 4> SAME_REPOSITORY_ONLY = {
    "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_QUARANTINE_PATH"};

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// A relative path in the environment is relative to the directory git started us in, which is
// our current directory; the call runs elsewhere, so it gets the absolute form.
std::string absolute_path(const std::string& value) {
    std::error_code ec;
    const auto absolute = stdfs::absolute(value, ec);
    return ec ? value : absolute.string();
}

// A colon-separated list; a quoted list is git's escaped form and is left as it stands.
std::string absolute_path_list(const std::string& value) {
    if (value.find('"') != std::string::npos)
        return value;
    std::string out;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto end = value.find(':', start);
        if (end == std::string::npos)
            end = value.size();
        const std::string entry = value.substr(start, end - start);
        if (start > 0)
            out += ':';
        out += entry.empty() ? entry : absolute_path(entry);
        start = end + 1;
    }
    return out;
}

std::optional<stdfs::path> canonical(const std::optional<stdfs::path>& path) {
    if (!path)
        return std::nullopt;
    std::error_code ec;
    auto resolved = stdfs::weakly_canonical(*path, ec);
    if (ec)
        return std::nullopt;
    return resolved;
}

// Whether a call in cwd is about the repository of the git command that started us: the one
// GIT_DIR names, or else the one holding our current directory.
bool in_enclosing_repository(const stdfs::path& cwd) {
    std::error_code ec;
    const auto here = stdfs::current_path(ec);
    if (ec)
        return false;
    std::optional<stdfs::path> enclosing;
    if (const auto git_dir = env_value("GIT_DIR"))
        enclosing = stdfs::path(absolute_path(*git_dir));
    else
        enclosing = repo::find_git_dir(here);
    const auto ours = canonical(repo::find_git_dir(cwd.empty() ? here : here / cwd));
    return ours && ours == canonical(enclosing);
}

void apply_environment(const stdfs::path& cwd, bool own_state, process::RunOptions& options) {
    options.env_set = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
    options.env_unset.assign(ALWAYS_REMOVED.begin(), ALWAYS_REMOVED.end());
    bool any_state = false;
    for (const char* name : SAME_REPOSITORY_ONLY)
        any_state = any_state || std::getenv(name) != nullptr;
    const bool keep_state = !own_state && any_state && in_enclosing_repository(cwd);
    for (const char* name : SAME_REPOSITORY_ONLY) {
        const auto value = env_value(name);
        if (!keep_state || !value) {
            options.env_unset.emplace_back(name);
            continue;
        }
        const bool list = std::string_view(name) == "GIT_ALTERNATE_OBJECT_DIRECTORIES";
        options.env_set[name] = list ? absolute_path_list(*value) : absolute_path(*value);
    }
}

std::string command_text(const std::vector<std::string>& args) {
    std::string text = "git";
    for (const auto& arg : args) {
        const bool quote = arg.empty() || arg.find_first_of(" \t\n'\"") != std::string::npos;
        text += quote ? " '" + arg + "'" : " " + arg;
    }
    return text;
}

std::string outcome_text(const GitResult& result) {
    if (!result.started)
        return "not started: " + result.reason;
    std::string text = result.timed_out        ? std::string("timed out")
                       : result.exit_code >= 0 ? "exit " + std::to_string(result.exit_code)
                                               : "signal " + std::to_string(result.signal);
    if (result.truncated)
        text += ", output over the cap";
    return text;
}

// Why git did not start, from the process layer's reason; the two usual causes (a missing
// directory, git missing from PATH) share one errno, so they are told apart here.
std::string start_failure(const stdfs::path& cwd, const process::RunResult& raw) {
    std::error_code ec;
    if (!cwd.empty() && !stdfs::is_directory(cwd, ec))
        return "no such directory: " + cwd.string();
    const std::string reason = raw.reason.empty() ? "git could not be started" : raw.reason;
    return raw.error == ENOENT || raw.reason.empty() ? reason + " (is it installed and on PATH?)"
                                                     : reason;
}

// Where git lives, looked up once for the PATH this process has rather than by a PATH walk at
// every start (each missed directory is a failed exec). The answer is kept with the PATH it
// came from, so a process that changes its PATH is answered from the new one. Only an absolute
// answer is kept: a relative PATH entry names a directory relative to the call's working
// directory, which the spawn itself resolves.
class GitProgram {
  public:
    std::string get() {
        const char* raw = std::getenv("PATH");
        const std::string_view path = raw ? raw : "";
        const std::lock_guard lock(mutex_);
        if (!known_ || path != path_) {
            path_ = path;
            known_ = true;
            const auto found = process::find_program("git");
            program_ = found && found->is_absolute() ? found->string() : "git";
        }
        return program_;
    }
    // The program found could not be started (removed since): look it up again next time.
    void forget() {
        const std::lock_guard lock(mutex_);
        known_ = false;
    }

  private:
    std::mutex mutex_;
    bool known_ = false;
    std::string path_;
    std::string program_;
};

GitProgram& git_program() {
    static GitProgram program;
    return program;
}

} // namespace

GitResult run(const stdfs::path& cwd, const std::vector<std::string>& args,
              const GitOptions& options) {
    std::vector<std::string> argv{git_program().get()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions run_options;
    run_options.cwd = cwd;
    run_options.timeout_seconds = options.timeout_seconds;
    run_options.input = options.input;
    run_options.max_output = options.max_output;
    run_options.on_out = options.on_out;
    apply_environment(cwd, options.own_state, run_options);

    const auto started_at = std::chrono::steady_clock::now();
    process::RunResult raw = process::run(argv, run_options);
    if (!raw.started && argv.front() != "git") {
        git_program().forget();
        argv.front() = "git";
        raw = process::run(argv, run_options);
    }
    GitResult result;
    result.started = raw.started;
    result.timed_out = raw.timed_out;
    result.truncated = raw.truncated;
    result.exit_code = raw.exit_code;
    result.signal = raw.signal;
    result.out = std::move(raw.out);
    result.err = std::move(raw.err);
    if (!result.started)
        result.reason = start_failure(cwd, raw);
    if (logger().enabled(log::Level::Debug)) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_at);
        logger().debug("{} (in {}): {}, {} ms", command_text(args), cwd.string(),
                       outcome_text(result), elapsed.count());
    }
    return result;
}

std::optional<std::string> empty_tree(const stdfs::path& cwd, const GitOptions& options) {
    const auto result = run(cwd, {"hash-object", "-t", "tree", "/dev/null"}, options);
    if (!result.ok())
        return std::nullopt;
    auto id = result.out.substr(0, result.out.find_first_of("\r\n"));
    if (id.empty())
        return std::nullopt;
    return id;
}

bool head_unborn(const stdfs::path& cwd, const GitOptions& options) {
    // rev-parse -q --verify answers 1, silently, for a name that resolves to nothing; inside a
    // repository with a commit HEAD always resolves, and outside one git answers 128.
    const auto head = run(cwd, {"rev-parse", "-q", "--verify", "HEAD^{commit}"}, options);
    return head.started && !head.timed_out && head.exit_code == 1;
}

} // namespace korvid::git_runner
