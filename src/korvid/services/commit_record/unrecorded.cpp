#include "korvid/services/commit_record/unrecorded.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace korvid::commit_record::detail {

namespace {

// An event a note may hold; anything else (an empty note among them) is the default.
std::string event_of(std::string_view text) {
    text = text::strip(text.substr(0, text.find('\n')));
    for (const auto& [reason, event] : RECORD_REASON_EVENTS)
        if (text == event)
            return std::string(event);
    return std::string(EVENT_COMMIT_UNATTESTED);
}

// The agent a note's second line names, when it is a registered agent's name.
std::optional<std::string> agent_of(std::string_view text) {
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = text.substr(line_end + 1);
    const std::string_view name = text::strip(rest.substr(0, rest.find('\n')));
    try {
        if (!name.empty() && registry::get_adapter_by_name(name) != nullptr)
            return std::string(name);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The agent of a note is unknown");
    }
    return std::nullopt;
}

// The note's folder, made (0700) when missing, unless something else stands on its way.
std::optional<stdfs::path> made_dir(const stdfs::path& repo_root) {
    const auto dir = unrecorded_dir(repo_root);
    if (!dir)
        return std::nullopt;
    if (const auto made = fs::make_dirs(*dir, 0700); !made) {
        logger().debug("No note of the commit: {}", made.error().message());
        return std::nullopt;
    }
    // A link may have come between the test and the making.
    return unrecorded_dir(repo_root);
}

// A note is written by the commit's own post-commit record, right after git made the commit:
// its time lies between the commit's and a few minutes past it. Anything else under the
// folder was put there otherwise (a template of `git init` copies its files into the git
// folder, naming commits the clone brings) and records nothing.
constexpr std::int64_t NOTE_CLOCK_SLACK_SECONDS = 60;
constexpr std::int64_t NOTE_LATEST_SECONDS = 600;

// The committer times of those of `commits` the repository holds as commits, asked in one git
// run; absent when git cannot tell.
std::optional<std::unordered_map<std::string, std::int64_t>>
committer_times(const stdfs::path& repo_root, const std::vector<std::string>& commits) {
    std::string names;
    for (const auto& commit : commits)
        names += commit + "\n";
    git_runner::GitOptions options;
    options.input = std::move(names);
    const auto answer = git_runner::run(repo_root,
                                        {"log", "--no-walk=unsorted", "--ignore-missing",
                                         "--no-show-signature", "--format=%H %ct", "--stdin"},
                                        options);
    if (!answer.ok())
        return std::nullopt;
    std::unordered_map<std::string, std::int64_t> times;
    for (const std::string_view line : text::splitlines(answer.out)) {
        const auto words = text::split_whitespace(line);
        std::int64_t time = 0;
        if (words.size() != 2 || !is_valid_commit_hash(words[0]))
            continue;
        const auto [end, error] =
            std::from_chars(words[1].data(), words[1].data() + words[1].size(), time);
        if (error == std::errc() && end == words[1].data() + words[1].size())
            times.emplace(std::string(words[0]), time);
    }
    return times;
}

bool written_at_its_commit(std::int64_t noted_at, std::int64_t committed_at) {
    return noted_at >= committed_at - NOTE_CLOCK_SLACK_SECONDS &&
           noted_at <= committed_at + NOTE_LATEST_SECONDS;
}

// The post-commit hook notes only the commits made since the set-up wired it: a note whose
// commit or whose own file is older than the set-up's stamp came with the git folder (a
// template holding notes of commits the clone brings, made a moment before it).
bool before_set_up(std::optional<double> set_up, std::int64_t noted_at, std::int64_t committed_at) {
    if (!set_up)
        return false;
    const double floor = *set_up - static_cast<double>(NOTE_CLOCK_SLACK_SECONDS);
    return static_cast<double>(noted_at) < floor || static_cast<double>(committed_at) < floor;
}

// The notes named in `found` (each with its file's time), read in that order; with `checked`,
// tested against their commits' committer times and the set-up's stamp. Empty when git cannot
// tell.
std::vector<Noted> read_notes(const stdfs::path& repo_root, const stdfs::path& dir,
                              std::vector<std::pair<struct timespec, std::string>>& found,
                              bool checked) {
    std::vector<Noted> noted;
    std::optional<double> set_up;
    std::optional<std::unordered_map<std::string, std::int64_t>> times;
    if (checked) {
        std::vector<std::string> names;
        names.reserve(found.size());
        for (const auto& [when, name] : found)
            names.push_back(name);
        times = committer_times(repo_root, names);
        if (!times)
            return noted;
        set_up = installed_at(repo_root);
    }
    for (auto& [when, name] : found) {
        const auto text = fs::read_file(dir / name, 256);
        const std::string_view content = text ? std::string_view(*text) : std::string_view();
        Noted one{name, event_of(content), agent_of(content)};
        if (!times) {
            noted.push_back(std::move(one));
            continue;
        }
        const auto committed = times->find(one.commit);
        // A commit git does not hold is left to the record, which takes its note back.
        if (committed != times->end()) {
            if (!written_at_its_commit(when.tv_sec, committed->second) ||
                before_set_up(set_up, when.tv_sec, committed->second)) {
                logger().debug("The note of {} was not written at its commit: passed over",
                               one.commit);
                drop_unrecorded(repo_root, one.commit);
                continue;
            }
            one.committed_at = static_cast<double>(committed->second);
        }
        noted.push_back(std::move(one));
    }
    return noted;
}

} // namespace

std::optional<stdfs::path> korvid_git_folder(const stdfs::path& repo_root,
                                             std::string_view under_git_dir) {
    const auto git_dir = repo::find_git_dir(repo_root);
    if (!git_dir)
        return std::nullopt;
    // korvid makes these folders: a link or anything else at the place of one is not
    // followed.
    const stdfs::path dir = *git_dir / stdfs::path(under_git_dir);
    for (const stdfs::path& made : {dir.parent_path(), dir}) {
        std::error_code ec;
        const auto kind = stdfs::symlink_status(made, ec).type();
        if (kind != stdfs::file_type::not_found && kind != stdfs::file_type::directory) {
            logger().debug("Nothing kept under {}: {} is no folder", dir.string(), made.string());
            return std::nullopt;
        }
    }
    return dir;
}

std::optional<stdfs::path> unrecorded_dir(const stdfs::path& repo_root) noexcept {
    try {
        return korvid_git_folder(repo_root, hook_scripts::UNRECORDED_NOTES_DIR);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes' folder is unknown");
        return std::nullopt;
    }
}

std::optional<stdfs::path> korvid_git_file(const stdfs::path& repo_root,
                                           std::string_view name) noexcept {
    try {
        auto dir = unrecorded_dir(repo_root);
        if (!dir)
            return std::nullopt;
        return dir->parent_path() / std::string(name);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The git folder's files are unknown");
        return std::nullopt;
    }
}

bool note_unrecorded(const stdfs::path& repo_root, std::string_view commit, std::string_view event,
                     const std::optional<std::string>& agent) noexcept {
    try {
        if (!is_valid_commit_hash(commit))
            return false;
        const auto dir = made_dir(repo_root);
        if (!dir)
            return false;
        const stdfs::path note = *dir / std::string(commit);
        // A note made at the commit stays as it was: its time tells it was made then.
        fd::UniqueFd file(
            ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno == EEXIST)
            return true;
        if (!file) {
            logger().debug("No note of the commit: {}",
                           std::error_code(errno, std::generic_category()).message());
            return false;
        }
        // The note stands now; its text is a detail a full disk may refuse.
        std::string text(event);
        if (agent && !agent->empty() && agent->find('\n') == std::string::npos)
            text += "\n" + *agent + "\n";
        (void)fd::write_all(file.get(), text);
        (void)file.close();
        return true;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The commit was not noted (best-effort)");
        return false;
    }
}

void drop_unrecorded(const stdfs::path& repo_root, std::string_view commit) noexcept {
    try {
        if (!is_valid_commit_hash(commit))
            return;
        if (const auto dir = unrecorded_dir(repo_root))
            (void)fs::remove_file(*dir / std::string(commit));
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The note of a recorded commit stays (best-effort)");
    }
}

std::size_t count_noted(const stdfs::path& repo_root, std::size_t stop_at) noexcept {
    std::size_t count = 0;
    try {
        const auto dir = unrecorded_dir(repo_root);
        if (!dir)
            return 0;
        std::error_code ec;
        for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end && count < stop_at;
             it.increment(ec))
            if (is_valid_commit_hash(it->path().filename().string()))
                ++count;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes of unrecorded commits were not counted");
    }
    return count;
}

std::optional<Noted> noted_commit(const stdfs::path& repo_root, std::string_view commit) noexcept {
    try {
        const auto dir = unrecorded_dir(repo_root);
        if (!dir || !is_valid_commit_hash(commit))
            return std::nullopt;
        const stdfs::path note = *dir / std::string(commit);
        struct stat info {};
        if (::lstat(note.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        std::vector<std::pair<struct timespec, std::string>> found{
            {info.st_mtim, std::string(commit)}};
        auto noted = read_notes(repo_root, *dir, found, true);
        if (noted.empty())
            return std::nullopt;
        return std::move(noted.front());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The note of a commit was not read");
        return std::nullopt;
    }
}

std::vector<Noted> unrecorded_commits(const stdfs::path& repo_root, bool checked,
                                      std::size_t at_most) noexcept {
    std::vector<Noted> noted;
    try {
        const auto dir = unrecorded_dir(repo_root);
        if (!dir || at_most == 0)
            return noted;
        // The names and times first: only the oldest `at_most` notes are read and checked.
        std::vector<std::pair<struct timespec, std::string>> found;
        std::error_code ec;
        for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            struct stat info {};
            if (!is_valid_commit_hash(name) || ::lstat(it->path().c_str(), &info) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            found.emplace_back(info.st_mtim, std::move(name));
        }
        if (found.empty())
            return noted;
        const auto older = [](const auto& a, const auto& b) {
            if (a.first.tv_sec != b.first.tv_sec)
                return a.first.tv_sec < b.first.tv_sec;
            if (a.first.tv_nsec != b.first.tv_nsec)
                return a.first.tv_nsec < b.first.tv_nsec;
            return a.second < b.second;
        };
        if (found.size() > at_most) {
            std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(at_most),
                              found.end(), older);
            found.resize(at_most);
        } else {
            std::sort(found.begin(), found.end(), older);
        }
        noted = read_notes(repo_root, *dir, found, checked);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes of unrecorded commits were not read");
        noted.clear();
    }
    return noted;
}

} // namespace korvid::commit_record::detail
