// The single pass over a Claude Code transcript.
//
// Transcripts run to tens of megabytes, and most of their lines (attachments, tool results,
// request records) cannot change the record, so lines are prefiltered by substring and only
// the survivors are parsed. The record equals what a parse of every line gives:
//  - an assistant record must hold "type":"assistant", so only such lines are parsed for
//    usage and tool calls;
//  - a tool result changes the record only when its tool_use_id names a recorded shell call,
//    which a substring scan of the line finds without parsing it;
//  - every other line changes only the line counts.
//
// Claude Code writes one model response as several assistant lines, one per content block,
// each repeating the response's message id, request id and whole usage. A response is
// counted once, keyed by both ids, from the first line seen for it; tool calls come from
// every line.

#include "korvid/agents/claude_code/walk.hpp"
#include "korvid/agents/claude_code/claude_code.hpp"
#include "korvid/support/fail_soft.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <system_error>

namespace korvid::claude_code {

using json::Json;
namespace od = simdjson::ondemand;

namespace {

constexpr std::string_view TOOL_USE_ID_KEY = "\"tool_use_id\"";
constexpr std::string_view ASSISTANT = "\"assistant\"";

// Where the first of `needles` (each at least two bytes) occurs in `haystack` from `from` on,
// and which one it is. Transcript lines run to megabytes of quoted text, so 16 bytes are
// tested at a time against each needle's second and last bytes before a candidate is
// compared whole, and every needle is sought in the same pass.
struct Hit {
    std::size_t pos = std::string_view::npos;
    std::size_t which = 0;
};

Hit find_any(std::string_view haystack, std::initializer_list<std::string_view> needles,
             std::size_t from) noexcept {
    const char* base = haystack.data();
    std::size_t longest = 0;
    for (const auto needle : needles)
        longest = std::max(longest, needle.size());
    std::size_t i = from;
#if defined(__SSE2__)
    __m128i second[2];
    __m128i last[2];
    std::size_t k = 0;
    for (const auto needle : needles) {
        second[k] = _mm_set1_epi8(needle[1]);
        last[k] = _mm_set1_epi8(needle[needle.size() - 1]);
        if (++k == 2)
            break;
    }
    const std::size_t count = k;
    for (; i + longest - 1 + 16 <= haystack.size(); i += 16) {
        unsigned masks[2] = {0, 0};
        unsigned any = 0;
        k = 0;
        for (const auto needle : needles) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 1));
            const __m128i b =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + needle.size() - 1));
            masks[k] = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(a, second[k]), _mm_cmpeq_epi8(b, last[k]))));
            any |= masks[k];
            if (++k == count)
                break;
        }
        while (any) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(any));
            k = 0;
            for (const auto needle : needles) {
                if ((masks[k] >> bit & 1u) &&
                    std::memcmp(base + i + bit, needle.data(), needle.size()) == 0)
                    return {i + bit, k};
                if (++k == count)
                    break;
            }
            any &= any - 1;
        }
    }
#endif
    Hit best;
    std::size_t k2 = 0;
    for (const auto needle : needles) {
        if (i < haystack.size() && haystack.size() - i >= needle.size()) {
            const void* hit = ::memmem(base + i, haystack.size() - i, needle.data(), needle.size());
            const std::size_t pos =
                hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base)
                    : std::string_view::npos;
            if (pos < best.pos)
                best = {pos, k2};
        }
        ++k2;
    }
    return best;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when the line's first non-blank character opens an object.
bool opens_object(std::string_view line) {
    for (const char c : line) {
        if (!is_space(c))
            return c == '{';
    }
    return false;
}

struct Count {
    std::int64_t value = 0;
    bool is_number = false; // an integer or a float (never a boolean)
};

Count count_member(od::object& object, std::string_view key) {
    od::value value;
    if (object.find_field_unordered(key).get(value) != simdjson::SUCCESS)
        return {};
    od::json_type kind;
    const bool number =
        value.type().get(kind) == simdjson::SUCCESS && kind == od::json_type::number;
    // A count below zero counts nothing: it is missing.
    const std::int64_t whole = jsonl::int_of(value);
    return whole < 0 ? Count{} : Count{whole, number};
}

} // namespace

Totals& Totals::operator+=(const Totals& other) noexcept {
    input_uncached = checked::add(input_uncached, other.input_uncached);
    cache_creation = checked::add(cache_creation, other.cache_creation);
    cache_read = checked::add(cache_read, other.cache_read);
    output = checked::add(output, other.output);
    api_calls = checked::add(api_calls, other.api_calls);
    return *this;
}

Json Totals::token_map() const {
    Json map = Json::object();
    map["input"] = checked::add(checked::add(input_uncached, cache_creation), cache_read);
    map["output"] = output;
    map["cache_read"] = cache_read;
    map["cache_creation"] = cache_creation;
    map["input_uncached"] = input_uncached;
    return map;
}

bool Usage::carries_tokens() const noexcept {
    return input_tokens != 0 || cache_creation_input_tokens != 0 || cache_read_input_tokens != 0 ||
           output_tokens != 0;
}

SessionWalk::SessionWalk(std::optional<usage_count::KeySet> memory_keys)
    : histogram(std::move(memory_keys)) {}

std::vector<session_trace::CommandEntry> SessionWalk::command_list() const {
    std::vector<session_trace::CommandEntry> list;
    list.reserve(commands.size());
    for (const auto& c : commands)
        list.push_back({c.command, c.failed});
    return list;
}

namespace detail {

bool type_member_at(std::string_view line, std::size_t at) noexcept {
    std::size_t i = at;
    while (i > 0 && is_space(line[i - 1]))
        --i;
    if (i == 0 || line[i - 1] != ':')
        return false;
    --i;
    while (i > 0 && is_space(line[i - 1]))
        --i;
    return i >= 6 && line.substr(i - 6, 6) == "\"type\"";
}

bool has_type(std::string_view line, std::string_view quoted_value) noexcept {
    for (Hit hit = find_any(line, {quoted_value}, 0); hit.pos != std::string_view::npos;
         hit = find_any(line, {quoted_value}, hit.pos + quoted_value.size())) {
        if (type_member_at(line, hit.pos))
            return true;
    }
    return false;
}

} // namespace detail

class Walker {
  public:
    explicit Walker(SessionWalk& walk) : w_(walk) {}

    void line(std::string_view line) {
        if (jsonl::is_blank(line))
            return;
        if (wanted(line)) {
            parse(line);
            return;
        }
        // Only the counts can change; once a line has parsed they have settled the one
        // question they answer.
        if (w_.valid_entries > 0 || (opens_object(line) && parser_.validate(line)))
            ++w_.valid_entries;
        else
            ++w_.invalid_entries;
    }

  private:
    // One pass over the line: an assistant record, or a tool_use_id naming a recorded shell
    // call (an id written with escapes is not decoded here: the line is then parsed).
    bool wanted(std::string_view line) const {
        const bool ids = !w_.command_index_.empty();
        std::size_t at = 0;
        for (;;) {
            const Hit hit = ids ? find_any(line, {ASSISTANT, TOOL_USE_ID_KEY}, at)
                                : find_any(line, {ASSISTANT}, at);
            if (hit.pos == std::string_view::npos)
                return false;
            if (hit.which == 0) {
                if (detail::type_member_at(line, hit.pos))
                    return true;
                at = hit.pos + ASSISTANT.size();
                continue;
            }
            at = hit.pos + TOOL_USE_ID_KEY.size();
            if (names_recorded_call(line, at))
                return true;
        }
    }

    // Whether the id after a "tool_use_id" key ending at `i` names a recorded shell call.
    bool names_recorded_call(std::string_view line, std::size_t i) const {
        while (i < line.size() && is_space(line[i]))
            ++i;
        if (i >= line.size() || line[i] != ':')
            return false;
        ++i;
        while (i < line.size() && is_space(line[i]))
            ++i;
        if (i >= line.size() || line[i] != '"')
            return false;
        const std::size_t start = i + 1;
        const std::size_t stop = line.find_first_of("\"\\", start);
        if (stop == std::string_view::npos || line[stop] == '\\')
            return true;
        return w_.command_index_.count(std::string(line.substr(start, stop - start))) > 0;
    }

    void parse(std::string_view line) {
        // On-demand parsing is lazy: a broken tail would go unnoticed, so the line is
        // validated whole first, as a full parse would judge it.
        if (!opens_object(line) || !parser_.validate(line)) {
            ++w_.invalid_entries;
            return;
        }
        ++w_.valid_entries;
        od::document doc;
        od::object record;
        if (parser_.parse(line).get(doc) != simdjson::SUCCESS ||
            doc.get_object().get(record) != simdjson::SUCCESS)
            return;
        const auto type = jsonl::string_member(record, "type");
        if (type == "assistant")
            assistant(record);
        else if (type == "user")
            user(record);
    }

    void user(od::object& record) {
        od::object message;
        od::array content;
        if (record.find_field_unordered("message").get_object().get(message) != simdjson::SUCCESS ||
            message.find_field_unordered("content").get_array().get(content) != simdjson::SUCCESS)
            return;
        for (auto element : content) {
            od::object block;
            if (element.get_object().get(block) != simdjson::SUCCESS)
                continue;
            if (jsonl::string_member(block, "type") != "tool_result")
                continue;
            const auto id = jsonl::string_member(block, "tool_use_id");
            if (!id)
                continue;
            const auto found = w_.command_index_.find(std::string(*id));
            if (found == w_.command_index_.end())
                continue;
            bool is_error = false;
            if (block.find_field_unordered("is_error").get_bool().get(is_error) ==
                simdjson::SUCCESS)
                w_.commands[found->second].failed = is_error;
        }
    }

    void assistant(od::object& record) {
        const auto request_id = jsonl::string_member(record, "requestId");
        std::string request(request_id.value_or(""));
        const bool has_request = request_id.has_value();
        od::object message;
        if (record.find_field_unordered("message").get_object().get(message) != simdjson::SUCCESS)
            return;
        const auto message_id = jsonl::string_member(message, "id");
        const std::optional<std::string> model = [&]() -> std::optional<std::string> {
            const auto m = jsonl::string_member(message, "model");
            return m ? std::optional<std::string>(std::string(*m)) : std::nullopt;
        }();
        od::array content;
        if (message.find_field_unordered("content").get_array().get(content) == simdjson::SUCCESS) {
            for (auto element : content) {
                od::object block;
                if (element.get_object().get(block) == simdjson::SUCCESS)
                    tool_use(block);
            }
        }
        od::object usage_object;
        if (message.find_field_unordered("usage").get_object().get(usage_object) !=
            simdjson::SUCCESS)
            return;
        Usage usage;
        usage.input_tokens = count_member(usage_object, USAGE_TOKEN_KEYS[0]).value;
        const Count creation = count_member(usage_object, USAGE_TOKEN_KEYS[1]);
        usage.cache_creation_input_tokens = creation.value;
        usage.cache_read_input_tokens = count_member(usage_object, USAGE_TOKEN_KEYS[2]).value;
        usage.output_tokens = count_member(usage_object, USAGE_TOKEN_KEYS[3]).value;
        if (!first_line_of_response(
                message_id, has_request ? std::optional<std::string_view>(request) : std::nullopt,
                usage))
            return;
        const bool carries = usage.carries_tokens();
        if (carries && model && !model->empty() && *model != SYNTHETIC_MODEL)
            w_.latest_model = model;
        Totals counted;
        counted.input_uncached = usage.input_tokens;
        counted.cache_creation = usage.cache_creation_input_tokens;
        counted.cache_read = usage.cache_read_input_tokens;
        counted.output = usage.output_tokens;
        counted.api_calls = 1;
        w_.totals += counted;
        w_.latest_usage = usage;
        if (!w_.seen_first_usage_ && carries) {
            if (creation.is_number)
                w_.first_stable_tokens = usage.cache_creation_input_tokens;
            w_.seen_first_usage_ = true;
        }
    }

    // True for the first line of a model response, which is then recorded with `usage`; a
    // line without either id is a response of its own.
    bool first_line_of_response(std::optional<std::string_view> message_id,
                                std::optional<std::string_view> request_id, const Usage& usage) {
        if (!message_id && !request_id)
            return true;
        std::string key;
        key += message_id ? "m:" : "-:";
        key += message_id.value_or("");
        key += request_id ? "\x1fr:" : "\x1f-:";
        key += request_id.value_or("");
        return w_.responses.try_emplace(std::move(key), usage).second;
    }

    void tool_use(od::object& block) {
        if (jsonl::string_member(block, "type") != "tool_use")
            return;
        const auto name_view = jsonl::string_member(block, "name");
        if (!name_view)
            return;
        const std::string name(*name_view);
        const auto id_view = jsonl::string_member(block, "id");
        const std::optional<std::string> id =
            id_view ? std::optional<std::string>(std::string(*id_view)) : std::nullopt;
        Json input = Json::object();
        od::object input_object;
        if (block.find_field_unordered("input").get_object().get(input_object) ==
            simdjson::SUCCESS) {
            std::string_view raw;
            if (input_object.raw_json().get(raw) == simdjson::SUCCESS) {
                if (auto parsed = json::parse(raw); parsed && parsed->is_object())
                    input = std::move(*parsed);
            }
        }
        observe(name, id, input);
    }

    void observe(const std::string& name, const std::optional<std::string>& id, const Json& input) {
        const auto member = [&](const char* key) {
            const auto it = input.find(key);
            return it == input.end() ? Json() : *it;
        };
        // Only text reaches the histogram: any other value counts as none.
        const auto text_of = [](const Json& value) -> std::optional<std::string_view> {
            if (value.is_string())
                return std::string_view(value.get_ref<const std::string&>());
            return std::nullopt;
        };
        const Json command = name == "Bash" ? member("command") : Json();
        const Json skill = name == "Skill" ? member("skill") : Json();
        const Json memory_key = usage_count::is_korvid_memory_tool(name) ? member("key") : Json();
        w_.histogram.observe(name, text_of(command), text_of(skill), text_of(memory_key));
        session_trace::classify_tool(name, input, w_.trace_agg);
        if ((name == "Edit" || name == "Write" || name == "NotebookEdit") &&
            w_.written.size() < session_trace::MAX_WRITTEN_FILES)
            record_write(name, member("file_path"), member("notebook_path"));
        if (name == "Bash" && id)
            record_command(*id, command);
    }

    void record_write(const std::string& name, const Json& file_path, const Json& notebook_path) {
        const Json& chosen = file_path.is_string() ? file_path : notebook_path;
        if (!chosen.is_string())
            return;
        const auto& path = chosen.get_ref<const std::string&>();
        if (path.empty() || !w_.written_paths_.insert(path).second)
            return;
        Json entry = Json::object();
        entry["path"] = path;
        entry["change"] = std::string(session_trace::classify_write(name, path));
        w_.written.push_back(std::move(entry));
    }

    void record_command(const std::string& id, const Json& command) {
        const std::string text =
            command.is_string() ? std::string(text::strip(command.get_ref<const std::string&>()))
                                : std::string();
        if (text.empty() || text::starts_with(text, "korvid "))
            return;
        const auto [it, added] = w_.command_index_.emplace(id, w_.commands.size());
        if (added)
            w_.commands.push_back({id, text, std::nullopt});
        else
            w_.commands[it->second] = {id, text, std::nullopt};
    }

    SessionWalk& w_;
    jsonl::LineParser parser_;
};

std::optional<SessionWalk> walk_session(const stdfs::path& path,
                                        const std::optional<usage_count::KeySet>& memory_keys) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_SESSION_BYTES) {
        logger().debug("Session JSONL exceeds 50 MB cap: {}", path.filename().string());
        return std::nullopt;
    }
    try {
        SessionWalk walk(memory_keys);
        Walker walker(walk);
        jsonl::LineReader reader(path);
        std::string_view line;
        while (reader.next(line))
            walker.line(line);
        return walk;
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "walk_session fell back");
        return std::nullopt;
    }
}

} // namespace korvid::claude_code
