#include "korvid/support/fail_soft.hpp"

#include "korvid/support/interrupt.hpp"

#include <type_traits>

namespace korvid::fail_soft {

// Only std::exception is absorbed; an exit request or the interrupt must never be one, or it
// would be swallowed instead of ending the command with its status.
static_assert(!std::is_base_of_v<std::exception, Exit>);
static_assert(!std::is_base_of_v<std::exception, interrupt::Interrupted>);

namespace {

// The module moved below the utilities; its logger's name stays as users filter on it.
const log::Logger& logger() {
    return log::get("korvid_gatekit.utils.failsoft");
}

} // namespace

namespace detail {

void report(std::string_view what, const std::exception& error, bool audible) noexcept {
    try {
        const auto class_name = error_class_name(error);
        if (audible)
            logger().warning("{} did not complete ({}: {})", what, class_name, error.what());
        // C++ keeps no traceback; the error's class and message stand in for it on the
        // diagnosis record.
        logger().debug("{} failed\n{}: {}", what, class_name, error.what());
    } catch (...) {
        // Reporting must not turn an absorbed failure into a new one.
    }
}

void note(const log::Logger& logger, std::string_view message,
          const std::exception& error) noexcept {
    try {
        logger.debug("{} ({}: {})", message, error_class_name(error), error.what());
    } catch (...) {
        // Reporting must not turn an absorbed failure into a new one.
    }
}

} // namespace detail

} // namespace korvid::fail_soft
