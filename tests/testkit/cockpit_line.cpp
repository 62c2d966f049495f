/*
 * Feeds the line to python3 on standard input and returns what its json module writes back, once
 * the script has asserted the two keys, their order and the version.
 */
#include "testkit/cockpit_line.hpp"

#include "korvid/support/process.hpp"

#include <gtest/gtest.h>

namespace korvid::testkit {

std::optional<std::string> python_roundtrip(const std::string& line) {
    korvid::process::RunOptions options;
    options.input = line;
    const auto result =
        korvid::process::run({"python3", "-c",
                              "import json,sys\n"
                              "doc = json.loads(sys.stdin.read())\n"
                              "assert list(doc) == ['v', 'data'] and doc['v'] == 1\n"
                              "sys.stdout.write(json.dumps(doc, separators=(',', ':')) + '\\n')\n"},
                             options);
    if (!result.started)
        return std::nullopt;
    // A failed assert gives exit code 1; the expectation records it without stopping, and the
    // caller gets empty output.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

} // namespace korvid::testkit
