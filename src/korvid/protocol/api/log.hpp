#pragma once
// The HTTP layer's logger.

#include "korvid/support/log.hpp"

namespace korvid::api {

[[nodiscard]] inline const log::Logger& logger() {
    return log::get("korvid_gatekit.protocol.wirecall");
}

} // namespace korvid::api
