/*
 * Pins down how fail_soft, fail_open and fell_back turn a thrown exception into log records, and
 * which exceptions they let out again. The fixture points the log at a sink that appends to
 * records_, so a test runs a block and then checks the level, logger and text of what arrived, in
 * order. Loops over cases clear records_ before each round, or earlier records would be counted
 * again. The default-logging test uses no fixture: it runs with no sink and reads the captured
 * output streams.
 */
#include "korvid/support/fail_soft.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

using korvid::fail_soft::fail_open;
using korvid::fail_soft::fail_soft;
using korvid::fail_soft::fell_back;
namespace klog = korvid::log;

namespace {

struct Record {
    klog::Level level;
    std::string logger;
    std::string message;
};

// Captures every record (debug included) for the duration of a test.
class Failsoft : public ::testing::Test {
  protected:
    // Keeps the old threshold before lowering it, so that TearDown can put it back for the tests
    // that follow in the same process.
    void SetUp() override {
        saved_threshold_ = klog::threshold();
        klog::set_threshold(klog::Level::Debug);
        klog::set_sink(
            [this](klog::Level level, std::string_view logger, std::string_view message) {
                // The views are copied into strings because the text behind them need not outlive
                // the call.
                records_.push_back({level, std::string(logger), std::string(message)});
            });
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture, so it has to go before the object does; a
        // later record would otherwise be pushed into a destroyed vector.
        klog::set_sink(nullptr);
        klog::set_threshold(saved_threshold_);
    }

    std::vector<Record> records_;
    klog::Level saved_threshold_ = klog::Level::Warning;
};

} // namespace

TEST_F(Failsoft, CompletedBlockWritesNoRecord) {
    bool ran = false;
    fail_soft("hook rows for .claude/settings.json", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(records_.empty());
}

TEST_F(Failsoft, AbsorbedErrorWritesTheSummaryThenTheDebugRecord) {
    // Each row pairs a thrower with the whole summary line. The class shown is the log's own name
    // for it: std::system_error appears as OSError, and its text is what() in full, "open: " plus
    // the system's wording, which is looked up because it differs between platforms.
    const struct {
        std::function<void()> raise;
        std::string summary;
    } cases[] = {
        {[] { throw korvid::ValueError("bad slug"); },
         "attestation upload from the commit hook did not complete (ValueError: bad slug)"},
        {[] { throw std::system_error(EACCES, std::generic_category(), "open"); },
         "attestation upload from the commit hook did not complete (OSError: open: " +
             std::generic_category().message(EACCES) + ")"},
        // An empty message leaves the colon and the blank with nothing after them.
        {[] { throw korvid::Error(""); },
         "attestation upload from the commit hook did not complete (Error: )"},
    };
    for (const auto& c : cases) {
        records_.clear();
        EXPECT_NO_THROW(fail_soft("attestation upload from the commit hook", c.raise));
        ASSERT_EQ(records_.size(), 2u) << c.summary;
        EXPECT_EQ(records_[0].level, klog::Level::Warning);
        EXPECT_EQ(records_[0].message, c.summary);
        EXPECT_EQ(records_[0].logger, "korvid_gatekit.utils.failsoft");
        EXPECT_EQ(records_[1].level, klog::Level::Debug);
        // rfind with position 0 can match only at the start, so this checks a prefix and leaves
        // the rest of the debug text free.
        EXPECT_EQ(records_[1].message.rfind("attestation upload from the commit hook failed", 0),
                  0u)
            << records_[1].message;
    }
}

TEST_F(Failsoft, SilentSpanLeavesOnlyTheDebugRecord) {
    fail_soft("agent detection", [] { throw std::runtime_error("no such agent"); },
              {.audible = false});
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].level, klog::Level::Debug);
    EXPECT_NE(records_[0].message.find("agent detection failed"), std::string::npos);
}

TEST_F(Failsoft, FirstFailureAbandonsTheRestOfTheBlock) {
    std::vector<std::string> ran;
    const auto step = [&ran](const std::string& name, bool fails) {
        // Noted before the throw, so a step that fails still shows as started.
        ran.push_back(name);
        if (fails)
            throw std::runtime_error(name + " step");
    };
    const auto two_steps = [&](bool first_fails) {
        // first_fails is copied because the parameter is gone once two_steps returns; step may be
        // a reference, as it lives until the test ends.
        return [&step, first_fails] {
            step("first", first_fails);
            step("second", false);
        };
    };
    fail_soft("skills distribution", two_steps(false));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(records_.empty());

    ran.clear();
    fail_soft("skills distribution", two_steps(true));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    ASSERT_FALSE(records_.empty());
    EXPECT_EQ(records_[0].message,
              "skills distribution did not complete (RuntimeError: first step)");
}

TEST_F(Failsoft, ExitRequestsAndForeignUnwindingPassThroughUnlogged) {
    using korvid::Exit;
    bool after = false;
    try {
        fail_soft("setup", [] { throw Exit{3}; });
        after = true;
    } catch (const Exit& exit_request) {
        EXPECT_EQ(exit_request.code, 3);
    }
    // Also covers an absorbed Exit: the handler above would then not run, and after would be true.
    EXPECT_FALSE(after);
    EXPECT_THROW(fail_soft("setup", [] { throw 7; }), int);
    EXPECT_TRUE(records_.empty());
}

TEST_F(Failsoft, NestedSpanReportsItsOwnFailureAndTheOuterBlockGoesOn) {
    bool outer_continued = false;
    fail_soft("outer step", [&] {
        fail_soft("inner step", [] { throw std::runtime_error("inner"); });
        outer_continued = true;
    });
    // The inner call returns normally after its failure, so the outer block sees no exception and
    // has nothing to report.
    EXPECT_TRUE(outer_continued);
    ASSERT_FALSE(records_.empty());
    EXPECT_EQ(records_[0].message, "inner step did not complete (RuntimeError: inner)");
    for (const auto& record : records_)
        EXPECT_EQ(record.message.find("outer step"), std::string::npos);
}

TEST(FailsoftDefaultLogging, SummaryGoesToStandardErrorOnly) {
    klog::set_sink(nullptr);
    const auto saved = klog::threshold();
    // At Warning the Debug records of both calls are dropped. What is left is the summary of the
    // first call, as the second is not audible, hence the single line expected below.
    klog::set_threshold(klog::Level::Warning);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fail_soft("cache refresh", [] { throw korvid::ValueError("broken"); });
    fail_soft("probe", [] { throw korvid::ValueError("quiet"); }, {.audible = false});
    // Fetching the text also ends the capture, so messages from the checks below reach the real
    // streams.
    const auto out = testing::internal::GetCapturedStdout();
    const auto err = testing::internal::GetCapturedStderr();
    klog::set_threshold(saved);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "cache refresh did not complete (ValueError: broken)\n");
}

// A reader that answers a fallback: its line carries the message, the class and the text, on
// the reader's own logger.
TEST_F(Failsoft, FallbackLeavesOneDebugLineWithClassAndText) {
    const klog::Logger& reader = klog::get("korvid_gatekit.tests.reader");
    const struct {
        std::function<int()> work;
        std::string line; // empty: the work succeeded and nothing is logged
        int answer;
    } cases[] = {
        {[] { return 5; }, "", 5},
        {[]() -> int { throw korvid::YamlError("bad indent"); },
         "rules.yaml unread (YAMLError: bad indent)", -1},
        {[]() -> int { throw std::out_of_range("key"); }, "rules.yaml unread (KeyError: key)", -1},
    };
    // The same line whichever way the fallback is written: around the work, or inside a catch
    // of anything or of a base class (which still names the class that was thrown).
    using Work = std::function<int()>;
    const struct {
        const char* name;
        std::function<int(const Work&)> answer;
    } forms[] = {
        {"around the work",
         [&](const Work& work) { return fail_open(reader, "rules.yaml unread", -1, work); }},
        {"catch (...)",
         [&](const Work& work) {
             try {
                 return work();
             } catch (...) {
                 // No exception is passed in, so the call has to sit inside the handler, where the
                 // one being handled can still be looked up.
                 fell_back(reader, "{} unread", "rules.yaml");
             }
             return -1;
         }},
        {"typed catch",
         [&](const Work& work) {
             try {
                 return work();
             } catch (const std::exception&) {
                 fell_back(reader, "{} unread", "rules.yaml");
             }
             return -1;
         }},
    };
    for (const auto& c : cases)
        for (const auto& form : forms) {
            records_.clear();
            EXPECT_EQ(form.answer(c.work), c.answer) << form.name;
            if (c.line.empty()) {
                EXPECT_TRUE(records_.empty()) << form.name;
                continue;
            }
            ASSERT_EQ(records_.size(), 1u) << c.line << ", " << form.name;
            EXPECT_EQ(records_[0].level, klog::Level::Debug);
            EXPECT_EQ(records_[0].logger, "korvid_gatekit.tests.reader");
            EXPECT_EQ(records_[0].message, c.line) << form.name;
        }
}

// Exit, the interrupt and anything else outside std::exception leave a fallback as they
// came, unlogged.
TEST_F(Failsoft, FallbackNeverAbsorbsExitOrTheInterrupt) {
    const klog::Logger& reader = klog::get("korvid_gatekit.tests.reader");
    const auto fallback = [&](auto raise) {
        return fail_open(reader, "probe", 0, [&]() -> int {
            // Throws in the calls below, so the 1 is never returned; an absorbed exception would
            // show as the fallback 0 and fail EXPECT_THROW.
            raise();
            return 1;
        });
    };
    EXPECT_THROW(fallback([] { throw korvid::Exit{4}; }), korvid::Exit);
    EXPECT_THROW(fallback([] { throw korvid::interrupt::Interrupted{}; }),
                 korvid::interrupt::Interrupted);
    EXPECT_THROW(fallback([] { throw 7; }), int);
    EXPECT_THROW(
        {
            try {
                throw korvid::Exit{4};
            } catch (...) {
                // catch (...) has already caught the Exit, so it reaches EXPECT_THROW only if
                // fell_back throws it on instead of logging it and returning.
                fell_back(reader, "probe");
            }
        },
        korvid::Exit);
    EXPECT_TRUE(records_.empty());
}
