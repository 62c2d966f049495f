#include "korvid/cmdsupport/hook_output.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/text/text.hpp"

#include <iostream>

namespace korvid::hook_output {

namespace {

// Text from outside (a cache file, a transcript) may hold bytes that are not UTF-8; those
// have no JSON form, and a hook must still print its payload, so they become U+FFFD.
std::string json_text(std::string_view text) {
    return text::is_valid_utf8(text) ? std::string(text) : text::decode_utf8_replace(text);
}

} // namespace

std::optional<json::Json> render_hook_context(std::string_view agent, std::string_view event,
                                              std::string_view text, bool gate) {
    static_cast<void>(gate); // never a permission decision, see the header
    const agent_kinds::AgentFacts* row = agent_kinds::by_key(text::lower(text::strip(agent)));
    const auto shape = row ? row->context : agent_kinds::ContextPayload::None;
    json::Json payload = json::Json::object();
    if (shape == agent_kinds::ContextPayload::Flat) {
        payload["additional_context"] = json_text(text);
        return payload;
    }
    if (shape != agent_kinds::ContextPayload::Nested)
        return std::nullopt;
    json::Json inner = json::Json::object();
    inner["hookEventName"] = json_text(event);
    inner["additionalContext"] = json_text(text);
    payload["hookSpecificOutput"] = std::move(inner);
    return payload;
}

std::string hook_line(const json::Json& payload) {
    return json::dump_default(payload);
}

void print_hook_context(const std::optional<json::Json>& payload) {
    if (!payload)
        return;
    std::cout << hook_line(*payload) << '\n' << std::flush;
}

} // namespace korvid::hook_output
