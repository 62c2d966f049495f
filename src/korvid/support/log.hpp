#pragma once
// Named loggers. Nothing is logged by default: debug records reach stderr only when
// KORVID_LOG_LEVEL=debug is set for diagnosis; warnings and above always reach stderr as
// their bare message text. Debug and info records read "<LEVEL> <logger>: <message>".
// Records from several threads never interleave.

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

    // Writes one record if its level is enabled; never throws.
    void write(Level level, std::string_view message) const;

  private:
    std::string name_;
};

// The threshold in force: read once, on first use, from KORVID_LOG_LEVEL (debug, info,
// warning or error, in any case; Warning by default and for other values).
[[nodiscard]] Level threshold() noexcept;
void set_threshold(Level level) noexcept;

// Tests capture records here instead of stderr; nullptr restores stderr. The sink is called
// under the logging lock, one record at a time, and must not log itself.
using Sink = std::function<void(Level, std::string_view logger, std::string_view message)>;
void set_sink(Sink sink);

// The process-wide logger of that name, made on first request; the reference stays valid.
// Each module asks for its own once, in its `logger()` ("korvid_gatekit.tools.readkit"),
// which the module's files share; the names stay as they are when modules are renamed,
// since diagnostics are filtered on them.
[[nodiscard]] const Logger& get(std::string_view name);

namespace detail {

// The threshold a KORVID_LOG_LEVEL value stands for (nullptr: unset).
[[nodiscard]] Level parse_level(const char* value) noexcept;
// Forgets the threshold, so that the next use reads the environment again.
void reset_threshold() noexcept;

} // namespace detail

} // namespace korvid::log
