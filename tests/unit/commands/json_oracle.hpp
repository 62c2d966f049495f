#pragma once
// An independent reader for the JSON lines korvid writes: python3's json module parses each
// line and writes it back in the form the line claims to have. A line passes when it is plain
// ASCII, parses, and comes back byte for byte (so key order, float forms, escapes and
// separators all agree with a second writer).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvid::testing {

enum class OracleForm { Compact, Default };

// One verdict per line: "ok", or what python3 saw instead.
inline std::vector<std::string> python_json_verdicts(const std::vector<std::string>& lines,
                                                     OracleForm form) {
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "korvid-oracle-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr)
        return {"could not create a temporary directory"};
    const std::filesystem::path dir(dir_template);
    const auto input = dir / "lines.txt";
    const auto script = dir / "oracle.py";
    {
        std::ofstream out(input, std::ios::binary);
        for (const auto& line : lines)
            out << line << '\n';
        std::ofstream py(script);
        py << "import json, sys\n"
              "compact = sys.argv[2] == 'compact'\n"
              "for raw in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
              "    try:\n"
              "        text = raw.decode('ascii')\n"
              "        back = json.dumps(json.loads(text),\n"
              "                          separators=(',', ':') if compact else None)\n"
              "        print('ok' if back == text else 'rewritten as ' + back)\n"
              "    except Exception as e:\n"
              "        print('refused: ' + type(e).__name__)\n";
    }
    const std::string command = "python3 '" + script.string() + "' '" + input.string() + "' " +
                                (form == OracleForm::Compact ? "compact" : "default");
    std::vector<std::string> verdicts;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::string output;
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
            output += buffer.data();
        pclose(pipe);
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos;
             start = end + 1)
            verdicts.push_back(output.substr(start, end - start));
    }
    std::filesystem::remove_all(dir);
    return verdicts;
}

// Asserts that python3 reads every line back to itself.
inline void expect_python_reads_back(const std::vector<std::string>& lines, OracleForm form) {
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not available";
    const auto verdicts = python_json_verdicts(lines, form);
    ASSERT_EQ(verdicts.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(verdicts[i], "ok") << lines[i];
}

} // namespace korvid::testing
