/*
 * Collects a hook event from a descriptor or a stream and parses it once the input has ended. The
 * overloads share payload_from_bytes, which applies the size bound and the object check, and the
 * one without arguments hands standard input to the descriptor overload. Only the descriptor
 * overload has a deadline; the stream one waits as long as its stream does.
 */
#include "korvid/platform/hook_payload.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

#include <cerrno>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace korvid::hook_payload {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.hookpayload");
}

json::Json empty() {
    return json::Json::object();
}

} // namespace

namespace detail {

json::Json payload_from_bytes(std::string_view bytes) noexcept {
    try {
        // An input of exactly MAX_HOOK_PAYLOAD_BYTES is still parsed; one byte more gives the
        // empty mapping.
        if (bytes.size() > MAX_HOOK_PAYLOAD_BYTES) {
            logger().debug("Hook payload over the size bound; ignored");
            return empty();
        }
        auto value = json::parse(bytes);
        if (!value || !value->is_object())
            return empty();
        return std::move(*value);
    } catch (...) {
        fail_soft::fell_back(logger(), "payload_from_bytes fell back");
        return empty();
    }
}

} // namespace detail

json::Json read_hook_payload(int fd, std::chrono::milliseconds timeout) noexcept {
    if (fd < 0)
        return empty();
    try {
        using clock = std::chrono::steady_clock;
        // The deadline is fixed once, so a writer that sends a few bytes at a time cannot extend
        // the wait.
        const auto deadline = clock::now() + timeout;
        std::string bytes;
        char buffer[65536];
        while (bytes.size() <= MAX_HOOK_PAYLOAD_BYTES) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // The cast drops fractions, so less than a millisecond left ends the wait too. It also
            // keeps a negative timeout from poll, which would wait without limit.
            if (left.count() <= 0) {
                logger().debug("Hook payload not complete in time; ignored");
                return empty();
            }
            pollfd wanted{fd, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return empty();
            if (ready == 0)
                continue; // the deadline check above ends the wait
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0)
                return empty();
            // Only end of file leads to parsing: a whole object on a pipe still open waits for the
            // close or the deadline.
            if (got == 0)
                return detail::payload_from_bytes(bytes);
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return empty();
    } catch (...) {
        fail_soft::fell_back(logger(), "read_hook_payload fell back");
        return empty();
    }
}

json::Json read_hook_payload(std::istream& in) noexcept {
    try {
        std::string bytes;
        char buffer[65536];
        while (bytes.size() <= MAX_HOOK_PAYLOAD_BYTES && in) {
            in.read(buffer, sizeof buffer);
            // A short last read sets the stream's fail state but still delivers bytes, so gcount
            // is appended before the loop tests the stream again.
            bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
        return detail::payload_from_bytes(bytes);
    } catch (...) {
        fail_soft::fell_back(logger(), "read_hook_payload fell back");
        return empty();
    }
}

json::Json read_hook_payload() noexcept {
    if (::isatty(STDIN_FILENO))
        return empty();
    return read_hook_payload(STDIN_FILENO);
}

} // namespace korvid::hook_payload
