#pragma once
// Named loggers. Nothing is logged by default: debug records reach stderr only when
// KORVID_LOG_LEVEL=debug is set for diagnosis; warnings and above always reach stderr as
// their bare message text.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace korvid::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] bool enabled(Level level) const noexcept;

    template <typename... Args> void debug(fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(Level::Debug))
            write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args> void info(fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(Level::Info))
            write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args> void warning(fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(Level::Warning))
            write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
    }
    template <typename... Args> void error(fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(Level::Error))
            write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
    }

    void write(Level level, std::string_view message) const;

  private:
    std::string name_;
};

// The threshold in force (read once from KORVID_LOG_LEVEL; Warning by default).
[[nodiscard]] Level threshold() noexcept;
void set_threshold(Level level) noexcept;

// Tests capture records here instead of stderr; nullptr restores stderr.
using Sink = std::function<void(Level, std::string_view logger, std::string_view message)>;
void set_sink(Sink sink);

} // namespace korvid::log
