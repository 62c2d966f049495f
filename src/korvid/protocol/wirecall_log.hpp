#pragma once
// The HTTP layer's logger.

#include "korvid/support/log.hpp"

namespace korvid::wirecall {

// Built on first use, not at program start.
[[nodiscard]] inline const log::Logger& logger() {
    static const log::Logger instance("korvid.protocol.wirecall");
    return instance;
}

} // namespace korvid::wirecall
