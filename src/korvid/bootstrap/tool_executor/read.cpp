// The two reading tools: a whole text file, and a window of its lines with navigation hints.
//
// They are not read_kit's reads: the agent on the other side expects other answers. These take
// files of up to five (chunked: fifty) million bytes whole, read invalid UTF-8 as U+FFFD
// rather than trying Latin-1, count lines at line feeds and carriage returns only, refuse what
// cannot be sampled as binary, answer unnumbered lines with the executor's own texts and
// hints, and keep ignored and denied files back.

#include "korvid/bootstrap/tool_executor/tool_executor.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <variant>

namespace korvid::tool_executor {

namespace stdfs = std::filesystem;

namespace detail {

std::string decode_text(std::string_view bytes) {
    std::string text =
        text::is_valid_utf8(bytes) ? std::string(bytes) : text::decode_utf8_replace(bytes);
    if (text.find('\r') == std::string::npos)
        return text;
    return text::normalise_line_endings(text);
}

} // namespace detail

namespace {

// A failure after the gate: the description follows the tool's "Error reading ..." prefix.
struct ReadFailure {
    std::string description;
};

// A whole number as the agent sent it; a fractional or non-numeric value is refused.
long long whole_number(const Json& value, const char* name) {
    if (value.is_number_integer()) {
        if (const auto whole = json::whole_number(value))
            return *whole;
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9e18)
            return static_cast<long long>(number);
    }
    throw ReadFailure{std::string(name) + " must be a whole number"};
}

struct Gated {
    stdfs::path path;
    std::uintmax_t size = 0;
};

std::string errno_text(int error_number) {
    return std::strerror(error_number);
}

// The file, opened through a descriptor confined to the root.
fd::UniqueFd open_confined(const stdfs::path& path, const stdfs::path& root) {
    auto opened = path_guard::open_confined(path, root);
    if (opened.status == path_guard::OpenStatus::Escaped)
        throw ReadFailure{"the file moved outside the repository"};
    if (opened.status != path_guard::OpenStatus::Opened)
        throw ReadFailure{errno_text(opened.error_number)};
    return std::move(opened.fd);
}

// Lines as the tools count them (a line feed, a carriage return and the pair each end one),
// found on the raw bytes in one streaming pass; only the bytes of lines first..last, joined by
// line feeds, are kept. Neither character can be part of a multi-byte sequence, so the count is
// that of the decoded text.
struct LineWindow {
    long long total = 0;
    std::string bytes;
};

LineWindow scan_window(int fd, long long first, long long last) {
    LineWindow window;
    long long line = 1;
    bool after_cr = false; // a carriage return ended the last read: a line feed next is its pair
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw ReadFailure{errno_text(errno)};
        }
        if (got == 0)
            break;
        const char* p = buffer.data();
        const char* const end = p + got;
        if (after_cr && *p == '\n')
            ++p;
        after_cr = false;
        auto find = [end](const char* from, char c) {
            const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
            return at ? static_cast<const char*>(at) : end;
        };
        const char* next_lf = find(p, '\n');
        const char* next_cr = find(p, '\r');
        for (;;) {
            const char* stop = std::min(next_lf, next_cr);
            if (line >= first && line <= last)
                window.bytes.append(p, stop);
            if (stop == end)
                break;
            if (*stop == '\r') {
                if (stop + 1 == end)
                    after_cr = true;
                else if (stop[1] == '\n')
                    ++stop;
            }
            if (line >= first && line < last)
                window.bytes.push_back('\n');
            ++line;
            p = stop + 1;
            if (next_lf < p)
                next_lf = find(p, '\n');
            if (next_cr < p)
                next_cr = find(p, '\r');
        }
    }
    window.total = line;
    return window;
}

// The gate both reading tools pass after the path is resolved: the gated file, or the
// answer of the first step that refuses it.
std::variant<Gated, std::string> gate(const std::string& shown_path, const stdfs::path& resolved,
                                      bool excluded, std::size_t limit, bool chunked) {
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0)
        return "Error: File '" + shown_path + "' does not exist";
    if (!S_ISREG(info.st_mode))
        return "Error: '" + shown_path + "' is not a file";
    if (excluded)
        return "Error: File '" + shown_path +
               "' is excluded by .gitignore/.korvidignore or exclude patterns";
    if (is_binary(resolved))
        return "Error: File '" + shown_path + "' is a binary file and cannot be read as text";
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size > limit) {
        if (chunked)
            return "Error: File '" + shown_path + "' is too large (" + std::to_string(size) +
                   " bytes, max: " + std::to_string(limit) + ") even for chunked reading.";
        return "Error: File '" + shown_path + "' is too large (" + std::to_string(size) +
               " bytes, max: " + std::to_string(limit) + "). Use read_file_chunked instead.";
    }
    return Gated{resolved, size};
}

} // namespace

std::string BootstrapToolExecutor::read_text(const Json& file_path, bool chunked,
                                             const TextAnswer& answer) const {
    const std::string shown_path = json::text_form(file_path);
    const std::string failed =
        (chunked ? "Error reading file chunk '" : "Error reading file '") + shown_path + "': ";
    try {
        if (!file_path.is_string())
            throw ReadFailure{"file_path must be a text"};
        const std::string given = file_path.get<std::string>();
        const stdfs::path resolved = resolve_path(given);
        auto gated = gate(shown_path, resolved, excluded(given, resolved),
                          chunked ? MAX_CHUNKED_FILE_BYTES : MAX_FILE_BYTES, chunked);
        if (auto* refused = std::get_if<std::string>(&gated))
            return *refused;
        const fd::UniqueFd file = open_confined(resolved, repo_root_);
        return answer(shown_path, file.get());
    } catch (const ValueError& e) {
        return std::string("Error: ") + e.what();
    } catch (const ReadFailure& e) {
        return failed + e.description;
    } catch (const std::exception& e) {
        return failed + e.what();
    }
}

std::string BootstrapToolExecutor::read_file(const Json& file_path) const {
    return read_text(file_path, false, [](const std::string& shown_path, int file) {
        std::string bytes;
        if (int error = fd::read_all(file, bytes); error != 0)
            throw ReadFailure{errno_text(error)};
        std::string text = detail::decode_text(bytes);
        const std::size_t tokens = count_tokens_estimate(text);
        if (tokens > 10000)
            return "Warning: File '" + shown_path + "' is large (~" + std::to_string(tokens) +
                   " tokens). Consider using read_file_chunked.\n\n" + text;
        return text;
    });
}

std::string BootstrapToolExecutor::read_file_chunked(const Json& file_path, const Json& start_line,
                                                     const Json& max_lines) const {
    return read_text(file_path, true, [&](const std::string& shown_path, int file) {
        const long long window = std::min(whole_number(max_lines, "max_lines"), MAX_CHUNK_LINES);
        const long long start = std::max(whole_number(start_line, "start_line"), 1LL);
        // Only the window is kept and decoded, however long the file.
        const LineWindow lines = scan_window(file, start, start + window - 1);
        const long long total = lines.total;
        if (start > total)
            return "Error: start_line " + std::to_string(start) + " is beyond file length (" +
                   std::to_string(total) + " lines)";
        // A window of no lines (max_lines 0 or below) ends just before its start.
        const long long end = std::max(std::min(start + window - 1, total), start - 1);
        const std::string chunk = detail::decode_text(lines.bytes);
        const std::string separator(50, '=');
        std::string out = "File: " + shown_path + "\nLines: " + std::to_string(start) + "-" +
                          std::to_string(end) + " of " + std::to_string(total) +
                          "\nToken estimate: ~" + std::to_string(count_tokens_estimate(chunk)) +
                          "\n" + separator + "\n" + chunk + "\n" + separator + "\n";
        if (start > 1)
            out += "Previous chunk: read_file_chunked('" + shown_path + "', " +
                   std::to_string(std::max(1LL, start - window)) + ", " + std::to_string(window) +
                   ")\n";
        if (end < total)
            out += "Next chunk: read_file_chunked('" + shown_path + "', " +
                   std::to_string(end + 1) + ", " + std::to_string(window) + ")\n";
        return out;
    });
}

} // namespace korvid::tool_executor
