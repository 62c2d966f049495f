#pragma once
// The file tools an agent calls: a bounded read of one text file, a chunked read that pages
// through a file of any length by numbered lines, and a directory listing by glob pattern.
// Every path is confined to the repository root; anticipated failures come back as a
// ToolResult with success false and a one-line text naming the path as the caller gave it.

#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/tools/text_lines.hpp"
#include "korvid/tools/tool_result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korvid::log {
class Logger;
}

namespace korvid::read_kit {

using tool_result::ToolResult;

inline constexpr std::int64_t DEFAULT_MAX_LINES = 500;
inline constexpr std::size_t MAX_CHARS = 100000;
inline constexpr std::size_t MAX_FILE_SIZE = 102400;
inline constexpr std::array<std::string_view, 13> IMAGE_EXTENSIONS = {
    ".png",  ".jpg", ".jpeg", ".gif",  ".bmp",  ".tiff", ".tif",
    ".webp", ".svg", ".ico",  ".heic", ".heif", ".avif"};
inline constexpr std::array<std::string_view, 1> HIDDEN_FILE_PREFIXES = {"."};
inline constexpr std::array<std::string_view, 4> SENSITIVE_FILE_NAMES = {
    ".env", ".env.local", ".env.production", ".secrets"};
inline constexpr std::string_view DEFAULT_ENCODING = path_guard::DEFAULT_ENCODING;
inline constexpr std::string_view FALLBACK_ENCODING = path_guard::FALLBACK_ENCODING;

// The window of the chunked read and its hints.
inline constexpr std::int64_t DEFAULT_CHUNK_LINES = 100;

// Reads one text file: data is its decoded text (CR LF and CR read as LF), cut to MAX_CHARS
// characters and then to max_lines lines; error then carries the truncation note. Images,
// binary files and anything but a regular file are refused. `encoding` is tried first, then
// Latin-1; an encoding this build does not know throws korvid::ValueError once the file
// has passed its checks (a refused file is refused whatever the encoding). `silent`
// suppresses every log line.
[[nodiscard]] ToolResult read_file(std::string_view path, const std::filesystem::path& repo_root,
                                   std::int64_t max_lines = DEFAULT_MAX_LINES,
                                   std::string_view encoding = DEFAULT_ENCODING,
                                   bool silent = false);

// One window of numbered lines of a text file of any length, between a header naming the
// file, the range and the file's true line count, and hints spelling out the calls for the
// previous and the next window. The file is streamed: memory holds the window only, and a
// window holds at most MAX_CHARS lines and MAX_CHARS characters of file text (a longer
// window ends early, so the next hint starts after its last line). Refusals are those of
// read_file; max_lines below 1 is refused.
[[nodiscard]] ToolResult
read_file_chunked(std::string_view path, const std::filesystem::path& repo_root,
                  std::int64_t start_line = 1, std::int64_t max_lines = DEFAULT_CHUNK_LINES,
                  std::string_view encoding = DEFAULT_ENCODING, bool silent = false);

// The regular files inside the root that `pattern` reaches from the directory `path`, as
// paths relative to the root, sorted by code point. `*`, `?`, `[set]` and `[!set]` match
// within one name, `**` stands for a directory and all directories below it.
[[nodiscard]] ToolResult list_files(std::string_view path, const std::filesystem::path& repo_root,
                                    std::string_view pattern = "*");

// Whether the extension of the final component, lower-cased, is an image extension (a name's
// first or last dot starts no extension). The file is not touched.
[[nodiscard]] bool is_image_file(const std::filesystem::path& path);

namespace detail {

// The module's logger.
[[nodiscard]] const log::Logger& logger();

[[nodiscard]] bool is_hidden_file(const std::filesystem::path& path);

// A file that passed every check of the reads, opened confined to the root.
struct OpenedText {
    path_guard::FileDescriptor fd;
    std::optional<ToolResult> failure; // set when a check refused the file
};

// The checks the reads share, in order: confinement, existence, kind, read permission, the
// hidden-file warning, image, binary, status; then the confined open.
[[nodiscard]] OpenedText open_text_file(std::string_view path,
                                        const std::filesystem::path& repo_root, bool silent);

// The failure text of a read error (errno) on the caller's path.
[[nodiscard]] std::string read_error_text(int error_number, std::string_view path);
// Logs a read failure at the level its row asks for, unless silent.
void log_read_failure(int error_number, std::string_view message, bool silent);

// The encodings a read understands are those the line scanner checks.
using Encoding = text_lines::ByteEncoding;
// Looks an encoding name up ("utf-8", "utf8", "latin-1", "iso-8859-1", "ascii", ...);
// throws korvid::ValueError for a name it does not know.
[[nodiscard]] Encoding lookup_encoding(std::string_view name);

// Glob matching of one name component.
[[nodiscard]] bool match_component(std::string_view name, std::string_view pattern);

} // namespace detail

} // namespace korvid::read_kit
