#include "korvid/support/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace korvid::log {

namespace {

// 0 until the environment has been read; a Level's value afterwards.
constexpr int UNREAD = 0;

std::atomic<int>& threshold_value() noexcept {
    static std::atomic<int> value{UNREAD};
    return value;
}

// Where records go; the mutex keeps concurrent records from interleaving.
struct Output {
    std::mutex mutex;
    Sink sink;
};

Output& output() {
    static Output instance;
    return instance;
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != lower[i])
            return false;
    }
    return true;
}

void write_stderr(std::string_view line) noexcept {
    while (!line.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to report a failure to report
        line.remove_prefix(std::size_t(n));
    }
}

} // namespace

namespace detail {

Level parse_level(const char* value) noexcept {
    if (!value)
        return Level::Warning;
    const std::string_view text(value);
    if (equals_ignoring_case(text, "debug"))
        return Level::Debug;
    if (equals_ignoring_case(text, "info"))
        return Level::Info;
    if (equals_ignoring_case(text, "error"))
        return Level::Error;
    return Level::Warning;
}

void reset_threshold() noexcept {
    threshold_value().store(UNREAD);
}

} // namespace detail

Level threshold() noexcept {
    auto& value = threshold_value();
    int current = value.load(std::memory_order_acquire);
    if (current == UNREAD) {
        // Read on first use rather than at start-up; a set_threshold that got in first wins.
        const int from_env = int(detail::parse_level(std::getenv("KORVID_LOG_LEVEL")));
        if (value.compare_exchange_strong(current, from_env))
            current = from_env;
    }
    return Level(current);
}

void set_threshold(Level level) noexcept {
    threshold_value().store(int(level));
}

void set_sink(Sink sink) {
    Output& out = output();
    const std::lock_guard lock(out.mutex);
    out.sink = std::move(sink);
}

bool Logger::enabled(Level level) const noexcept {
    return int(level) >= int(threshold());
}

void Logger::write(Level level, std::string_view message) const {
    if (!enabled(level))
        return;
    try {
        Output& out = output();
        const std::lock_guard lock(out.mutex);
        if (out.sink) {
            out.sink(level, name_, message);
            return;
        }
        // Warnings and errors are meant for the user: the message alone. Debug and info
        // records are diagnostics and say where they come from.
        std::string line;
        if (level >= Level::Warning)
            line.append(message);
        else
            line =
                fmt::format("{} {}: {}", level == Level::Debug ? "DEBUG" : "INFO", name_, message);
        line.push_back('\n');
        write_stderr(line);
    } catch (...) {
        // Logging never takes its caller down.
    }
}

const Logger& get(std::string_view name) {
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(name);
    if (it == reg.loggers.end())
        it = reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name)))
                 .first;
    return *it->second;
}

} // namespace korvid::log
