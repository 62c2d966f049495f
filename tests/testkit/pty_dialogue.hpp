#pragma once
// A command on a pseudo-terminal of its own, played by tests/e2e/pty_dialogue.py (python3's
// pty module types, presses Ctrl+C, runs commands between steps and sends signals).

#include "testkit.hpp"

#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace korvid::testkit {

struct PtyDialogue {
    int status = -1;       // the exit status, or the negated signal that ended the command
    std::string output;    // everything the terminal showed
    json::Json echo;       // whether the terminal echoed typed input at the end
    json::Json canonical;  // whether it edited lines at the end
    json::Json stopped_at; // the step that never saw its text, or null
};

// The environment a dialogue starts from: the throwaway HOME, a plain PATH, a dumb terminal
// without colours, no system git configuration.
inline std::map<std::string, std::string> terminal_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"TERM", "dumb"},
            {"NO_COLOR", "1"},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
}

// Plays `spec` (see pty_dialogue.py for its keys) and reads the answer.
inline PtyDialogue play_on_terminal(const json::Json& spec, double timeout_seconds = 90) {
    process::RunOptions options;
    options.input = spec.dump();
    options.timeout_seconds = timeout_seconds;
    const auto result = process::run(
        {"python3",
         (std::filesystem::path(KORVID_SOURCE_DIR) / "tests/e2e/pty_dialogue.py").string()},
        options);
    const json::Json answer = json::Json::parse(result.out);
    return {answer["status"].get<int>(), answer["output"].get<std::string>(), answer["echo"],
            answer["canonical"], answer["stopped_at"]};
}

} // namespace korvid::testkit
