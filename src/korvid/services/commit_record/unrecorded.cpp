#include "korvid/services/commit_record/unrecorded.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/bound_folder.hpp"
#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korvid::commit_record::detail {

namespace {

// The notes' folder under korvid's folder of the git folder, where the git hooks look too.
constexpr std::string_view NOTES_DIR =
    hook_scripts::UNRECORDED_NOTES_DIR.substr(git_folder::NAME.size() + 1);
static_assert(hook_scripts::UNRECORDED_NOTES_DIR.starts_with(git_folder::NAME) &&
              hook_scripts::UNRECORDED_NOTES_DIR[git_folder::NAME.size()] == '/');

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

// The previous release wrote its notes loose in the folder, where a template of `git init`
// copies its files as well (naming commits the clone brings). Such a note is taken only when
// its time lies between its commit's and a few minutes past it, as a note written by the
// commit's own post-commit record right after git made the commit does; any other is passed
// over, and stays: it may be genuine, its commit's committer date chosen by its committer.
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

// The post-commit hook notes only the commits made since the set-up wired it: a loose note whose
// commit or whose own file is older than the set-up's stamp came with the git folder (a
// template holding notes of commits the clone brings, made a moment before it).
bool before_set_up(std::optional<double> set_up, std::int64_t noted_at, std::int64_t committed_at) {
    if (!set_up)
        return false;
    const double floor = *set_up - static_cast<double>(NOTE_CLOCK_SLACK_SECONDS);
    return static_cast<double>(noted_at) < floor || static_cast<double>(committed_at) < floor;
}

// Where the notes lie: the folder of notes, and in it this work tree's own (invalid when it has
// none), in which no template can plant: the notes of the previous release lie loose beside it.
// The folders of other work trees (this one before its folder, device or inode changed: moved
// to another file system, restored from a backup) are read as the loose notes are.
struct Folders {
    fd::UniqueFd notes;
    fd::UniqueFd own;
    std::vector<fd::UniqueFd> others;
};

// The most folders of other work trees read.
constexpr std::size_t OTHER_TREES_MAX = 1000;

// The folders of work trees under `notes` but `own`, opened without following a link; not those
// of another work tree beside the same git folder that still stands: its notes are its own.
std::vector<fd::UniqueFd> other_trees(const stdfs::path& repo_root, int notes, int own) {
    std::vector<fd::UniqueFd> others;
    struct stat own_info {};
    const bool has_own = own >= 0 && ::fstat(own, &own_info) == 0;
    fd::UniqueFd listed(::dup(notes));
    if (!listed)
        return others;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), ::closedir);
    if (!listing)
        return others;
    (void)listed.release(); // the listing owns it now
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        if (others.size() >= OTHER_TREES_MAX)
            break;
        if (!std::string_view(entry->d_name).starts_with("tree-"))
            continue;
        fd::UniqueFd folder(
            ::openat(notes, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!folder || ::fstat(folder.get(), &info) != 0 ||
            (has_own && info.st_dev == own_info.st_dev && info.st_ino == own_info.st_ino) ||
            git_folder::of_another_work_tree(repo_root, folder.get()))
            continue;
        others.push_back(std::move(folder));
    }
    return others;
}

// The folders of notes, this work tree's own made when `make` says so; none when something but
// a folder stands on the way (a link is not followed).
std::optional<Folders> open_folders(const stdfs::path& repo_root, bool make) {
    Folders folders;
    folders.notes = git_folder::open(repo_root, NOTES_DIR, make);
    if (!folders.notes)
        return std::nullopt;
    std::error_code ec;
    const stdfs::path root = stdfs::weakly_canonical(repo_root, ec);
    const auto tree = ec ? std::nullopt : bound_folder::work_tree_of(root);
    if (tree)
        folders.own = bound_folder::tree_folder(folders.notes.get(), *tree, make);
    folders.others = other_trees(repo_root, folders.notes.get(), folders.own.get());
    return folders;
}

// A note found: its file's time, its commit, whether it lies in this work tree's folder, and
// the folder it lies in.
struct Found {
    struct timespec when {};
    std::string commit;
    bool own = false;
    int dir = -1;
};

// The note of `commit` in `dir`, when a regular file stands there.
std::optional<Found> found_in(int dir, const std::string& commit, bool own) {
    struct stat info {};
    if (dir < 0 || ::fstatat(dir, commit.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return std::nullopt;
    return Found{info.st_mtim, commit, own, dir};
}

// The notes in `dir`: regular files named by a full commit id, at most `stop_at` of them, none
// of those named in `taken`.
void list_notes(int dir, bool own, std::vector<Found>& found,
                const std::unordered_set<std::string>& taken, std::size_t stop_at) {
    if (dir < 0)
        return;
    fd::UniqueFd listed(::dup(dir));
    if (!listed)
        return;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), ::closedir);
    if (!listing)
        return;
    (void)listed.release(); // the listing owns it now
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        if (found.size() >= stop_at)
            return;
        const std::string name = entry->d_name;
        if (!is_valid_commit_hash(name) || taken.count(name) != 0)
            continue;
        if (auto one = found_in(dir, name, own))
            found.push_back(std::move(*one));
    }
}

// Every note, this work tree's own first, then those of other work trees' folders and the
// previous release's loose ones, of other commits; at most `stop_at`.
std::vector<Found> all_notes(const Folders& folders,
                             std::size_t stop_at = std::numeric_limits<std::size_t>::max()) {
    std::vector<Found> found;
    std::unordered_set<std::string> taken;
    const auto list = [&](int dir, bool own) {
        const std::size_t from = found.size();
        list_notes(dir, own, found, taken, stop_at);
        for (std::size_t i = from; i < found.size(); ++i)
            taken.insert(found[i].commit);
    };
    list(folders.own.get(), true);
    for (const fd::UniqueFd& other : folders.others)
        list(other.get(), false);
    list(folders.notes.get(), false);
    return found;
}

// The note of `commit`, this work tree's own before one of another folder or a loose one.
std::optional<Found> find_note(const Folders& folders, const std::string& commit) {
    if (auto own = found_in(folders.own.get(), commit, true))
        return own;
    for (const fd::UniqueFd& other : folders.others)
        if (auto found = found_in(other.get(), commit, false))
            return found;
    return found_in(folders.notes.get(), commit, false);
}

// A note not written at its commit, set aside under a name that is no commit's: it is kept
// (it may be genuine), and neither this reader, the next nor the gate tests it again.
void set_aside(const Found& note) {
    const std::string aside = note.commit + ".passed";
    if (::renameat(note.dir, note.commit.c_str(), note.dir, aside.c_str()) != 0)
        logger().debug("The note of {} stays where it lies: {}", note.commit,
                       std::error_code(errno, std::generic_category()).message());
}

// The notes in `found`, read in that order, every reader's one way of reading them. With
// `checked`, each given its commit's committer time, and a loose note tested against it and
// the set-up's stamp: one failing them is passed over, kept and set aside. Empty when git cannot
// tell. The folders the notes were found in are still open.
std::vector<Noted> read_notes(const stdfs::path& repo_root, const std::vector<Found>& found,
                              bool checked) {
    std::vector<Noted> noted;
    std::optional<double> set_up;
    std::optional<std::unordered_map<std::string, std::int64_t>> times;
    if (checked && !found.empty()) {
        std::vector<std::string> names;
        names.reserve(found.size());
        for (const Found& one : found)
            names.push_back(one.commit);
        times = committer_times(repo_root, names);
        if (!times)
            return noted;
        if (std::any_of(found.begin(), found.end(), [](const Found& one) { return !one.own; }))
            set_up = installed_at(repo_root);
    }
    for (const Found& note : found) {
        const auto text = bound_folder::read_regular(note.dir, note.commit.c_str(), 256);
        const std::string_view content = text ? std::string_view(*text) : std::string_view();
        Noted one{note.commit, event_of(content), agent_of(content)};
        if (!times) {
            noted.push_back(std::move(one));
            continue;
        }
        const auto committed = times->find(one.commit);
        // A commit git does not hold is left to the record, which takes its note back.
        if (committed != times->end()) {
            if (!note.own && (!written_at_its_commit(note.when.tv_sec, committed->second) ||
                              before_set_up(set_up, note.when.tv_sec, committed->second))) {
                logger().debug("The loose note of {} was not written at its commit: passed over",
                               one.commit);
                set_aside(note);
                continue;
            }
            one.committed_at = static_cast<double>(committed->second);
        }
        noted.push_back(std::move(one));
    }
    return noted;
}

} // namespace

std::optional<stdfs::path> unrecorded_dir(const stdfs::path& repo_root) noexcept {
    try {
        return git_folder::folder(repo_root, NOTES_DIR);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes' folder is unknown");
        return std::nullopt;
    }
}

bool note_unrecorded(const stdfs::path& repo_root, std::string_view commit, std::string_view event,
                     const std::optional<std::string>& agent) noexcept {
    try {
        if (!is_valid_commit_hash(commit))
            return false;
        const auto folders = open_folders(repo_root, /*make=*/true);
        if (!folders) {
            logger().debug("No note of the commit: the folder of notes is not there");
            return false;
        }
        // Where this work tree's own folder cannot be had (its lock refused, as on a network
        // file system, or every name taken), the note lies loose and is read by its dates.
        const int dir = folders->own ? folders->own.get() : folders->notes.get();
        const std::string name(commit);
        // A note made at the commit stays as it was.
        fd::UniqueFd file(::openat(dir, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
        const auto folders = open_folders(repo_root, /*make=*/false);
        if (!folders)
            return;
        const std::string name(commit);
        // The commit is recorded: its loose note, if the previous release left one, goes too.
        std::vector<int> dirs{folders->own.get(), folders->notes.get()};
        for (const fd::UniqueFd& other : folders->others)
            dirs.push_back(other.get());
        for (const int dir : dirs)
            if (found_in(dir, name, false))
                (void)::unlinkat(dir, name.c_str(), 0);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The note of a recorded commit stays (best-effort)");
    }
}

std::size_t count_noted(const stdfs::path& repo_root, std::size_t stop_at) noexcept {
    try {
        const auto folders = open_folders(repo_root, /*make=*/false);
        return folders ? all_notes(*folders, stop_at).size() : 0;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes of unrecorded commits were not counted");
        return 0;
    }
}

std::optional<Noted> noted_commit(const stdfs::path& repo_root, std::string_view commit) noexcept {
    try {
        if (!is_valid_commit_hash(commit))
            return std::nullopt;
        const auto folders = open_folders(repo_root, /*make=*/false);
        const auto found = folders ? find_note(*folders, std::string(commit)) : std::nullopt;
        if (!found)
            return std::nullopt;
        auto noted = read_notes(repo_root, {*found}, true);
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
        if (at_most == 0)
            return noted;
        const auto folders = open_folders(repo_root, /*make=*/false);
        if (!folders)
            return noted;
        // The names and times first: only the oldest `at_most` notes are read and checked.
        std::vector<Found> found = all_notes(*folders);
        const auto older = [](const Found& a, const Found& b) {
            if (a.when.tv_sec != b.when.tv_sec)
                return a.when.tv_sec < b.when.tv_sec;
            if (a.when.tv_nsec != b.when.tv_nsec)
                return a.when.tv_nsec < b.when.tv_nsec;
            return a.commit < b.commit;
        };
        if (found.size() > at_most) {
            std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(at_most),
                              found.end(), older);
            found.resize(at_most);
        } else {
            std::sort(found.begin(), found.end(), older);
        }
        noted = read_notes(repo_root, found, checked);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes of unrecorded commits were not read");
        noted.clear();
    }
    return noted;
}

} // namespace korvid::commit_record::detail
