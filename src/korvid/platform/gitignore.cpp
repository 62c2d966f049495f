#include "korvid/platform/gitignore.hpp"

#include "korvid/support/fs.hpp"
#include "korvid/support/log.hpp"

#include <system_error>
#include <unordered_set>

namespace korvid::gitignore {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.gitignore");
}

namespace stdfs = std::filesystem;

std::string_view normalised(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
    while (!line.empty() && line.front() == '/')
        line.remove_prefix(1);
    while (!line.empty() && line.back() == '/')
        line.remove_suffix(1);
    return line;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// The file to write: `.gitignore` itself, or what it links to when that lies inside the
// repository. A committed link must not make us write into any file outside it.
stdfs::path writable_target(const stdfs::path& root, const stdfs::path& file) {
    std::error_code ec;
    if (!stdfs::is_symlink(file, ec))
        return file;
    auto target = stdfs::weakly_canonical(file, ec);
    const auto base = stdfs::weakly_canonical(root, ec);
    const auto rel = target.lexically_relative(base);
    if (ec || rel.empty() || *rel.begin() == "..")
        throw stdfs::filesystem_error(".gitignore links outside the repository", file,
                                      std::make_error_code(std::errc::operation_not_permitted));
    return target;
}

} // namespace

std::vector<std::string> ensure_gitignore(const stdfs::path& root,
                                          std::span<const std::string_view> entries) {
    const auto file = writable_target(root, root / ".gitignore");
    std::error_code ec;
    const bool exists = stdfs::exists(file, ec);
    std::string text;
    if (exists) {
        auto content = fs::read_file(file);
        if (!content)
            throw stdfs::filesystem_error("cannot read .gitignore", file,
                                          std::make_error_code(std::errc::io_error));
        text = std::move(*content);
    }
    std::unordered_set<std::string> present;
    for (const auto& line : split_lines(text))
        present.emplace(normalised(line));

    std::vector<std::string> added;
    std::string addition;
    for (const auto entry : entries) {
        const std::string key(normalised(entry));
        if (key.empty() || present.count(key))
            continue;
        present.insert(key);
        added.emplace_back(entry);
        addition.append(entry).push_back('\n');
    }
    if (added.empty())
        return added;
    if (!text.empty() && text.back() != '\n')
        addition.insert(addition.begin(), '\n');
    // Appending leaves the user's lines, the file's mode and a symbolic link in place.
    fs::append(file, addition);
    return added;
}

ignorematch::Matcher load_gitignore(const stdfs::path& root) {
    try {
        const auto text = fs::read_file(root / ".gitignore");
        if (!text)
            return {};
        return ignorematch::Matcher(split_lines(*text));
    } catch (const std::exception&) {
        logger().debug("Reading .gitignore failed; no ignore patterns");
        return {};
    }
}

} // namespace korvid::gitignore
