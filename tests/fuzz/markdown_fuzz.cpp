// libFuzzer entry for the terminal Markdown renderer: any bytes, any width, either layout.
// The first byte picks the width and the layout; the rest is the document.

#include "korvid/support/console/text.hpp"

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
