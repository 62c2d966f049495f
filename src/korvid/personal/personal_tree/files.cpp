// How the personal tree's files are written and read: whole and owner-only, as UTF-8, with
// front-matter documents and the tree's meta file.

#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace korvid::personal_tree {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.config.usertree");
}

Json meta_defaults() {
    return Json{{"mode", "local"}, {"imported_at", nullptr}};
}

// The text of the regular file at `path` (links followed) when it is UTF-8: whether it is a
// regular file is asked of the open descriptor, not of the path first.
std::optional<std::string> read_regular_text(const stdfs::path& path) {
    // Non-blocking, so that a FIFO in the tree is refused rather than waited on.
    const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    if (fd::read_all(file.get(), bytes) != 0 || !text::is_valid_utf8(bytes))
        return std::nullopt;
    return bytes;
}

} // namespace

Json read_meta() {
    const stdfs::path path = meta_file();
    // Only "not there" reads as the defaults; a folder that may not be searched is an error.
    if (!stdfs::exists(path))
        return meta_defaults();
    const auto text = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!text)
        return meta_defaults();
    Json meta;
    try {
        meta = yaml::load(*text);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "read_meta fell back");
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

std::string emit_frontmatter(const Json& metadata, std::string_view content) {
    std::string out = "---\n";
    out += text::strip(yaml::dump(metadata));
    out += "\n---\n\n";
    out += text::strip(content);
    out += '\n';
    return out;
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

namespace detail {

void atomic_write(const stdfs::path& path, std::string_view text) {
    fs::private_atomic_write(path, text);
}

void make_private_dirs(const stdfs::path& dir) {
    if (const auto made = fs::make_dirs(dir, 0700); !made)
        throw stdfs::filesystem_error("cannot create directory", dir, made.error().error_code());
}

FrontMatter parse_frontmatter(std::string_view content) {
    FrontMatter no_header{Json::object(), std::string(text::strip(content))};
    const auto split = yaml::split_frontmatter(content);
    if (!split)
        return no_header;
    Json value;
    try {
        value = yaml::load(split->header);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "parse_frontmatter fell back");
        return {Json::object(), std::string(text::strip(split->rest))};
    }
    if (json::is_falsy(value))
        return {Json::object(), std::string(text::strip(split->rest))};
    if (!value.is_object())
        return no_header;
    return {std::move(value), std::string(text::strip(split->rest))};
}

std::string now_iso() {
    return time::utc_now_iso();
}

std::vector<Document> read_documents(const stdfs::path& dir,
                                     bool (*valid)(std::string_view) noexcept,
                                     std::string_view file) {
    std::vector<Document> documents;
    for (const std::string& name : sorted_entries(dir)) {
        std::string key = name;
        stdfs::path path = dir / name;
        if (file.empty()) {
            if (!text::ends_with(name, ".md"))
                continue;
            key.resize(name.size() - 3);
        } else {
            path /= file;
        }
        if (!valid(key))
            continue;
        if (auto content = read_regular_text(path))
            documents.push_back({std::move(key), std::move(*content)});
    }
    return documents;
}

} // namespace detail
} // namespace korvid::personal_tree
