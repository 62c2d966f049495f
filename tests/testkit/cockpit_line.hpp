#pragma once
// Reads a cockpit document back the way the cockpit's own tooling would: with python3's json
// module.

#include <optional>
#include <string>

namespace korvid::testkit {

// The line as python3's json module reads it, written back compactly with ASCII escapes: the
// same bytes when the line is the compact envelope ({"v":1,"data":...}) the cockpit expects.
// Records a test failure when python3 refuses the line; absent when python3 cannot be run.
[[nodiscard]] std::optional<std::string> python_roundtrip(const std::string& line);

} // namespace korvid::testkit
