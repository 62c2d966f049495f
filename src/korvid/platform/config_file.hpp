#pragma once
// One YAML mapping in one file: the form of the global and the repository configuration.
// Reading never fails (a file that is missing, unreadable or not a mapping reads as the empty
// mapping); writing replaces the file atomically and never destroys a file it could not read.

#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"

#include <filesystem>

namespace korvid::config_file {

struct Loaded {
    json::Json mapping = json::Json::object();
    bool present = false; // something exists at the path
    bool valid = false;   // it was read and holds a YAML mapping (an empty file counts)
};

[[nodiscard]] Loaded read_mapping(const std::filesystem::path& file);

// Writes the mapping block-style through a temporary file and a rename. When the file on
// disk holds something that is not a readable mapping, its bytes are first kept beside it as
// `<name>.invalid` (same mode), so a hand edit that broke the syntax is not lost; a file that
// cannot even be read is not replaced. Throws std::filesystem::filesystem_error, carrying the
// system's reason, when the file cannot be read for that copy or cannot be written.
// Where write_mapping keeps the bytes of a file it could not read as a mapping.
[[nodiscard]] std::filesystem::path invalid_copy_path(const std::filesystem::path& file);

void write_mapping(const std::filesystem::path& file, const json::Json& mapping,
                   const fs::WriteOptions& options);

} // namespace korvid::config_file
