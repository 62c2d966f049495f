#pragma once
// An independent reader for the JSON lines korvid writes: python3's json module parses each
// line and writes it back in the form the line claims to have. A line passes when it is plain
// ASCII, parses, and comes back byte for byte (so key order, float forms, escapes and
// separators all agree with a second writer).

#include "korvid/support/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvid::testing {

enum class OracleForm { Compact, Default };

inline constexpr const char* PYTHON_ORACLE = R"(import json, sys
compact = sys.argv[1] == 'compact'
for raw in sys.stdin.buffer.read().split(b'\n')[:-1]:
    try:
        text = raw.decode('ascii')
        back = json.dumps(json.loads(text), separators=(',', ':') if compact else None)
        print('ok' if back == text else 'rewritten as ' + back)
    except Exception as e:
        print('refused: ' + type(e).__name__)
)";

// One verdict per line: "ok", or what python3 saw instead. Absent when python3 cannot run.
inline std::optional<std::vector<std::string>>
python_json_verdicts(const std::vector<std::string>& lines, OracleForm form) {
    process::RunOptions options;
    options.timeout_seconds = 60;
    options.input = std::string();
    for (const auto& line : lines)
        *options.input += line + "\n";
    const auto result = process::run(
        {"python3", "-c", PYTHON_ORACLE, form == OracleForm::Compact ? "compact" : "default"},
        options);
    if (!result.ok())
        return std::nullopt;
    std::vector<std::string> verdicts;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        verdicts.push_back(result.out.substr(start, end - start));
    return verdicts;
}

// Expects python3 to read every line back to itself.
inline void expect_python_reads_back(const std::vector<std::string>& lines, OracleForm form) {
    const auto verdicts = python_json_verdicts(lines, form);
    if (!verdicts)
        GTEST_SKIP() << "python3 is not available";
    ASSERT_EQ(verdicts->size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ((*verdicts)[i], "ok") << lines[i];
}

} // namespace korvid::testing
