#include "fakeservice/fake_service.hpp"
#include "korvid/support/http.hpp"
#include "korvid/support/interrupt.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace korvid::interrupt {
namespace {

using namespace std::chrono_literals;

// The handler in force for SIGINT right now.
void (*current_handler())(int) {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Sends SIGINT to this process after a pause, from another thread, as a terminal would while
// the test's thread waits.
class LateSigint {
  public:
    explicit LateSigint(std::chrono::milliseconds after)
        : thread_([after] {
              std::this_thread::sleep_for(after);
              ::kill(::getpid(), SIGINT);
          }) {}
    ~LateSigint() { thread_.join(); }

  private:
    std::thread thread_;
};

TEST(Interrupt, CatcherRecordsSigintAndRestoresTheEarlierHandler) {
    auto* before = current_handler();
    EXPECT_FALSE(pending());
    EXPECT_EQ(watch_fd(), -1);
    {
        SigintCatcher catcher;
        EXPECT_NE(current_handler(), before);
        EXPECT_EQ(watch_fd(), catcher.fd());
        EXPECT_FALSE(catcher.fired());
        EXPECT_FALSE(readable(catcher.fd()));
        EXPECT_NO_THROW(catcher.check());

        ::raise(SIGINT); // would end the test program without the catcher
        EXPECT_TRUE(catcher.fired());
        EXPECT_TRUE(pending());
        EXPECT_TRUE(readable(catcher.fd()));
        EXPECT_TRUE(readable(catcher.fd())) << "the pipe is never drained";
        EXPECT_THROW(catcher.check(), Interrupted);
    }
    EXPECT_EQ(current_handler(), before);
    EXPECT_FALSE(pending());
    EXPECT_EQ(watch_fd(), -1);
}

TEST(Interrupt, InnerCatcherPassesTheSignalOutward) {
    SigintCatcher outer;
    {
        SigintCatcher inner;
        EXPECT_EQ(watch_fd(), inner.fd());
        ::raise(SIGINT);
        EXPECT_TRUE(inner.fired());
        EXPECT_FALSE(outer.fired()) << "only the innermost catcher receives it";
    }
    EXPECT_EQ(watch_fd(), outer.fd());
    EXPECT_TRUE(outer.fired());
    EXPECT_TRUE(readable(outer.fd()));

    SigintCatcher quiet_outer;
    { SigintCatcher quiet_inner; }
    EXPECT_FALSE(quiet_outer.fired());
}

TEST(Interrupt, SleepEndsOnSigint) {
    SigintCatcher catcher;
    EXPECT_NO_THROW(catcher.sleep(0.01));
    EXPECT_NO_THROW(catcher.sleep(-1));
    LateSigint late(100ms);
    EXPECT_THROW(catcher.sleep(30), Interrupted);
    // Once caught, every later wait ends at once.
    EXPECT_THROW(catcher.sleep(30), Interrupted);
    EXPECT_THROW(catcher.sleep(0), Interrupted);
}

// A pause of more seconds than the clock counts in nanoseconds (a service's polling interval
// is any number it sends) is a long wait, not one that ends at once.
TEST(Interrupt, ASleepPastTheClocksRangeStillWaitsForSigint) {
    SigintCatcher catcher;
    LateSigint late(100ms);
    EXPECT_THROW(catcher.sleep(9e18), Interrupted);
}

TEST(Interrupt, AbortsAnHttpRequestThatWaitsForItsAnswer) {
    testkit::FakeService service;
    service.route("GET", "/slow", {.delay = 20s});
    http::Request request{.url = service.base_url() + "/slow", .timeout_seconds = 30};
    SigintCatcher catcher;
    {
        LateSigint late(200ms);
        EXPECT_THROW((void)http::send(request), Interrupted);
    }
    EXPECT_EQ(service.request_count(), 1U);
    // An interrupt already caught stops the next request before it is sent.
    EXPECT_THROW((void)http::send(request), Interrupted);
    EXPECT_EQ(service.request_count(), 1U);
}

TEST(Interrupt, RequestsOutsideACatcherAreUntouched) {
    testkit::FakeService service;
    service.route("GET", "/ok", {.body = "fine"});
    {
        SigintCatcher catcher;
        ::raise(SIGINT);
    }
    auto response = http::send({.url = service.base_url() + "/ok", .timeout_seconds = 5});
    EXPECT_EQ(response.body, "fine");
}

} // namespace
} // namespace korvid::interrupt
