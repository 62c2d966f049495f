#include "korvid/tools/read_kit/read_kit.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/text_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace korvid::read_kit {

namespace stdfs = std::filesystem;

namespace {

// Enough bytes to hold more than MAX_CHARS characters in any encoding, CR LF pairs and a
// character split at the cut included: a longer file is known to be cut.
constexpr std::size_t HEAD_BYTES = 4 * MAX_CHARS + 8;
constexpr std::size_t CHUNK_BYTES = std::size_t{1024} * 1024;

std::string without_error_prefix(std::string_view text) {
    return text::replace_all(text, "Error: ", "");
}

ToolResult refuse(std::string message, log::Level level, bool silent) {
    if (!silent)
        detail::logger().write(level, message);
    return ToolResult::fail(std::move(message));
}

// The status of the confined target; errors the operating system gives on the way in are
// reported on the caller's path rather than raised.
std::optional<ToolResult> check_target(const stdfs::path& target, std::string_view path,
                                       bool silent) {
    const std::string shown(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return refuse("File not found: " + shown, log::Level::Warning, silent);
        if (error == EACCES)
            return refuse("Permission denied: " + shown, log::Level::Warning, silent);
        return refuse("Cannot stat file '" + shown + "': " + std::strerror(error),
                      log::Level::Error, silent);
    }
    if (!S_ISREG(st.st_mode))
        return refuse("Not a file: " + shown, log::Level::Warning, silent);
    if (::access(target.c_str(), R_OK) != 0 && errno == EACCES)
        return refuse("Permission denied: " + shown, log::Level::Warning, silent);
    return std::nullopt;
}

// The binary refusal, on the opened descriptor: a zero byte among the first bytes.
std::optional<ToolResult> check_binary(int fd, std::string_view path, bool silent) {
    const std::string shown(path);
    std::string sample(path_guard::DEFAULT_SAMPLE_SIZE, '\0');
    ssize_t n = ::pread(fd, sample.data(), sample.size(), 0);
    if (n < 0) {
        int error = errno;
        std::string message = detail::read_error_text(error, path);
        detail::log_read_failure(error, message, silent);
        return ToolResult::fail(message);
    }
    if (std::memchr(sample.data(), '\0', static_cast<std::size_t>(n)) != nullptr)
        return refuse("Binary file detected: " + shown, log::Level::Info, silent);
    return std::nullopt;
}

struct Head {
    std::string bytes;
    bool complete = true; // the whole file is in bytes
    bool valid = true;    // the whole file is valid in the encoding tried
    int error = 0;
};

// Reads the file to its end, keeping its first HEAD_BYTES and checking every byte against
// the encoding, so memory stays bounded however large the file is.
Head read_head(int fd, detail::Encoding encoding) {
    Head head;
    text_lines::LineScanner scanner(encoding, [](std::size_t, std::string_view) {});
    std::string chunk;
    for (;;) {
        chunk.clear();
        if ((head.error = path_guard::read_all(fd, chunk, CHUNK_BYTES)) != 0)
            return head;
        if (chunk.empty())
            break;
        std::size_t room = HEAD_BYTES - std::min(HEAD_BYTES, head.bytes.size());
        head.bytes.append(chunk, 0, std::min(room, chunk.size()));
        if (chunk.size() > room)
            head.complete = false;
        if (head.valid && !scanner.feed(chunk))
            head.valid = false;
        if (!head.valid && !head.complete)
            break; // the fallback needs only the head
    }
    if (head.valid && !scanner.finish())
        head.valid = false;
    return head;
}

// The final component of a path as written: trailing separators and "." components do not
// count ("docs/logo.png/" and "docs/logo.png/." end in "logo.png").
std::string final_component(const stdfs::path& path) {
    std::string name;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (!text.empty() && text != "." && text != "/")
            name = text;
    }
    return name;
}

std::string decode_head(const Head& head, detail::Encoding encoding) {
    std::string_view bytes = head.bytes;
    if (encoding == detail::Encoding::Latin1)
        return path_guard::normalize_newlines(text::latin1_to_utf8(bytes));
    if (!head.complete) {
        // Drop a character cut at the end of the head; it lies far past the cut anyway.
        std::size_t end = bytes.size();
        while (end > 0 && (static_cast<unsigned char>(bytes[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && static_cast<unsigned char>(bytes[end - 1]) >= 0xC0)
            --end;
        bytes = bytes.substr(0, end);
    }
    return path_guard::normalize_newlines(bytes);
}

} // namespace

namespace detail {

const log::Logger& logger() {
    return log::get("korvid_gatekit.tools.readkit");
}

bool is_hidden_file(const stdfs::path& path) {
    std::string name = final_component(path);
    return !name.empty() && name.front() == '.';
}

std::string read_error_text(int error_number, std::string_view path) {
    const std::string shown(path);
    switch (error_number) {
    case EACCES:
    case EPERM:
        return "Permission denied: " + shown;
    case EISDIR:
        return "Is a directory: " + shown;
    case ENOENT:
        return "File not found: " + shown;
    default:
        return "Cannot read file '" + shown + "': " + std::strerror(error_number);
    }
}

void log_read_failure(int error_number, std::string_view message, bool silent) {
    if (silent)
        return;
    bool expected = error_number == EACCES || error_number == EPERM || error_number == EISDIR ||
                    error_number == ENOENT;
    logger().write(expected ? log::Level::Warning : log::Level::Error, message);
}

Encoding lookup_encoding(std::string_view name) {
    std::string key = text::lower(text::strip(name));
    std::replace(key.begin(), key.end(), '_', '-');
    if (key == "utf-8" || key == "utf8" || key == "u8")
        return Encoding::Utf8;
    if (key == "ascii" || key == "us-ascii")
        return Encoding::Ascii;
    if (key == "latin-1" || key == "latin1" || key == "iso-8859-1" || key == "iso8859-1" ||
        key == "l1")
        return Encoding::Latin1;
    throw ValueError("unknown encoding: " + std::string(name));
}

OpenedText open_text_file(std::string_view path, const stdfs::path& repo_root, bool silent) {
    OpenedText result;
    const std::string shown(path);
    if (!path.empty() && path.front() == '/') {
        path_guard::Resolved target = path_guard::resolve(path);
        path_guard::Resolved root = path_guard::resolve(repo_root.native());
        if (target.ok() && root.ok() && !path_guard::is_within(target.path, root.path)) {
            result.failure = ToolResult::fail("Absolute path outside repository: " + shown);
            return result;
        }
    }
    path_guard::SafePath safe = path_guard::resolve_safe_path(path, repo_root);
    if (!safe.ok()) {
        std::string rest = without_error_prefix(safe.error);
        std::string lowered = text::lower(rest);
        bool outside = lowered.find("outside") != std::string::npos ||
                       lowered.find("traversal") != std::string::npos;
        result.failure = ToolResult::fail(outside ? "Path outside repository: " + shown : rest);
        return result;
    }
    if ((result.failure = check_target(safe.path, path, silent)))
        return result;
    if (is_hidden_file(safe.path) && !silent)
        logger().warning("Reading hidden file: {}", shown);
    if (is_image_file(safe.path)) {
        if (!silent)
            logger().info("Image file detected: {}", shown);
        result.failure = ToolResult::fail("Image file detected (use image handler): " + shown);
        return result;
    }

    path_guard::Resolved root = path_guard::resolve(repo_root.native());
    path_guard::ConfinedFile file = path_guard::open_confined(safe.path, root.path);
    if (file.status == path_guard::OpenStatus::Escaped) {
        result.failure = ToolResult::fail("Path outside repository: " + shown);
        return result;
    }
    if (file.status == path_guard::OpenStatus::Failed) {
        std::string message = read_error_text(file.error_number, path);
        log_read_failure(file.error_number, message, silent);
        result.failure = ToolResult::fail(message);
        return result;
    }
    // The checks above looked at the path; what was opened may have been swapped since.
    if (!S_ISREG(file.info.st_mode)) {
        result.failure = refuse("Not a file: " + shown, log::Level::Warning, silent);
        return result;
    }
    if ((result.failure = check_binary(file.fd.get(), path, silent)))
        return result;
    result.fd = std::move(file.fd);
    return result;
}

} // namespace detail

bool is_image_file(const stdfs::path& path) {
    std::string name = final_component(path);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return false;
    std::string extension = name.substr(dot);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), extension) !=
           IMAGE_EXTENSIONS.end();
}

ToolResult read_file(std::string_view path, const stdfs::path& repo_root, std::int64_t max_lines,
                     std::string_view encoding, bool silent) {
    detail::OpenedText opened = detail::open_text_file(path, repo_root, silent);
    if (opened.failure)
        return std::move(*opened.failure);
    // Only a file that passed every check is decoded, so only then is the name looked up.
    detail::Encoding first = detail::lookup_encoding(encoding);

    Head head = read_head(opened.fd.get(), first);
    if (head.error != 0) {
        std::string message = detail::read_error_text(head.error, path);
        detail::log_read_failure(head.error, message, silent);
        return ToolResult::fail(message);
    }
    std::string content = decode_head(head, head.valid ? first : detail::Encoding::Latin1);

    std::optional<std::string> note;
    std::string_view cut = text::prefix(content, MAX_CHARS);
    if (cut.size() < content.size())
        note = "Truncated at " + std::to_string(MAX_CHARS) + " characters";
    // Every text has more lines than a negative cap: it keeps none of them, and the note
    // names the cap as it was given.
    std::size_t lines = static_cast<std::size_t>(std::max<std::int64_t>(max_lines, 0));
    std::size_t kept = text_lines::prefix_of_lines(cut, lines);
    if (kept < cut.size() || max_lines < 0) {
        cut = cut.substr(0, kept);
        note = "Truncated at " + std::to_string(max_lines) + " lines";
    }
    return ToolResult::ok(std::string(cut), std::move(note));
}

} // namespace korvid::read_kit
