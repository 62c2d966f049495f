#include "korvid/platform/warnings.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace korvid::warnings {

namespace {
std::mutex& guard() {
    static std::mutex m;
    return m;
}
std::set<std::string>& shown() {
    static std::set<std::string> s;
    return s;
}
} // namespace

void warn(std::string_view text) {
    std::lock_guard lock(guard());
    if (!shown().emplace(text).second)
        return;
    std::string line(text);
    line += '\n';
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

namespace detail {
void reset() {
    std::lock_guard lock(guard());
    shown().clear();
}
} // namespace detail

} // namespace korvid::warnings
