#include "korvid/bootstrap/repo_tree.hpp"

#include "korvid/bootstrap/tool_executor/tool_executor.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvid::repo_tree {

namespace stdfs = std::filesystem;

namespace detail {

bool should_ignore(std::string_view name, const std::vector<regex::Regex>& compiled) {
    return std::any_of(compiled.begin(), compiled.end(),
                       [&](const regex::Regex& pattern) { return pattern.matches(name); });
}

} // namespace detail

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

std::optional<std::vector<std::string>> list_names(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle)
        return std::nullopt;
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(handle.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    if (errno != 0)
        return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_link(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

struct Tree {
    std::vector<regex::Regex> compiled;
    std::optional<ignore_match::Matcher> ignore_spec;
    std::string root_prefix;
    int max_depth = 5;
    std::vector<std::string> lines;

    // A link whose target the deny table covers is not shown either.
    bool denied_link(const std::string& path) const {
        auto target = path_guard::resolve(path);
        if (!target.ok())
            return false;
        const std::string& text = target.path.native();
        return text::starts_with(text, root_prefix)
                   ? tool_executor::is_denied_path(text.substr(root_prefix.size()))
                   : tool_executor::is_denied_path(text);
    }

    void walk(const std::string& current, const std::string& rel, const std::string& prefix,
              int depth) {
        if (depth >= max_depth)
            return;
        auto names = list_names(current.empty() ? "/" : current);
        if (!names) {
            lines.push_back(prefix + "+-- [Permission denied]");
            return;
        }
        std::vector<std::string> filtered;
        for (const std::string& name : *names) {
            if (detail::should_ignore(name, compiled) || tool_executor::is_denied_name(name))
                continue;
            const std::string entry = current + "/" + name;
            if (ignore_spec) {
                std::string path = rel.empty() ? name : rel + "/" + name;
                if (is_directory(entry))
                    path += "/";
                if (ignore_spec->is_ignored(path))
                    continue;
            }
            if (is_link(entry) && denied_link(entry))
                continue;
            filtered.push_back(name);
        }
        for (std::size_t i = 0; i < filtered.size(); ++i) {
            const std::string& name = filtered[i];
            const bool last = i + 1 == filtered.size();
            const std::string connector = last ? "+-- " : "|-- ";
            const std::string entry = current + "/" + name;
            if (!is_directory(entry)) {
                lines.push_back(prefix + connector + name);
                continue;
            }
            if (is_link(entry)) {
                auto target = path_guard::resolve(entry);
                if (!target.ok())
                    continue;
                if (!text::starts_with(target.path.native(), root_prefix)) {
                    lines.push_back(prefix + connector + name + "/ -> [symlink]");
                    continue;
                }
            }
            lines.push_back(prefix + connector + name + "/");
            walk(entry, rel.empty() ? name : rel + "/" + name, prefix + (last ? "    " : "|   "),
                 depth + 1);
        }
    }
};

} // namespace

std::string
generate_directory_tree(const stdfs::path& root_dir, int max_depth,
                        const std::optional<std::vector<std::string>>& ignore_patterns) {
    Tree tree;
    if (ignore_patterns) {
        for (const std::string& pattern : *ignore_patterns)
            tree.compiled.emplace_back(pattern);
    } else {
        for (std::string_view pattern : DEFAULT_IGNORE_PATTERNS)
            tree.compiled.emplace_back(pattern);
    }
    auto resolved = path_guard::resolve(root_dir.native());
    const stdfs::path root_path = resolved.ok() ? resolved.path : stdfs::absolute(root_dir);
    tree.root_prefix = root_path.native() + "/";
    tree.max_depth = max_depth;
    tree.ignore_spec = tool_executor::load_ignore_spec(root_path);
    const std::string name = root_path.filename().string();
    tree.lines.push_back(name + "/");
    // The file-system root walks from "/" itself, never from "//".
    tree.walk(root_path == "/" ? "" : root_path.native(), "", "", 0);
    return text::join(tree.lines, "\n");
}

} // namespace korvid::repo_tree
