#pragma once
// A fake hosted service and the helpers the HTTP layer's tests share.

#include "fakeservice/fake_service.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/support/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace korvid::api::testing {

using korvid::testkit::CannedResponse;
using korvid::testkit::FakeService;
using korvid::testkit::Pairs;
using korvid::testkit::RecordedRequest;

inline const std::string KEY = "test-key-123";

// Captures every log record for the life of the object.
class LogCapture {
  public:
    struct Record {
        log::Level level;
        std::string logger;
        std::string message;
    };
    LogCapture() {
        log::set_threshold(log::Level::Debug);
        log::set_sink([this](log::Level level, std::string_view logger, std::string_view message) {
            std::lock_guard lock(mutex_);
            records_.push_back({level, std::string(logger), std::string(message)});
        });
    }
    ~LogCapture() {
        log::set_sink(nullptr);
        log::set_threshold(log::Level::Warning);
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Records of that level from the HTTP layer's own logger whose message starts so.
    int count(log::Level level, std::string_view prefix) const {
        int n = 0;
        for (const auto& r : records())
            n += r.level == level && r.logger == "korvid_gatekit.protocol.wirecall" &&
                 r.message.rfind(prefix, 0) == 0;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Clears the supplemental-header provider when a test ends, whatever it registered.
struct ProviderReset {
    ~ProviderReset() { set_supplemental_headers(nullptr); }
};

class ApiTest : public ::testing::Test {
  protected:
    FakeService service;
    ProviderReset provider_reset;
    std::string url() const { return service.base_url(); }
    std::string at(std::string_view path) const { return service.base_url() + std::string(path); }
    std::string closed_url() const {
        return "http://127.0.0.1:" + std::to_string(FakeService::closed_port());
    }
};

} // namespace korvid::api::testing
