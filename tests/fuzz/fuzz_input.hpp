#pragma once
// What several fuzz targets do with their input: split it into lines, write it to a file or to
// a descriptor that reads it back.

#include "korvid/support/fd.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace korvid::fuzz {

// The lines a split at "\n" gives, each without one "\r" before its break; a last line without
// a break counts.
inline std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A file named `name` in a folder of its own under the temp folder ($TMPDIR, else /tmp), made
// once for the whole run: every input of the run is written to the same path. The folder goes
// when the run ends through exit(), as libFuzzer ends a run that found nothing; scripts/fuzz-run
// gives each run a TMPDIR it removes, for the runs that end otherwise.
inline const std::string& scratch_file(const char* name) {
    struct Scratch {
        std::filesystem::path dir;
        std::string file;
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };
    static const Scratch scratch = [name] {
        std::error_code ec;
        std::string dir =
            (std::filesystem::temp_directory_path(ec) / "korvid-fuzz-XXXXXX").string();
        if (ec || !::mkdtemp(dir.data()))
            std::abort();
        return Scratch{dir, dir + "/" + name};
    }();
    return scratch.file;
}

inline void write_input(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        std::abort(); // a short file would be fuzzed in place of the input
}

// A memory file holding the bytes, read from its start.
inline int memory_file(std::string_view bytes) {
    const int fd = ::memfd_create("korvid-fuzz", 0);
    if (fd < 0 || fd::write_all(fd, bytes) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    return fd;
}

} // namespace korvid::fuzz
