// How the personal tree's files are written and read: whole and owner-only, as UTF-8, with
// front-matter documents and the tree's meta file.

#include "korvid/config/usertree.hpp"

#include "korvid/services/recallcore.hpp"
#include "korvid/support/fs.hpp"
#include "korvid/support/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace korvid::usertree {
namespace {

bool is_delimiter_line(std::string_view line) noexcept {
    return line == "---" || line == "---\r";
}

Json meta_defaults() {
    return Json{{"mode", "local"}, {"imported_at", nullptr}};
}

} // namespace

Json read_meta() {
    const stdfs::path path = meta_file();
    // Only "not there" reads as the defaults; a folder that may not be searched is an error.
    if (!stdfs::exists(path))
        return meta_defaults();
    const auto text = detail::read_text(path);
    if (!text)
        return meta_defaults();
    Json meta;
    try {
        meta = yaml::load(*text);
    } catch (const std::exception&) {
        return meta_defaults();
    }
    if (!meta.is_object())
        return meta_defaults();
    if (!meta.contains("mode"))
        meta["mode"] = "local";
    if (!meta.contains("imported_at"))
        meta["imported_at"] = nullptr;
    return meta;
}

void write_meta(std::string_view mode, const std::optional<std::string>& imported_at) {
    Json meta = Json::object();
    meta["mode"] = std::string(mode);
    meta["imported_at"] = imported_at ? Json(*imported_at) : Json(nullptr);
    yaml::DumpOptions options;
    options.sort_keys = true;
    detail::atomic_write(meta_file(), yaml::dump(meta, options));
}

namespace detail {

void atomic_write(const stdfs::path& path, std::string_view text) {
    fs::private_atomic_write(path, text);
}

void make_private_dirs(const stdfs::path& dir) {
    if (!fs::make_dirs(dir, 0700)) {
        const int error = errno != 0 ? errno : ENOTDIR;
        throw stdfs::filesystem_error("cannot create directory", dir,
                                      std::error_code(error, std::generic_category()));
    }
}

std::string emit_frontmatter(const Json& metadata, std::string_view content) {
    std::string out = "---\n";
    out += text::strip(yaml::dump(metadata));
    out += "\n---\n\n";
    out += text::strip(content);
    out += '\n';
    return out;
}

FrontMatter parse_frontmatter(std::string_view content) {
    const FrontMatter no_header{Json::object(), std::string(text::strip(content))};
    if (!text::starts_with(content, "---"))
        return no_header;
    const std::size_t first_end = content.find('\n');
    if (first_end == std::string_view::npos)
        return no_header;

    // The header runs from just after the opening "---" (whatever follows it on its line, as
    // "--- " in a hand-edited file) to the next line that is exactly the delimiter, so "---"
    // inside a value (never alone on a line in what the writer emits) does not cut it short.
    const std::size_t header_start = 3;
    std::size_t pos = first_end + 1;
    while (pos <= content.size()) {
        const std::size_t end = content.find('\n', pos);
        const std::size_t line_end = end == std::string_view::npos ? content.size() : end;
        if (is_delimiter_line(content.substr(pos, line_end - pos))) {
            const std::string_view header = content.substr(header_start, pos - header_start);
            const std::string_view rest =
                end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
            Json value;
            try {
                value = yaml::load(header);
            } catch (const std::exception&) {
                return {Json::object(), std::string(text::strip(rest))};
            }
            if (!recallcore::detail::is_given(value))
                return {Json::object(), std::string(text::strip(rest))};
            if (!value.is_object())
                return no_header;
            return {std::move(value), std::string(text::strip(rest))};
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return no_header;
}

std::string now_iso() {
    return time::utc_now_iso();
}

std::optional<std::string> read_text(const stdfs::path& path) {
    auto bytes = fs::read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    return bytes;
}

std::vector<std::string> sorted_entries(const stdfs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace detail
} // namespace korvid::usertree
