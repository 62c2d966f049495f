#pragma once
// The record every agent tool answers with: a success flag, the tool's payload and an error
// text. Anticipated failures come back in it rather than as exceptions.

#include "korvid/support/json/json.hpp"

#include <optional>
#include <string>
#include <utility>

namespace korvid::tool_result {

struct ToolResult {
    bool success = false;
    // The payload: a text for the read and git tools, a list of texts for the listing and the
    // search; null when not given.
    json::Json data;
    // The failure text; a successful answer may carry a note here (a truncation).
    std::optional<std::string> error;

    [[nodiscard]] static ToolResult ok(json::Json data,
                                       std::optional<std::string> note = std::nullopt) {
        return ToolResult{true, std::move(data), std::move(note)};
    }
    [[nodiscard]] static ToolResult fail(std::string message) {
        return ToolResult{false, json::Json(), std::move(message)};
    }
};

} // namespace korvid::tool_result
