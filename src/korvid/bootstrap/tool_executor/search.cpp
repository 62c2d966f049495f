// The listing and search tools: one directory level, files by wildcard, lines by regular
// expression over the repository walk.
//
// Directory entries come from grep_kit's listing. The rest is the executor's own, because the
// agent on the other side expects answers grep_kit does not give: a search that ignores case,
// reads invalid UTF-8 as U+FFFD rather than Latin-1, splits lines at line feeds only (after
// CR LF and CR are read as LF), answers "path:line: text" with the text's end trimmed, takes
// files of up to five million bytes, walks the ignore files and the deny table, and prunes its
// own longer list of directories; a listing that is one level with sizes rather than a glob.

#include "korvid/bootstrap/tool_executor/tool_executor.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/grep_kit.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/utils/shell_glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvid::tool_executor {

namespace stdfs = std::filesystem;

namespace {

using grep_kit::Entry;

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entries of a directory by its path; absent when it cannot be opened. The listing is
// grep_kit's; only the open is the walk's own, so that a directory that cannot be read is
// passed over as if it were not there.
std::optional<std::vector<Entry>> read_entries(const std::string& dir) {
    const DirHandle handle(::opendir(dir.c_str()));
    if (!handle)
        return std::nullopt;
    return grep_kit::read_entries(handle.get());
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A number the agent sent as a limit; anything else cannot be compared with a count.
double limit_of(const Json& value) {
    if (!value.is_number())
        throw ValueError("max_results must be a number, not " + json::dump_compact(value));
    return value.get<double>();
}

// Whether a search of a whole text (lines kept, multi-line anchors) can stand in for the
// search of each of its lines when it finds nothing: true unless the pattern looks past a
// line's ends (text anchors, lookaround, verbs), which only a per-line search gets right.
bool whole_text_search_answers_for_lines(std::string_view pattern) {
    for (std::string_view construct : {"\\A", "\\z", "\\Z", "\\G", "(?", "(*"})
        if (pattern.find(construct) != std::string_view::npos)
            return false;
    return true;
}

const std::string& text_argument(const Json& value, const char* name) {
    if (!value.is_string())
        throw ValueError(std::string(name) + " must be a text, not " + json::dump_compact(value));
    return value.get_ref<const std::string&>();
}

} // namespace

// The repository walk the two searches share: a directory's files first, then its
// subdirectories one after the other, depth first, in the order the system lists them.
// Pruned and denied directories are never entered, directory links neither entered nor taken
// as files, ignored and denied files passed over.
struct Walk {
    const BootstrapToolExecutor& executor;

    // A file the walk hands out: its repository-relative path and where it really lies
    // (absent for a link whose target leaves the repository).
    struct File {
        std::string name;
        std::string rel;
        std::string full;
        std::optional<std::string> inside;
    };

    // on_file(file) -> false stops the walk; after_directory() -> false too.
    template <typename OnFile, typename AfterDirectory>
    bool run(const std::string& dir, const std::string& rel_dir, OnFile& on_file,
             AfterDirectory& after_directory) const {
        auto entries = read_entries(dir);
        if (!entries)
            return true;
        std::vector<std::pair<std::string, std::string>> subdirs;
        for (const Entry& entry : *entries) {
            const std::string full = dir + "/" + entry.name;
            const std::string rel = rel_dir.empty() ? entry.name : rel_dir + "/" + entry.name;
            if (entry.type == DT_DIR) {
                if (!BootstrapToolExecutor::should_prune_dir(entry.name) &&
                    !is_denied_name(entry.name))
                    subdirs.emplace_back(full, rel);
                continue;
            }
            File file{entry.name, rel, full, full};
            if (entry.type == DT_LNK) {
                if (is_directory(full))
                    continue;
                auto target = path_guard::resolve(full);
                if (!target.ok())
                    continue;
                if (text::starts_with(target.path.native(), executor.repo_prefix_)) {
                    if (is_denied_path(executor.relative(target.path)))
                        continue;
                    file.inside = target.path.native();
                } else {
                    if (is_denied_path(target.path.native()))
                        continue;
                    file.inside.reset();
                }
            }
            if (executor.is_ignored(rel) || is_denied_name(entry.name))
                continue;
            if (!on_file(file))
                return false;
        }
        if (!after_directory())
            return false;
        for (const auto& [full, rel] : subdirs)
            if (!run(full, rel, on_file, after_directory))
                return false;
        return true;
    }
};

std::string BootstrapToolExecutor::list_directory(const Json& directory_path) const {
    const std::string shown_path = json::text_form(directory_path);
    try {
        if (!directory_path.is_string())
            throw ToolArgumentError("directory_path must be a text");
        const std::string given = directory_path.get<std::string>();
        const stdfs::path resolved = resolve_path(given);
        // The directory is opened once; its entries are looked at relative to it, with no
        // path walk per entry. Only a failed open needs a closer look at what stands there.
        const DirHandle handle(::opendir(resolved.c_str()));
        if (!handle) {
            const int error = errno;
            struct stat info {};
            if (::stat(resolved.c_str(), &info) != 0)
                return "Error: Directory '" + shown_path + "' does not exist";
            if (!S_ISDIR(info.st_mode))
                return "Error: '" + shown_path + "' is not a directory";
            throw std::system_error(error, std::generic_category());
        }
        // A denied directory asked for by name shows nothing, like one whose contents are all
        // excluded.
        if (is_denied_path(relative(resolved)) || is_denied_path(given))
            return "Directory '" + shown_path + "' is empty or all contents excluded";
        auto listed = grep_kit::read_entries(handle.get());
        if (!listed)
            throw std::system_error(errno, std::generic_category());
        auto& entries = *listed;
        auto look = [&](const std::string& name, struct stat& info) {
            return ::fstatat(::dirfd(handle.get()), name.c_str(), &info, 0) == 0;
        };
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        const std::string rel_dir = relative(resolved);
        std::vector<std::string> lines;
        for (const Entry& entry : entries) {
            const std::string full = resolved.native() + "/" + entry.name;
            const std::string rel = rel_dir.empty() ? entry.name : rel_dir + "/" + entry.name;
            if (is_ignored(rel) || is_denied_name(entry.name))
                continue;
            std::optional<path_guard::Resolved> target;
            if (entry.type == DT_LNK) {
                target = path_guard::resolve(full);
                if (target->ok() && (text::starts_with(target->path.native(), repo_prefix_)
                                         ? is_denied_path(relative(target->path))
                                         : is_denied_path(target->path.native())))
                    continue;
            }
            // The kind the listing gave is enough, except for links and unknown kinds.
            struct stat info {};
            bool looked = false;
            bool directory = entry.type == DT_DIR;
            if (entry.type != DT_DIR && entry.type != DT_REG) {
                looked = look(entry.name, info);
                directory = looked && S_ISDIR(info.st_mode);
            }
            if (directory) {
                if (should_prune_dir(entry.name))
                    continue;
                if (target) {
                    if (!target->ok())
                        continue;
                    if (!text::starts_with(target->path.native(), repo_prefix_)) {
                        lines.push_back("  " + entry.name + "/ -> [external symlink]");
                        continue;
                    }
                }
                lines.push_back("  " + entry.name + "/");
                continue;
            }
            if (!looked)
                looked = look(entry.name, info);
            const long long size = looked ? static_cast<long long>(info.st_size) : 0;
            lines.push_back("  " + entry.name + " (" + std::to_string(size) + " bytes)");
        }
        if (lines.empty())
            return "Directory '" + shown_path + "' is empty or all contents excluded";
        return "Contents of '" + shown_path + "':\n" + text::join(lines, "\n");
    } catch (const ValueError& e) {
        return std::string("Error: ") + e.what();
    } catch (const std::system_error& e) {
        return "Error listing '" + shown_path + "': " + e.code().message();
    } catch (const std::exception& e) {
        return "Error listing '" + shown_path + "': " + e.what();
    }
}

std::string BootstrapToolExecutor::search_files(const Json& pattern,
                                                const Json& max_results) const {
    const std::string& glob = text_argument(pattern, "pattern");
    const double limit = limit_of(max_results);
    std::vector<std::string> found;
    auto on_file = [&](const Walk::File& file) {
        if (shell_glob::match(glob, file.name) || shell_glob::match(glob, file.rel)) {
            found.push_back(file.rel);
            if (static_cast<double>(found.size()) >= limit)
                return false;
        }
        return true;
    };
    auto after_directory = [&] { return static_cast<double>(found.size()) < limit; };
    Walk{*this}.run(repo_root_.native(), "", on_file, after_directory);
    if (found.empty())
        return "No files matching '" + glob + "'";
    return "Found " + std::to_string(found.size()) + " files matching '" + glob + "':\n" +
           text::join(found, "\n");
}

std::string BootstrapToolExecutor::grep_search(const Json& pattern, const Json& file_pattern,
                                               const Json& max_results) const {
    const std::string& expression = text_argument(pattern, "pattern");
    if (const std::size_t length = text::length(expression); length > MAX_REGEX_LEN)
        return "Error: Pattern too long (" + std::to_string(length) + " chars, max " +
               std::to_string(MAX_REGEX_LEN) + ")";
    regex::CompileError fault;
    auto compiled = regex::Regex::try_compile(expression, regex::IgnoreCase, &fault);
    if (!compiled)
        return "Invalid regex: " + fault.message;
    const std::string& glob = text_argument(file_pattern, "file_pattern");
    const double limit = limit_of(max_results);
    // Most files hold no match: one search of the whole text passes them over, instead of one
    // search per line. It may find more than the lines would (a match across a line end), never
    // less; a file it finds something in is searched line by line.
    std::optional<regex::Regex> whole;
    if (whole_text_search_answers_for_lines(expression))
        whole = regex::Regex::try_compile(expression, regex::IgnoreCase | regex::Multiline);
    // "^" does not match after a text's final line end, where the per-line search sees an
    // empty last line.
    const bool starts_lines = expression.find('^') != std::string::npos;
    std::vector<std::string> results;
    auto full = [&] { return static_cast<double>(results.size()) >= limit; };
    auto on_file = [&](const Walk::File& file) {
        if (!shell_glob::match(glob, file.name) && !shell_glob::match(glob, file.rel))
            return true;
        if (!file.inside)
            return true;
        auto opened = path_guard::open_confined(*file.inside, repo_root_);
        if (opened.status != path_guard::OpenStatus::Opened || !S_ISREG(opened.info.st_mode) ||
            static_cast<std::uintmax_t>(opened.info.st_size) > MAX_FILE_BYTES)
            return true;
        std::string bytes;
        if (path_guard::read_all(opened.fd.get(), bytes, MAX_FILE_BYTES + 1) != 0 ||
            bytes.find('\0') < 8192)
            return true;
        std::string decoded;
        std::string_view text = bytes;
        if (!text::is_valid_utf8(bytes) || bytes.find('\r') != std::string::npos) {
            decoded = detail::decode_text(bytes);
            text = decoded;
        }
        if (whole && !(starts_lines && !text.empty() && text.back() == '\n') &&
            whole->search(text).status == regex::Status::NoMatch)
            return !full();
        std::size_t number = 0;
        for (std::string_view line : text::split(text, "\n")) {
            ++number;
            if (!compiled->contains(line))
                continue;
            results.push_back(file.rel + ":" + std::to_string(number) + ": " +
                              std::string(text::rstrip(line)));
            if (full())
                break;
        }
        return !full();
    };
    auto after_directory = [&] { return !full(); };
    Walk{*this}.run(repo_root_.native(), "", on_file, after_directory);
    if (results.empty())
        return "No matches for '" + expression + "'";
    std::string out = "Found " + std::to_string(results.size()) + " matches for '" + expression +
                      "':\n" + text::join(results, "\n");
    if (full())
        out += "\n(limited to " + json::text_form(max_results) + ")";
    return out;
}

} // namespace korvid::tool_executor
