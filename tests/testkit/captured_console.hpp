#pragma once
// The shared console of the output helpers, captured as plain text for one scope.

#include "korvid/display/output.hpp"

#include <string>
#include <utility>

namespace korvid::testkit {

class CapturedConsole {
  public:
    CapturedConsole() : previous_(output::exchange_console(console::Console(text_, {false}))) {}
    ~CapturedConsole() { (void)output::exchange_console(std::move(previous_)); }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;
    [[nodiscard]] const std::string& text() const { return text_; }

  private:
    std::string text_;
    console::Console previous_;
};

} // namespace korvid::testkit
