// libFuzzer entry for the terminal Markdown renderer: any bytes, any width, either layout.
// The first byte picks the width and the layout; the rest is the document. Not built by CMake;
// with clang, over a core library built with the same sanitizers:
//
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKORVID_BUILD_TESTS=OFF \
//       -DKORVID_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=-g -O1
//       -fsanitize=address,undefined,fuzzer-no-link"
//   cmake --build build-fuzz --target korvid_core
//   clang++ -std=c++20 -g -O1 -fsanitize=address,undefined,fuzzer -Isrc \
//       tests/fuzz/markdown_fuzz.cpp build-fuzz/libkorvid_core.a \
//       $(pkg-config --libs libcmark-gfm) -lfmt -o build-fuzz/markdown_fuzz
//   build-fuzz/markdown_fuzz -malloc_limit_mb=1024 corpus/

#include "korvid/support/console_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int width = 1 + (data[0] & 0x7F);
    const bool reflow = (data[0] & 0x80) != 0;
    const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)korvid::console::detail::render_markdown(doc, width, reflow);
    return 0;
}
