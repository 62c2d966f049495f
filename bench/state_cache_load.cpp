// The baseline of bench/state_context.sh: a program that does nothing but read the three cache
// files of the architecture state and parse each with support/yaml.
//
//   state_cache_load CACHE_DIR

#include "korvid/support/fs/fs.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: state_cache_load CACHE_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::size_t keys = 0;
    for (const char* name : {"korvidmap.yaml", "korvidrules.yaml", "korvidstate.yaml"}) {
        const auto text = korvid::fs::read_file(dir / name);
        if (!text)
            return 1;
        keys += korvid::yaml::load(*text).size();
    }
    std::printf("%zu\n", keys);
    return 0;
}
