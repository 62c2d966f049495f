#pragma once
// Captures every log record of the process (debug included) for the life of the object, so a
// test can check the fixed messages a step logs. Records from worker threads are kept too.

#include "korvid/support/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::testkit {

class LogCapture {
  public:
    LogCapture() {
        log::set_threshold(log::Level::Debug);
        log::set_sink([this](log::Level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message);
        });
    }
    ~LogCapture() {
        log::set_sink(nullptr);
        log::set_threshold(log::Level::Warning);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // How many records start with `prefix` (the fixed message; any detail follows it).
    [[nodiscard]] int count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        return int(std::count_if(messages_.begin(), messages_.end(), [&](const std::string& m) {
            return std::string_view(m).starts_with(prefix);
        }));
    }
    [[nodiscard]] std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

} // namespace korvid::testkit
