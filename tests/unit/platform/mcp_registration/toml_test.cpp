// Codex's config.toml against Python's tomllib: generated documents (toml_documents.py) that
// tomllib reads are read and edited, and the edits read back in tomllib as the document with
// korvid's entry added or taken out; documents tomllib refuses are refused as unreadable. The
// one text of these korvid may refuse though tomllib reads it: a non-ASCII character first
// after a line-ending backslash in a multi-line basic string (toml++ asks its white-space test
// of it). The generator makes none of the sizes no configuration has (toml_safe refuses some).

#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/support/process.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvid::mcp_registration {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

const std::string NAME = "config.toml";
const std::string UNREADABLE = NAME + " is not TOML korvid can read; it was left as it is";

stdfs::path documents_script() {
    return stdfs::path(KORVID_SOURCE_DIR) / "tests/unit/platform/toml_documents.py";
}

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0xF];
    }
    return hex;
}

// Control characters and non-ASCII bytes shown as escapes, for a failure message.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            out += c;
        } else {
            out += "\\x";
            out += to_hex(std::string_view(&c, 1));
        }
    }
    return out;
}

struct Verdict {
    std::optional<std::string> added; // the edited text; the document itself when unchanged
    std::string refusal;              // empty when read
};

Verdict install(const std::string& text) {
    try {
        return {detail::toml_with_entry(text, NAME).value_or(text), ""};
    } catch (const RegistrationError& e) {
        return {std::nullopt, e.what()};
    }
}

TEST(CodexTomlAgainstTomllib, ReadsWhatTomllibReadsAndRefusesTheRest) {
    if (process::run({"python3", "-c", "import tomllib"}).exit_code != 0)
        GTEST_SKIP() << "python3 with tomllib (3.11 or later) is not available";
    constexpr int COUNT = 10000;
    const std::string generated = testkit::must_run(
        {"python3", documents_script().string(), "generate", "41", std::to_string(COUNT)});
    testkit::TempDir dir("korvid-toml");
    const stdfs::path edits_file = dir / "edits.jsonl";
    std::ofstream edits(edits_file);
    int valid = 0;
    int invalid = 0;
    int read = 0;
    int aside = 0;
    int refused = 0;
    std::vector<std::string> faults;
    for (const std::string& line : testkit::lines_of(generated)) {
        const Json doc = Json::parse(line);
        const std::string text = from_hex(doc["hex"].get<std::string>());
        const Verdict verdict = install(text);
        if (doc["valid"].get<bool>()) {
            ++valid;
            if (!verdict.added && doc["aside"].get<bool>() && verdict.refusal == UNREADABLE) {
                ++aside;
                continue;
            }
            if (!verdict.added) {
                faults.push_back("refused (" + verdict.refusal + "):\n" + shown(text));
                continue;
            }
            ++read;
            std::optional<std::string> removed;
            try {
                removed = detail::toml_without_entry(*verdict.added, NAME);
            } catch (const RegistrationError& e) {
                faults.push_back("removal refused (" + std::string(e.what()) + "):\n" +
                                 shown(*verdict.added));
                continue;
            }
            edits << Json{{"before", to_hex(text)}, {"after", to_hex(*verdict.added)}}.dump()
                  << '\n';
            edits << Json{{"before", to_hex(text)},
                          {"after", to_hex(removed.value_or(*verdict.added))},
                          {"removed", true}}
                         .dump()
                  << '\n';
        } else {
            ++invalid;
            if (verdict.refusal == UNREADABLE)
                ++refused;
            else
                faults.push_back("read, though tomllib refuses it:\n" + shown(text));
        }
    }
    edits.close();
    // Most generated documents are TOML, most with a fault put in are not: both sides count.
    EXPECT_GT(valid, COUNT / 2);
    EXPECT_GT(invalid, COUNT / 4);
    EXPECT_EQ(read + aside, valid);
    EXPECT_LT(aside, COUNT / 1000);
    EXPECT_EQ(refused, invalid);
    for (std::size_t i = 0; i < faults.size() && i < 5; ++i)
        ADD_FAILURE() << faults[i];
    EXPECT_EQ(
        testkit::must_run({"python3", documents_script().string(), "check", edits_file.string()}),
        "");
}

// No note keeps what Codex's file held: taking korvid's entry out of what adding it made gives
// the file back byte for byte however it ended.
TEST(CodexToml, TakingTheEntryOutGivesEveryEndingBack) {
    for (const std::string text :
         {"", "a = 1", "a = 1\n", "a = 1\n\n", "a = 1\n\n\n", "a = 1\r\n", "a = 1\r\n\r\n",
          "# c\r\na = 1", "[t]\nx = 1\n# a last comment", "[mcp_servers.npx]\ncommand = \"npx\""}) {
        SCOPED_TRACE(shown(text));
        const std::optional<std::string> added = detail::toml_with_entry(text, NAME);
        ASSERT_TRUE(added);
        EXPECT_EQ(detail::toml_without_entry(*added, NAME).value_or(*added), text) << shown(*added);
    }
}

} // namespace
} // namespace korvid::mcp_registration
