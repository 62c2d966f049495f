// libFuzzer entry for the agent's hook event: any bytes as standard input, read from a pipe the
// agent closed (a memory file past a pipe's buffer). The answer must be a mapping and the same
// whichever way the bytes are read; then the fields the hooks read are pulled out of it as the
// hooks do. A tool input that is not a mapping is refused with ValueError; anything else that
// escapes, a reader that waits on a closed pipe, and any sanitizer report is a fault.

#include "fuzz_input.hpp"

#include "korvid/agents/claude_code/hooks.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/commands/attest/attest.hpp"
#include "korvid/commands/ledger/ledger.hpp"
#include "korvid/commands/rules/rules.hpp"
#include "korvid/platform/hook_payload.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/utils/phases.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using korvid::json::Json;
namespace hook_payload = korvid::hook_payload;

// A descriptor that reads the bytes then end of file, as a hook's standard input does once
// the agent has written its event and closed the pipe.
int input_fd(std::string_view bytes) {
    constexpr std::size_t PIPE_BUFFER = 65536;
    if (bytes.size() < PIPE_BUFFER) {
        int fds[2];
        if (::pipe(fds) != 0)
            std::abort();
        if (korvid::fd::write_all(fds[1], bytes) != 0)
            std::abort();
        ::close(fds[1]);
        return fds[0];
    }
    return korvid::fuzz::memory_file(bytes);
}

// The shell command of a tool-use event as the rules hook reads it; absent when there is none.
std::optional<std::string> tool_command(const Json& payload) {
    const auto input = payload.find("tool_input");
    if (input == payload.end() || korvid::json::is_falsy(*input) || !input->is_object())
        return std::nullopt;
    const auto command = input->find("command");
    if (command == input->end() || !command->is_string())
        return std::nullopt;
    return command->get<std::string>();
}

void consume(const Json& payload) {
    (void)korvid::attest::detail::tool_failed(payload);
    (void)korvid::claude_code::map_attention_event(payload);
    for (const auto* adapter : korvid::registry::iter_adapters())
        (void)adapter->map_attention_event(payload);
    try {
        (void)korvid::ledger::detail::enrich_from_hook("spec-approved", payload,
                                                       Json{{"source", "hook"}});
    } catch (const korvid::ValueError&) {
    }
    const auto command = tool_command(payload);
    if (!command)
        return;
    (void)korvid::attest::detail::mentions_git_commit(*command);
    for (const auto& gate : korvid::phases::GATE_COMMAND_PATTERNS)
        (void)korvid::phases::command_matches_gate(*command, gate.phase);
    for (const std::string_view agent : {"claude-code", "codex-cli"})
        (void)korvid::rules::detail::enforcement_payload(*command, Json(), Json::object(), agent);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const int fd = input_fd(bytes);
    const Json payload = hook_payload::read_hook_payload(fd);
    ::close(fd);
    if (!payload.is_object())
        std::abort();
    // Compared as text: NaN, which the reader takes, is equal to nothing.
    const std::string read = korvid::json::dump_compact(payload, false);
    std::istringstream stream{std::string(bytes)};
    if (korvid::json::dump_compact(hook_payload::read_hook_payload(stream), false) != read ||
        korvid::json::dump_compact(hook_payload::detail::payload_from_bytes(bytes), false) != read)
        std::abort();
    consume(payload);
    return 0;
}
