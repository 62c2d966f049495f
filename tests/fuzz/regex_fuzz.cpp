// libFuzzer entry for patterns from outside: the first byte picks the flags, the rest up to the
// first line break is the pattern and what follows is the subject. Every kind of match runs on
// it; run with -timeout, an input whose matches do not all end within the limits fails.

#include "korvid/support/regex.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvid::regex::Regex;
    if (size == 0)
        return 0;
    const unsigned flags = data[0] & 0x1F; // IgnoreCase, Multiline, DotAll, Extended, Interpreted
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t eol = rest.find('\n');
    const std::string_view pattern = rest.substr(0, eol);
    const std::string_view subject =
        eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const auto re = Regex::try_compile(pattern, flags);
    if (!re)
        return 0;
    (void)re->search(subject);
    (void)re->match(subject);
    (void)re->fullmatch(subject);
    (void)re->find_all(subject);
    (void)re->sub(R"(<\g<0>>)", subject);
    return 0;
}
