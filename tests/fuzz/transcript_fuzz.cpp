// libFuzzer entry for the agents' JSON-lines stores: any bytes as the content of one store
// file (written once per input to one path), read by every line reader of those stores: the
// streaming line reader and in-place parser, Claude Code's transcript walk, working directory
// and commit scan, Codex CLI's rollout walk, header readers and commit calls with their outputs,
// Gemini CLI's chat reader. The readers take damaged files in their stride, so anything thrown out
// of them, and any undefined behaviour, is a fault, as is a reader breaking what it promises:
//  - the line reader hands out the file's lines as a split at "\n" gives them, in a buffer of
//    any size;
//  - the Codex walk equals a parse of every line handed to the walk's dispatch;
//  - the Codex session-id reader's prefilter passes over no session header;
//  - the sha matcher finds the same mentions searching by prefix (a few shas) as scanning
//    the text's runs (many);
//  - the test before a tool result is parsed for the commits it names passes every line that
//    names one.

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/claude_code/claude_code.hpp"
#include "korvid/agents/claude_code/walk.hpp"
#include "korvid/agents/codex_cli/codex_cli.hpp"
#include "korvid/agents/gemini_cli/gemini_cli.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/jsonl.hpp"

#include "fuzz_input.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace adapter = korvid::adapter;
namespace claude = korvid::claude_code;
namespace codex = korvid::codex_cli;
namespace gemini = korvid::gemini_cli;
namespace jsonl = korvid::jsonl;
namespace od = simdjson::ondemand;
using korvid::json::Json;

[[noreturn]] void fault(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "%s\n  got:  %s\n  want: %s\n", what, got.c_str(), want.c_str());
    std::abort();
}

// One file for every input; its name is a JSON Lines chat's, so Gemini CLI's reader takes it as
// one, and the other readers do not look at names.
const std::string& store_file() {
    return korvid::fuzz::scratch_file("session-fuzz.jsonl");
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += korvid::json::dump_compact(Json(line)) + " ";
    return out;
}

std::vector<std::string> read_lines(std::size_t buffer_bytes, std::uint64_t& offset) {
    jsonl::LineReader reader(store_file(), buffer_bytes);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line))
        lines.emplace_back(line);
    offset = reader.offset();
    return lines;
}

void check_line_reader(std::string_view bytes, const std::vector<std::string_view>& expected) {
    const std::vector<std::string> want(expected.begin(), expected.end());
    for (const std::size_t buffer : {std::size_t{64}, jsonl::DEFAULT_BUFFER_BYTES}) {
        std::uint64_t offset = 0;
        const auto got = read_lines(buffer, offset);
        if (got != want)
            fault("LineReader split the file otherwise", joined(got), joined(want));
        if (offset != bytes.size())
            fault("LineReader's offset at the end is not the file's size", std::to_string(offset),
                  std::to_string(bytes.size()));
    }
}

// Reads a whole on-demand value, as far as the parser lets it; an error ends the reading.
bool visit(od::value value) {
    od::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
        return false;
    switch (type) {
    case od::json_type::object: {
        od::object object;
        if (value.get_object().get(object) != simdjson::SUCCESS)
            return false;
        for (auto member : object) {
            od::field field;
            std::string_view key;
            if (std::move(member).get(field) != simdjson::SUCCESS ||
                field.unescaped_key().get(key) != simdjson::SUCCESS || !visit(field.value()))
                return false;
        }
        return true;
    }
    case od::json_type::array: {
        od::array array;
        if (value.get_array().get(array) != simdjson::SUCCESS)
            return false;
        for (auto element : array) {
            od::value item;
            if (std::move(element).get(item) != simdjson::SUCCESS || !visit(item))
                return false;
        }
        return true;
    }
    case od::json_type::string:
        return jsonl::string_of(value).has_value();
    case od::json_type::number:
        (void)jsonl::int_of(value);
        return true;
    case od::json_type::boolean: {
        bool flag = false;
        return value.get_bool().get(flag) == simdjson::SUCCESS;
    }
    case od::json_type::null:
        return true;
    }
    return false;
}

void parse_lines(const std::vector<std::string_view>& lines) {
    jsonl::LineParser parser;
    for (const std::string_view line : lines) {
        const simdjson::padded_string padded = jsonl::padded(line);
        const std::string_view text(padded.data(), padded.size());
        (void)jsonl::is_blank(text);
        (void)parser.validate(text);
        od::document doc;
        od::value root;
        if (parser.parse(text).get(doc) == simdjson::SUCCESS &&
            doc.get_value().get(root) == simdjson::SUCCESS)
            (void)visit(root);
    }
}

// Shas whose 7-character prefixes are few enough to be searched for one by one; two of them
// share their prefix, so a short mention names neither.
const std::vector<std::string>& few_shas() {
    static const std::vector<std::string> shas{"1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d",
                                               "fb00c0ffee00000000000000000000000000aa01",
                                               "1a2b3c4ffffffffffffffffffffffffffffffff0"};
    return shas;
}

// The same shas with four more, whose prefixes differ from theirs: the text is then scanned run
// by run, and what it finds of the first shas must not change.
const std::vector<std::string>& many_shas() {
    static const std::vector<std::string> shas = [] {
        std::vector<std::string> all = few_shas();
        for (const char c : {'0', 'c', 'd', 'e'})
            all.emplace_back(40, c);
        return all;
    }();
    return shas;
}

void check_sha_mentions(const std::vector<std::string_view>& lines) {
    static const adapter::ShaMatcher few(few_shas());
    static const adapter::ShaMatcher many(many_shas());
    for (const std::string_view line : lines) {
        const std::vector<std::string> by_prefix = few.found_in(line);
        std::vector<std::string> by_run = many.found_in(line);
        std::erase_if(by_run, [](const std::string& sha) {
            return std::find(few_shas().begin(), few_shas().end(), sha) == few_shas().end();
        });
        if (by_prefix != by_run)
            fault("the sha matcher's two searches found different mentions", joined(by_run),
                  joined(by_prefix));
    }
}

void read_claude_code(const std::vector<std::string_view>& lines) {
    const korvid::usage_count::KeySet memory_keys{"team/notes", "arch"};
    if (const auto walk = claude::walk_session(store_file(), memory_keys)) {
        (void)walk->command_list();
        (void)walk->totals.token_map();
        (void)walk->histogram.result();
        (void)walk->trace_agg.finalize();
    }
    (void)claude::detail::session_cwd(store_file());
    for (const std::string_view line : lines) {
        (void)claude::detail::line_calls(line, true);
        (void)claude::detail::said_in_session(line);
        (void)claude::detail::own_text(line);
        (void)claude::detail::has_type(line, "\"assistant\"");
    }
    const adapter::ShaMatcher matcher(few_shas());
    const adapter::CommitTimes times{{few_shas()[0], 1797538450.0}, {few_shas()[1], 1797538460.0}};
    (void)matcher.scan_transcript_calls(store_file(), times, claude::detail::line_calls,
                                        claude::detail::own_text);
}

// The session id of the first session header, every line parsed.
std::optional<std::string> first_session_id(const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        const auto record = codex::detail::rollout_object(line);
        if (!record)
            continue;
        const Json* type = korvid::json::find_member(*record, "type");
        const Json* payload = korvid::json::find_member(*record, "payload");
        if (!type || *type != "session_meta" || !payload || !payload->is_object())
            continue;
        const Json* id = korvid::json::find_member(*payload, "id");
        if (!id || korvid::json::is_falsy(*id))
            continue;
        return id->is_string() ? id->get<std::string>() : korvid::json::text_form(*id);
    }
    return std::nullopt;
}

void read_codex_cli(const std::vector<std::string_view>& lines) {
    const auto walk = codex::detail::walk_session(store_file());
    if (!walk)
        fault("the Codex walk could not read the file", "(none)", "a record");
    codex::SessionWalk every_line;
    for (const std::string_view line : lines) {
        if (const auto record = codex::detail::rollout_object(line))
            codex::detail::handle_record(every_line, *record);
        (void)codex::detail::own_text(line);
    }
    const std::string got = korvid::json::dump_compact(codex::detail::walk_record(*walk));
    const std::string want = korvid::json::dump_compact(codex::detail::walk_record(every_line));
    if (got != want)
        fault("the Codex walk differs from a parse of every line", got, want);

    (void)codex::detail::rollout_cwd(store_file());
    const auto id = codex::detail::extract_session_id_from_file(store_file());
    const auto every_id = first_session_id(lines);
    if (id != every_id)
        fault("the Codex session-id reader's prefilter passed over a header", id.value_or("(none)"),
              every_id.value_or("(none)"));

    const adapter::ShaMatcher matcher(few_shas());
    const adapter::CommitTimes times{{few_shas()[0], 1797538450.0}};
    (void)matcher.scan_transcript_calls(store_file(), times, codex::detail::rollout_calls(),
                                        codex::detail::own_text);
}

// The cheap test before a tool result is parsed passes every text that names a commit.
void check_commit_names(const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        const auto named = adapter::commits_named(line);
        if (!named.empty() && !adapter::may_name_commit(line))
            fault("the commit-name prefilter passed over a summary line", std::string(line),
                  named.front());
    }
}

void read_gemini_cli() {
    (void)gemini::detail::chat_session_id(store_file());
    (void)gemini::detail::read_chat(store_file());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    korvid::fuzz::write_input(store_file(), bytes);
    const std::vector<std::string_view> lines = korvid::fuzz::lines_of(bytes);
    check_line_reader(bytes, lines);
    parse_lines(lines);
    check_sha_mentions(lines);
    check_commit_names(lines);
    read_claude_code(lines);
    read_codex_cli(lines);
    read_gemini_cli();
    return 0;
}
