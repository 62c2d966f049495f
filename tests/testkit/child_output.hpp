#pragma once
// Runs a function in a child process whose standard output and error are a real
// pseudo-terminal or a pipe, and returns what it wrote to each.

#include <functional>
#include <string>

namespace korvid::testkit {

enum class Sink { Pipe, Terminal };

struct ChildOutput {
    std::string out;
    std::string err;
    int status = -1; // the child's exit status, -1 when it did not exit normally
};

struct ChildSetup {
    Sink stdout_sink = Sink::Pipe;
    Sink stderr_sink = Sink::Pipe;
    unsigned short columns = 80; // the terminal's width
};

// The terminal is raw (no "\r" added to line ends). The child runs `body`, flushes stdio and
// exits with 0; NO_COLOR and COLUMNS are unset in it.
[[nodiscard]] ChildOutput run_in_child(const ChildSetup& setup, const std::function<void()>& body);

} // namespace korvid::testkit
