#pragma once
// The `attention` group: `attention record` appends a human-needed signal (from an agent's
// hook or by hand), `attention show` lists the signals.

#include "korvid/platform/cli_fwd.hpp"

#include <optional>
#include <string>

namespace korvid::attention {

struct RecordOptions {
    bool from_hook = false;
    std::optional<std::string> agent;
    std::optional<std::string> kind;
    std::optional<std::string> text;
    bool as_json = false;
};

// Hook mode ends with nothing printed whatever goes wrong; by hand a missing text is a
// command error and any other failure one "attention record failed: " line, exit 1.
void record(const RecordOptions& options);
void show(bool as_json);

void register_commands(CLI::App& root);

} // namespace korvid::attention
