#pragma once
// Helpers shared by the briefing suites: skill records, link fixtures and an independent
// YAML reader (python3's yaml.safe_load) for the headers korvid writes.

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/json/json.hpp"

#include "testkit.hpp"
#include "unit/support/python_oracle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvid::briefing::testing {

namespace stdfs = std::filesystem;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

inline Json skill(std::string_view slug, std::string_view content, Json metadata = Json::object()) {
    Json record = Json::object();
    record["contextType"] = "skill:" + std::string(slug);
    record["content"] = std::string(content);
    record["metadata"] = std::move(metadata);
    return record;
}

inline stdfs::file_time_type mtime(const stdfs::path& path) {
    return stdfs::last_write_time(path);
}

// Reads the front matter of each text with python3's yaml.safe_load; absent when python3 or
// its yaml module is not installed. Each header comes back as a JSON object (null when a
// text has none or it is not a mapping).
inline std::optional<Json> python_headers(const std::vector<std::string>& texts) {
    static constexpr std::string_view SCRIPT = R"py(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)
texts = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for text in texts:
    lines = text.split("\n")
    header = None
    if lines and lines[0] == "---":
        try:
            end = lines.index("---", 1)
            header = yaml.safe_load("\n".join(lines[1:end]))
        except ValueError:
            header = None
    out.append(header if isinstance(header, dict) else None)
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"), default=str)
)py";
    const auto run = korvid::testing::run_python(SCRIPT, Json(texts).dump());
    if (!run.available)
        return std::nullopt;
    return Json::parse(run.output);
}

} // namespace korvid::briefing::testing
