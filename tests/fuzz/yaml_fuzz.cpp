// libFuzzer entry for the YAML reader and writer: the first byte picks the writer's options and
// the outline depth, the rest is the text, read as one document, as a stream and, when it
// opens with one, for its front-matter header. Text that does not load is refused with
// YamlError, and the one-document and stream readers and an outline read refuse the same
// texts. What loads (unless aliases make it large) is written and must read back as the same
// value (keys sorted when the writer sorts them; a date or date-time as the same point in time
// when written plain). A front-matter split must keep every byte of the document.
// Anything else that escapes, and any sanitizer report, is a fault; run with -timeout, so is
// a text whose aliases take longer than the limit to expand within their caps.

#include "korvid/support/errors.hpp"
#include "korvid/support/yaml/scalar.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvid::YamlError;
using korvid::json::Json;
namespace yaml = korvid::yaml;

constexpr std::size_t MAX_WRITTEN_BYTES = 256 * 1024;

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n", what);
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Compared as text: NaN, which the reader gives for .nan, is equal to nothing.
std::string text_of(const Json& value) {
    return korvid::json::dump_compact(value, false);
}

std::optional<Json> loaded(std::string_view text, const yaml::LoadOptions& options = {}) {
    try {
        return yaml::load(text, options);
    } catch (const YamlError&) {
        return std::nullopt;
    }
}

Json with_sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value)
            out.push_back(with_sorted_keys(item));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<std::string> keys;
    for (const auto& [key, item] : value.items())
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys)
        out[key] = with_sorted_keys(value[key]);
    return out;
}

// A timestamp as the point in time it names: its kind and its text in the written form.
Json as_points_in_time(const Json& value) {
    if (const auto stamp = yaml::timestamp_text(value))
        return Json::array({yaml::type_word(value), yaml::detail::iso_timestamp(*stamp)});
    if (!value.is_structured())
        return value;
    Json out = value;
    for (auto& item : out)
        item = as_points_in_time(item);
    return out;
}

void check_written(const Json& value, const yaml::DumpOptions& options) {
    const std::string written = yaml::dump(value, options);
    const auto back = loaded(written);
    if (!back)
        fault("written YAML does not load", written);
    const Json expected = options.sort_keys ? with_sorted_keys(value) : value;
    if (text_of(*back) != text_of(expected))
        fault("written YAML loads as another value", written);
    if (yaml::dump(*back, options) != written)
        fault("the value read back is written otherwise", written);
}

// Dates kept apart from text, written plain, must read back as dates of the same time.
void check_timestamps(std::string_view text) {
    yaml::LoadOptions options;
    options.timestamp = yaml::timestamp_value;
    const auto value = loaded(text, options);
    if (!value)
        return;
    const std::string written = yaml::dump(*value, {.timestamps_plain = true});
    const auto back = loaded(written, options);
    if (!back)
        fault("written YAML with plain dates does not load", written);
    if (text_of(as_points_in_time(*back)) != text_of(as_points_in_time(*value)))
        fault("plain dates read back as another value", written);
}

void check_frontmatter(std::string_view document) {
    const auto split = yaml::split_frontmatter(document);
    if (!split)
        return;
    // "---", the header, the delimiter line, the rest: nothing lost, nothing added.
    const std::size_t closing = 3 + split->header.size();
    const std::string_view delimiter =
        document.substr(closing, document.size() - closing - split->rest.size());
    if (split->header.data() != document.data() + 3 || split->header.empty() ||
        split->header.back() != '\n' ||
        (delimiter != "---\n" && delimiter != "---\r\n" && delimiter != "---" &&
         delimiter != "---\r") ||
        document.substr(document.size() - split->rest.size()) != split->rest)
        fault("front matter split loses or adds text", document);
    (void)loaded(split->header);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::optional<std::vector<Json>> documents;
    try {
        documents = yaml::load_all(text);
    } catch (const YamlError&) {
    }
    const auto one = loaded(text);
    const bool single = documents && documents->size() <= 1;
    if (one.has_value() != single)
        fault("load and load_all disagree on whether the text loads", text);
    if (single && text_of(*one) != text_of(documents->empty() ? Json() : documents->front()))
        fault("load and load_all read the document otherwise", text);

    check_frontmatter(text);

    yaml::LoadOptions outline;
    outline.compose_depth = flags >> 5;
    if (loaded(text, outline).has_value() != one.has_value())
        fault("an outline read and load disagree on whether the text loads", text);

    // Values that only aliases make this large are read to the caps' end but not written: the
    // writer's cost is linear, and under the sanitizers megabytes of it would pass the limit
    // on the time of one input without telling anything that small values do not.
    const std::vector<Json> none;
    const std::vector<Json>& read = documents ? *documents : none;
    std::size_t expanded = 0;
    for (const auto& document : read)
        expanded += text_of(document).size();
    if (expanded > MAX_WRITTEN_BYTES)
        return 0;
    const yaml::DumpOptions chosen{.sort_keys = (flags & 0x10) != 0,
                                   .indent = 2 + (flags & 0x07),
                                   .escape_unicode = (flags & 0x08) != 0};
    for (const auto& document : read) {
        check_written(document, {});
        check_written(document, chosen);
    }
    if (one)
        check_timestamps(text);
    return 0;
}
