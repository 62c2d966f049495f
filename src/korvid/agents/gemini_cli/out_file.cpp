// Gemini CLI: the running session's id, read from the end of the telemetry outfile.

#include "korvid/agents/gemini_cli/gemini_cli.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace korvid::gemini_cli {

namespace {

// A present value as the id: text as it is, anything else in its JSON form.
std::optional<std::string> id_of(const Json& value) {
    if (json::is_falsy(value))
        return std::nullopt;
    if (value.is_string())
        return value.get<std::string>();
    return json::dump_compact(value);
}

std::optional<std::string> from_map(const Json& attributes) {
    if (!attributes.is_object())
        return std::nullopt;
    const auto it = attributes.find("session.id");
    return it == attributes.end() ? std::nullopt : id_of(*it);
}

// Gemini CLI writes resource attributes as a list of [key, value] pairs.
std::optional<std::string> from_pairs(const Json& pairs) {
    if (!pairs.is_array())
        return std::nullopt;
    for (const Json& pair : pairs) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() &&
            pair[0].get_ref<const std::string&>() == "session.id") {
            if (auto id = id_of(pair[1]))
                return id;
        }
    }
    return std::nullopt;
}

bool closes(char closer, char opener) {
    return (closer == '}' && opener == '{') || (closer == ']' && opener == '[');
}

// The bracket characters of [from, to) that stand outside strings, in file order. `from` lies
// outside a string: it starts a line (a JSON string never holds a raw line break) or follows
// a bracket that stands outside one.
void brackets_of(std::string_view text, std::size_t from, std::size_t to,
                 std::vector<std::size_t>& out) {
    out.clear();
    bool in_string = false;
    for (std::size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '}' || c == '[' || c == ']') {
            out.push_back(i);
        }
    }
}

} // namespace

namespace detail {

std::optional<std::string> document_session_id(const Json& document) {
    if (!document.is_object())
        return std::nullopt;
    if (const auto resource = document.find("resource"); resource != document.end()) {
        if (!resource->is_object())
            throw ValueError("telemetry document's resource is not a mapping");
        if (const auto attrs = resource->find("attributes"); attrs != resource->end()) {
            if (auto id = from_map(*attrs))
                return id;
        }
        if (const auto raw = resource->find("_rawAttributes"); raw != resource->end()) {
            if (auto id = from_pairs(*raw))
                return id;
        }
    }
    if (const auto attrs = document.find("attributes"); attrs != document.end())
        return from_map(*attrs);
    return std::nullopt;
}

// Regions of the text are read from their end backwards, line by line, matching brackets:
// a bracket pair that balances at the outermost level is a candidate document, decoded only
// then. A candidate that does not decode, a mismatched pair and closers left open at the
// start of a region are damage: the stretch inside is searched again as a region of its
// own (before what precedes it, which lies earlier in the file), so an intact object inside
// damage is still found, as a forward reader resynchronising one character at a time would
// find it. An opener without its closer (a half-written last document) is passed over.
std::optional<std::string> last_session_id(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> work{{0, text.size()}};
    std::vector<std::size_t> line_brackets;
    std::vector<char> open; // closers met, innermost last
    while (!work.empty()) {
        const auto [lo, hi] = work.back();
        work.pop_back();
        open.clear();
        std::size_t outer_end = 0;
        bool rescheduled = false;
        std::size_t line_end = hi;
        while (line_end > lo && !rescheduled) {
            const std::size_t nl = text.rfind('\n', line_end - 1);
            const std::size_t line_start = (nl == std::string_view::npos || nl < lo) ? lo : nl + 1;
            brackets_of(text, line_start, line_end, line_brackets);
            for (auto it = line_brackets.rbegin(); it != line_brackets.rend(); ++it) {
                const std::size_t pos = *it;
                const char c = text[pos];
                if (c == '}' || c == ']') {
                    if (open.empty())
                        outer_end = pos;
                    open.push_back(c);
                    continue;
                }
                if (open.empty())
                    continue; // never closed: the rest of a half-written document
                if (!closes(open.back(), c)) {
                    work.emplace_back(lo, pos);
                    work.emplace_back(pos + 1, outer_end);
                    rescheduled = true;
                    break;
                }
                open.pop_back();
                if (!open.empty())
                    continue;
                const auto value = json::parse_lenient(text.substr(pos, outer_end - pos + 1));
                if (!value) {
                    work.emplace_back(lo, pos);
                    work.emplace_back(pos + 1, outer_end);
                    rescheduled = true;
                    break;
                }
                if (auto id = document_session_id(*value))
                    return id;
                // a whole array is one value: the objects inside it are no documents
            }
            line_end = line_start == lo ? lo : line_start - 1;
        }
        if (!rescheduled && !open.empty())
            work.emplace_back(lo, outer_end);
    }
    return std::nullopt;
}

bool validate_outfile_path(const stdfs::path& path) {
    const std::string resolved = stdfs::weakly_canonical(stdfs::absolute(path)).string();
    const std::string home = stdfs::weakly_canonical(stdfs::absolute(fs::home_dir())).string();
    if (resolved == home)
        return true;
    const std::string prefix = home.ends_with('/') ? home : home + "/";
    return resolved.starts_with(prefix);
}

} // namespace detail

SessionId GeminiCliAdapter::get_session_id(const stdfs::path&) const {
    try {
        const char* value = std::getenv("GEMINI_TELEMETRY_OUTFILE");
        if (value == nullptr || *value == '\0')
            return std::nullopt;
        const stdfs::path path(value);
        std::error_code ec;
        if (!stdfs::is_regular_file(path, ec))
            return std::nullopt;
        if (!detail::validate_outfile_path(path)) {
            logger().debug("Gemini telemetry outfile outside home directory: {}", path.string());
            return std::nullopt;
        }
        const std::uintmax_t size = stdfs::file_size(path, ec);
        if (ec)
            return std::nullopt;
        if (size > MAX_FILE_BYTES) {
            logger().debug("Gemini telemetry outfile exceeds 50 MB ceiling");
            return std::nullopt;
        }
        auto text = fs::read_file(path, MAX_FILE_BYTES);
        if (!text)
            throw OutfileReadError(text.error().message());
        return detail::last_session_id(*text);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Failed to extract Gemini CLI session ID");
        return std::nullopt;
    }
}

} // namespace korvid::gemini_cli
