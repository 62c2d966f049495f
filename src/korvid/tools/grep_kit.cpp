#include "korvid/tools/grep_kit.hpp"

#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/tools/text_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvid::grep_kit {

namespace stdfs = std::filesystem;

namespace {

// One search in progress: the pattern, the match lines so far and why it stopped.
struct Search {
    Search(const regex::Regex& re, std::int64_t max, stdfs::path resolved_root)
        : pattern(re), max_results(max), root(std::move(resolved_root)) {}

    const regex::Regex& pattern;
    std::int64_t max_results;
    stdfs::path root; // resolved
    std::vector<std::string> found;
    std::size_t limit_hits = 0;
    std::string bytes;   // reused between files
    std::string decoded; // the Latin-1 reading, when needed
    std::string literal; // the pattern, when it has no special character

    [[nodiscard]] bool full() const noexcept {
        return static_cast<std::int64_t>(found.size()) >= max_results;
    }
    [[nodiscard]] bool given_up() const noexcept { return limit_hits >= detail::MAX_LIMIT_HITS; }
};

// Tests one line and records it when the pattern matches; false once the search must stop.
bool test_line(Search& search, std::string_view line, std::size_t number,
               const std::string& reported) {
    regex::Result result = search.pattern.search(line);
    if (result.status == regex::Status::LimitHit) {
        ++search.limit_hits; // counts as no match, unless the search must give up
        return !search.given_up();
    }
    if (result.status != regex::Status::Matched)
        return true;
    std::string entry = reported;
    entry += ':';
    entry += std::to_string(number);
    entry += ':';
    entry.append(line);
    search.found.push_back(std::move(entry));
    return !search.full();
}

// Appends the match lines of one text; false once the search must stop.
bool scan_text(Search& search, std::string_view text, const std::string& reported) {
    std::size_t number = 0;
    bool go_on = true;
    text_lines::for_each_line(text, [&](std::string_view line) {
        return go_on = test_line(search, line, ++number, reported);
    });
    return go_on;
}

// For a pattern without special characters, a line can match only where the text holds the
// pattern itself: only the lines around such places are numbered and tested, with the
// pattern, so the answer is the line-by-line one.
bool scan_for_literal(Search& search, std::string_view text, const std::string& reported) {
    const std::string_view literal = search.literal;
    std::size_t pos = 0;    // start of the first line not yet passed
    std::size_t number = 1; // its number
    while (pos < text.size()) {
        std::size_t hit = text.find(literal, pos);
        if (hit == std::string_view::npos)
            return true;
        text_lines::Line line = text_lines::line_at(text, pos);
        while (line.next <= hit && line.next < text.size()) {
            line = text_lines::line_at(text, line.next);
            ++number;
        }
        if (!test_line(search, text.substr(line.start, line.end - line.start), number, reported))
            return false;
        pos = line.next;
        ++number;
    }
    return true;
}

bool scan(Search& search, std::string_view text, const std::string& reported) {
    return search.literal.empty() ? scan_text(search, text, reported)
                                  : scan_for_literal(search, text, reported);
}

enum class Content { Text, Binary, Unreadable };

// Reads a regular file of at most MAX_FILE_SIZE bytes and decodes it (UTF-8, else Latin-1).
Content load_text(Search& search, int fd, std::string_view& text) {
    std::string& bytes = search.bytes;
    bytes.clear();
    if (path_guard::read_all(fd, bytes, MAX_FILE_SIZE) != 0)
        return Content::Unreadable;
    std::size_t sample = std::min(bytes.size(), path_guard::DEFAULT_SAMPLE_SIZE);
    if (std::string_view(bytes).substr(0, sample).find('\0') != std::string_view::npos)
        return Content::Binary;
    if (text::is_valid_utf8(bytes)) {
        text = bytes;
    } else {
        search.decoded = text::latin1_to_utf8(bytes);
        text = search.decoded;
    }
    return Content::Text;
}

// Searches one opened file when it is a regular file within the size cap.
bool search_descriptor(Search& search, int fd, const std::string& reported) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > MAX_FILE_SIZE)
        return true;
    std::string_view text;
    if (load_text(search, fd, text) != Content::Text)
        return true;
    return scan(search, text, reported);
}

std::string relative_name(const stdfs::path& path, const stdfs::path& root) {
    const std::string& p = path.native();
    const std::string& r = root.native();
    if (p == r)
        return {};
    if (!path_guard::is_within(path, root))
        return path.filename().native();
    return p.substr(r == "/" ? 1 : r.size() + 1);
}

std::string shown_name(std::string_view raw) {
    return text::decode_utf8_replace(raw);
}

// A link found in the tree: searched only when its real location is a regular file inside
// the root, and reported under the link's own path.
bool search_link(Search& search, const std::string& link, const std::string& reported) {
    path_guard::Resolved real = path_guard::resolve(link);
    if (!real.ok() || !path_guard::is_within(real.path, search.root))
        return true;
    struct stat st {};
    if (::stat(real.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    path_guard::ConfinedFile file = path_guard::open_confined(real.path, search.root);
    if (file.status != path_guard::OpenStatus::Opened)
        return true;
    return search_descriptor(search, file.fd.get(), reported);
}

// Walks one directory: its own entries first, in listing order, then each subdirectory in
// turn. Everything is opened relative to the directory's descriptor and never through a
// link, so a directory swapped for a link during the walk is not followed.
bool walk(Search& search, int dirfd, const std::string& real_dir, const std::string& prefix) {
    std::vector<Entry> entries = detail::list_entries(dirfd);
    std::vector<const Entry*> subdirs;
    for (const Entry& entry : entries) {
        if (search.full())
            return false;
        std::string reported = prefix + shown_name(entry.name);
        if (entry.type == DT_DIR && !detail::should_skip_dir(entry.name)) {
            subdirs.push_back(&entry);
        } else if (entry.type == DT_REG) {
            int fd = ::openat(dirfd, entry.name.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd < 0)
                continue;
            path_guard::FileDescriptor owned(fd);
            if (!search_descriptor(search, fd, reported))
                return false;
        } else if (entry.type == DT_LNK) {
            if (!search_link(search, real_dir + "/" + entry.name, reported))
                return false;
        }
    }
    for (const Entry* sub : subdirs) {
        if (search.full())
            return false;
        int fd = ::openat(dirfd, sub->name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue; // unreadable, or swapped for a link: it contributes nothing
        path_guard::FileDescriptor owned(fd);
        if (!walk(search, fd, real_dir + "/" + sub->name, prefix + shown_name(sub->name) + "/"))
            return false;
    }
    return true;
}

ToolResult answer(Search& search) {
    json::Json data = json::Json::array();
    for (auto& line : search.found)
        data.push_back(std::move(line));
    if (search.given_up())
        return ToolResult::ok(std::move(data),
                              "Search stopped: the pattern hit its matching limit on " +
                                  std::to_string(search.limit_hits) + " lines");
    return ToolResult::ok(std::move(data));
}

ToolResult search_file(Search& search, const stdfs::path& target, const struct stat& st,
                       std::string_view path) {
    const std::string shown(path);
    if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_SIZE)
        return ToolResult::fail("File too large: " + shown);
    path_guard::ConfinedFile file = path_guard::open_confined(target, search.root);
    if (file.status == path_guard::OpenStatus::Escaped)
        return ToolResult::fail("Path outside repository: " + shown);
    if (file.status != path_guard::OpenStatus::Opened || !S_ISREG(file.info.st_mode))
        return ToolResult::fail("Cannot read file: " + shown);
    std::string_view text;
    Content content = load_text(search, file.fd.get(), text);
    if (content == Content::Unreadable)
        return ToolResult::fail("Cannot read file: " + shown);
    if (content == Content::Text)
        scan(search, text, shown_name(relative_name(target, search.root)));
    return answer(search);
}

ToolResult search_tree(Search& search, const stdfs::path& target, std::string_view path) {
    path_guard::ConfinedFile dir = path_guard::open_confined(target, search.root, true);
    if (dir.status == path_guard::OpenStatus::Escaped)
        return ToolResult::fail("Path outside repository: " + std::string(path));
    if (dir.status == path_guard::OpenStatus::Opened) {
        std::string prefix = relative_name(target, search.root);
        if (!prefix.empty())
            prefix = shown_name(prefix) + "/";
        walk(search, dir.fd.get(), target.native() == "/" ? "" : target.native(), prefix);
    }
    return answer(search);
}

} // namespace

std::optional<std::vector<Entry>> read_entries(DIR* dir) {
    std::vector<Entry> entries;
    for (;;) {
        // readdir answers nullptr both at the end and on a failure, told apart by errno.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                return std::nullopt;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISREG(st.st_mode)   ? DT_REG
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        entries.push_back(Entry{std::string(name), type});
    }
    return entries;
}

namespace detail {

std::vector<Entry> list_entries(int dirfd) {
    int copy = ::dup(dirfd);
    if (copy < 0)
        return {};
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return {};
    }
    std::optional<std::vector<Entry>> entries = grep_kit::read_entries(dir);
    ::closedir(dir);
    return entries ? std::move(*entries) : std::vector<Entry>{};
}

bool should_skip_dir(std::string_view dir_name) {
    if (!dir_name.empty() && dir_name.front() == '.')
        return true;
    if (text::ends_with(dir_name, ".egg-info"))
        return true;
    return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), dir_name) != SKIP_DIRS.end();
}

} // namespace detail

ToolResult grep(std::string_view pattern, const stdfs::path& repo_root, std::string_view path,
                std::int64_t max_results) {
    const std::string shown(path);
    std::optional<regex::Regex> compiled = regex::Regex::try_compile(pattern);
    if (!compiled)
        return ToolResult::fail("Invalid regex pattern: " + std::string(pattern));
    const path_guard::Located target = path_guard::locate(path, repo_root);
    if (target.refused())
        return ToolResult::fail(target.refusal);
    if (target.error_number != 0)
        return ToolResult::fail((target.missing() ? "Path not found: " : "Cannot access file: ") +
                                shown);
    const struct stat& st = target.info;
    path_guard::Resolved root = path_guard::resolve(repo_root.native());
    Search search(*compiled, max_results, root.path);
    if (pattern.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos)
        search.literal = pattern;
    if (S_ISREG(st.st_mode))
        return search_file(search, target.path, st, path);
    if (S_ISDIR(st.st_mode))
        return search_tree(search, target.path, path);
    return ToolResult::fail("Invalid path type: " + shown);
}

} // namespace korvid::grep_kit
