// The chunked read: one window of numbered lines of a file of any length. The file is
// streamed once (twice when it is not valid in the first encoding), so the line count in the
// header is the file's own and every line can be reached, while memory holds the window only.

#include "korvid/support/text/text.hpp"
#include "korvid/tools/read_kit/read_kit.hpp"
#include "korvid/tools/text_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvid::read_kit {

namespace {

constexpr std::size_t CHUNK_BYTES = std::size_t{1024} * 1024;
// Fifty "=" and a newline.
constexpr std::string_view RULE = "==================================================\n";

// The lines of the window, collected while the whole file streams past.
class WindowCollector {
  public:
    // A window holds at most MAX_CHARS lines, so its answer stays bounded however many
    // (empty) lines were asked for.
    WindowCollector(std::size_t first, std::size_t count, bool latin1)
        : first_(first), last_(first + std::min(count, MAX_CHARS) - 1), latin1_(latin1) {}

    void add(std::size_t line, std::string_view bytes) {
        if (line < first_ || line > last_)
            return;
        if (lines_.size() < line - first_ + 1)
            lines_.resize(line - first_ + 1);
        std::size_t fits = fitting_prefix(bytes);
        lines_[line - first_].append(bytes.substr(0, fits));
        // A window holds at most MAX_CHARS characters; it ends with the line that fills it.
        if (fits < bytes.size() || budget_ == 0)
            last_ = line;
    }

    // The last line number the window may show.
    [[nodiscard]] std::size_t last() const noexcept { return last_; }

    [[nodiscard]] std::string text_of(std::size_t line) const {
        std::size_t index = line - first_;
        if (index >= lines_.size())
            return {};
        return latin1_ ? text::latin1_to_utf8(lines_[index]) : lines_[index];
    }

  private:
    // How many bytes of `bytes` fit the remaining character budget (whole characters only),
    // taking them from the budget.
    std::size_t fitting_prefix(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            bool starts_char = latin1_ || (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80;
            if (starts_char) {
                if (budget_ == 0)
                    break;
                --budget_;
            }
            ++i;
        }
        return i;
    }

    std::size_t first_;
    std::size_t last_;
    bool latin1_;
    std::size_t budget_ = MAX_CHARS;
    std::vector<std::string> lines_;
};

struct Scan {
    std::size_t total = 0;
    bool valid = true;
    int error = 0;
};

Scan scan_file(int fd, detail::Encoding encoding, WindowCollector& window) {
    Scan scan;
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        scan.error = errno;
        return scan;
    }
    text_lines::LineScanner scanner(
        encoding, [&window](std::size_t line, std::string_view bytes) { window.add(line, bytes); });
    std::string chunk;
    for (;;) {
        chunk.clear();
        if ((scan.error = path_guard::read_all(fd, chunk, CHUNK_BYTES)) != 0)
            return scan;
        if (chunk.empty())
            break;
        if (!scanner.feed(chunk)) {
            scan.valid = false;
            return scan;
        }
    }
    scan.valid = scanner.finish();
    scan.total = scanner.lines();
    return scan;
}

std::string hint(std::string_view label, std::string_view path, std::size_t start,
                 std::int64_t max_lines) {
    return fmt::format("{} chunk: read_file_chunked('{}', start_line={}, max_lines={})\n", label,
                       path, start, max_lines);
}

std::string layout(std::string_view path, std::size_t start, std::size_t end, std::size_t total,
                   std::int64_t max_lines, const WindowCollector& window) {
    std::string data = fmt::format("# File: {}\n# Lines {}-{} of {}\n", path, start, end, total);
    data += RULE;
    for (std::size_t line = start; line <= end; ++line) {
        if (line > start)
            data += '\n';
        data += fmt::format("{:>6}| ", line);
        data += window.text_of(line);
    }
    data += '\n';
    data += RULE;
    auto step = static_cast<std::size_t>(max_lines);
    if (start > 1)
        data += hint("Previous", path, start > step ? start - step : 1, max_lines);
    if (end < total)
        data += hint("Next", path, end + 1, max_lines);
    return data;
}

} // namespace

ToolResult read_file_chunked(std::string_view path, const std::filesystem::path& repo_root,
                             std::int64_t start_line, std::int64_t max_lines,
                             std::string_view encoding, bool silent) {
    auto start = static_cast<std::size_t>(std::max<std::int64_t>(start_line, 1));
    if (max_lines < 1)
        return ToolResult::fail("max_lines must be at least 1, not " + std::to_string(max_lines));
    detail::OpenedText opened = detail::open_text_file(path, repo_root, silent);
    if (opened.failure)
        return std::move(*opened.failure);
    detail::Encoding first = detail::lookup_encoding(encoding);

    auto count = static_cast<std::size_t>(max_lines);
    WindowCollector window(start, count, first == detail::Encoding::Latin1);
    Scan scan = scan_file(opened.fd.get(), first, window);
    if (scan.error == 0 && !scan.valid) {
        window = WindowCollector(start, count, true);
        scan = scan_file(opened.fd.get(), detail::Encoding::Latin1, window);
    }
    if (scan.error != 0) {
        std::string message = detail::read_error_text(scan.error, path);
        detail::log_read_failure(scan.error, message, silent);
        return ToolResult::fail(message);
    }
    if (start > scan.total)
        return ToolResult::fail(
            fmt::format("start_line {} is beyond file length ({} lines)", start, scan.total));
    std::size_t end = std::min(window.last(), scan.total);
    return ToolResult::ok(layout(path, start, end, scan.total, max_lines, window));
}

} // namespace korvid::read_kit
