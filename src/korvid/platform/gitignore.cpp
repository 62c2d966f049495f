#include "korvid/platform/gitignore.hpp"

#include "korvid/platform/originals.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/rewrite.hpp"
#include "korvid/support/log.hpp"

#include <algorithm>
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
    stdfs::path target = confine::inside_or_refuse(root, file);
    std::error_code ec;
    if (stdfs::is_symlink(file, ec))
        return target;
    return file;
}

// Whether noted bytes hold a line of korvid's: such a note was taken after korvid wrote there.
bool holds_korvid_entry(std::string_view bytes) {
    for (const auto& line : split_lines(bytes))
        for (const auto entry : KORVID_GITIGNORE_ENTRIES)
            if (normalised(line) == normalised(entry))
                return true;
    return false;
}

} // namespace

std::vector<std::string> ensure_gitignore(const stdfs::path& root,
                                          std::span<const std::string_view> entries) {
    const auto file = writable_target(root, root / ".gitignore");
    const bool exists = fs::present(file);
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
    if (!text.empty() && text.back() != '\n') {
        // The line break put before korvid's lines is no line of theirs to take out: the file
        // as it was is noted, so that their removal gives it back byte for byte.
        originals::note(confine::inside_or_refuse(root, root / ".gitignore"));
        addition.insert(addition.begin(), '\n');
    }
    // Appending leaves the user's lines, the file's mode and a symbolic link in place.
    fs::append(file, addition);
    return added;
}

std::vector<std::string> remove_gitignore_entries(const stdfs::path& root,
                                                  std::span<const std::string_view> entries,
                                                  bool delete_empty) {
    const auto link = root / ".gitignore";
    const auto file = writable_target(root, link);
    std::error_code ec;
    const auto status = stdfs::status(file, ec);
    if (!stdfs::exists(status))
        return {};
    auto content = fs::read_file(file);
    if (!content)
        throw stdfs::filesystem_error("cannot read .gitignore", file,
                                      std::make_error_code(std::errc::io_error));
    const std::string_view text = *content;
    std::vector<bool> taken(entries.size(), false);
    std::string kept;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const auto line = text.substr(start, end - start);
        start = end;
        const auto bare = line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
        const auto hit = std::find(entries.begin(), entries.end(), bare);
        if (hit == entries.end()) {
            kept.append(line);
            continue;
        }
        taken[static_cast<std::size_t>(hit - entries.begin())] = true;
    }
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (taken[i])
            removed.emplace_back(entries[i]);
    if (removed.empty())
        return removed;
    if (kept.empty() && delete_empty && !stdfs::is_symlink(link, ec)) {
        stdfs::remove(file);
        return removed;
    }
    // What is left is the file as it was but for the line break put before korvid's lines.
    if (!kept.empty() && kept.back() == '\n') {
        const auto original =
            originals::find(confine::inside_or_refuse(root, link), holds_korvid_entry);
        if (original.kind == originals::Original::Kind::Held &&
            kept.size() == original.bytes.size() + 1 && kept.starts_with(original.bytes))
            kept.pop_back();
    }
    fs::rewrite_keeping_mode(file, kept, {.make_parents = false});
    return removed;
}

ignore_match::Matcher load_gitignore(const stdfs::path& root) {
    try {
        const auto text = fs::read_file(root / ".gitignore");
        if (!text)
            return {};
        return ignore_match::Matcher(split_lines(*text));
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Reading .gitignore failed; no ignore patterns");
        return {};
    }
}

} // namespace korvid::gitignore
