#pragma once
// A TCP listener on 127.0.0.1 that answers nothing and records every byte sent to it: it
// stands where a proxy (or any other peer that must not be contacted) would be, so a test can
// tell whether anything reached it, and what.

#include <memory>
#include <string>

namespace korvid::testkit {

class ListenProbe {
  public:
    ListenProbe();
    ~ListenProbe();
    ListenProbe(const ListenProbe&) = delete;
    ListenProbe& operator=(const ListenProbe&) = delete;

    [[nodiscard]] int port() const noexcept;
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string url() const;
    // Connections accepted so far, and everything they sent (closed after the first pause).
    [[nodiscard]] int connections() const;
    [[nodiscard]] std::string received() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvid::testkit
