// libFuzzer entry for Codex's config.toml: any bytes as the file korvid adds its tool-server
// entry to and takes it out of. A file that cannot be read, or not edited safely, is refused
// with RegistrationError; anything else that escapes, and any undefined behaviour in the TOML
// parser, is a fault.

#include "korvid/platform/mcp_registration/mcp_registration.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace korvid::mcp_registration;

template <typename Edit> std::optional<std::string> refused_or(Edit edit, std::string_view text) {
    try {
        return edit(text, "config.toml");
    } catch (const RegistrationError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The edited text is read back by the next edit, as when korvid installs then removes.
    if (const auto added = refused_or(detail::toml_with_entry, text))
        (void)refused_or(detail::toml_without_entry, *added);
    (void)refused_or(detail::toml_without_entry, text);
    return 0;
}
