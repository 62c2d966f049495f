/*
 * Checks level parsing, threshold lookup, the text that reaches stderr, redirection to a sink, the
 * logger registry and writing from several threads. Threshold and sink are shared by the whole
 * process, so the fixture resets them around each test. Tests that look at the written text swap
 * descriptor 2 for a temporary file, log, and then read the file back, which also ends the
 * capture.
 */
#include "korvid/support/log.hpp"

#include "korvid/support/fs/fs.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace klog = korvid::log;
using klog::Level;

// Every test starts from an unread threshold and stderr output, and leaves them so.
class Log : public testing::Test {
  protected:
    // Resetting before the test too keeps a level set in the caller's environment from changing
    // the outcome.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        klog::set_sink(nullptr);
        klog::detail::reset_threshold();
        ::unsetenv("KORVID_LOG_LEVEL");
    }
};

// Sends fd 2 to a file while in scope.
class CapturedStderr {
  public:
    // The real stderr is duplicated first, because dup2 then replaces descriptor 2 and nothing
    // else would lead back to it.
    CapturedStderr() : file_(dir_ / "stderr") {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    // Ends the capture before reading, so anything logged after this call goes to the real stderr.
    std::string text() {
        restore();
        return korvid::fs::read_file(file_).value_or("<unreadable>");
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Marks the descriptor as given back, so the destructor does nothing after text().
            saved_ = -1;
        }
    }
    // Must stay ahead of file_, whose path is built from it.
    korvid::testkit::TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
};

TEST_F(Log, LevelNamesAreReadWithoutRegardToCase) {
    // Whatever is not a level name gives Warning, and "debugx" shows that a matching prefix is not
    // enough.
    const std::vector<std::pair<const char*, Level>> cases = {
        {"debug", Level::Debug},     {"DEBUG", Level::Debug},     {"Info", Level::Info},
        {"warning", Level::Warning}, {"ERROR", Level::Error},     {nullptr, Level::Warning},
        {"", Level::Warning},        {"verbose", Level::Warning}, {"debugx", Level::Warning},
    };
    for (const auto& [text, level] : cases)
        EXPECT_EQ(klog::detail::parse_level(text), level) << (text ? text : "(unset)");
}

TEST_F(Log, ThresholdIsReadFromTheEnvironmentOnceOnFirstUse) {
    ::setenv("KORVID_LOG_LEVEL", "Debug", 1);
    EXPECT_EQ(klog::threshold(), Level::Debug);
    ::setenv("KORVID_LOG_LEVEL", "error", 1);
    // Still Debug, because the first call kept its answer and the changed variable is not read
    // again.
    EXPECT_EQ(klog::threshold(), Level::Debug);
    EXPECT_TRUE(klog::get("t").enabled(Level::Debug));

    klog::detail::reset_threshold();
    ::unsetenv("KORVID_LOG_LEVEL");
    EXPECT_EQ(klog::threshold(), Level::Warning);
    EXPECT_FALSE(klog::get("t").enabled(Level::Info));
    EXPECT_TRUE(klog::get("t").enabled(Level::Warning));

    // An explicit threshold wins over the environment.
    klog::detail::reset_threshold();
    ::setenv("KORVID_LOG_LEVEL", "debug", 1);
    // Set before anything has read the threshold, so a later first use must not replace Error with
    // the variable's "debug".
    klog::set_threshold(Level::Error);
    EXPECT_EQ(klog::threshold(), Level::Error);
}

TEST_F(Log, StderrShowsWarningsBareAndDiagnosticsWithTheirSource) {
    klog::set_threshold(Level::Debug);
    const klog::Logger logger("korvid.sync");
    CapturedStderr captured;
    logger.debug("step {} of {}", 1, 2);
    logger.info("ready");
    logger.warning("Could not reach the service ({})", 503);
    logger.error("failed");
    // Only Debug and Info lines carry the level and the logger name.
    EXPECT_EQ(captured.text(), "DEBUG korvid.sync: step 1 of 2\n"
                               "INFO korvid.sync: ready\n"
                               "Could not reach the service (503)\n"
                               "failed\n");
}

TEST_F(Log, NothingBelowTheThresholdIsWritten) {
    const klog::Logger logger("quiet");
    CapturedStderr captured;
    logger.debug("hidden");
    logger.info("hidden");
    // write() takes the level as an argument and has to apply the threshold as well; here that is
    // the default, Warning.
    logger.write(Level::Debug, "hidden");
    logger.warning("shown");
    EXPECT_EQ(captured.text(), "shown\n");
}

TEST_F(Log, SinkCapturesRecordsInsteadOfStderr) {
    klog::set_threshold(Level::Info);
    std::vector<std::tuple<Level, std::string, std::string>> records;
    klog::set_sink([&](Level level, std::string_view name, std::string_view message) {
        // Copied into strings because the records are compared after the logging calls have
        // returned.
        records.emplace_back(level, std::string(name), std::string(message));
    });
    CapturedStderr captured;
    klog::get("korvid.cache").debug("not enabled");
    klog::get("korvid.cache").info("refreshed {} files", 3);
    klog::get("korvid.ledger").error("broken");
    // The sink refers to the local records, so it is removed while they still exist.
    klog::set_sink(nullptr);
    klog::get("korvid.cache").warning("to stderr again");
    EXPECT_EQ(records, (std::vector<std::tuple<Level, std::string, std::string>>{
                           {Level::Info, "korvid.cache", "refreshed 3 files"},
                           {Level::Error, "korvid.ledger", "broken"}}));
    EXPECT_EQ(captured.text(), "to stderr again\n");
}

TEST_F(Log, RegistryHandsOutOneLoggerPerName) {
    const klog::Logger& a = klog::get("korvid.a");
    EXPECT_EQ(&a, &klog::get("korvid.a"));
    EXPECT_NE(&a, &klog::get("korvid.b"));
    EXPECT_EQ(a.name(), "korvid.a");
    std::vector<const klog::Logger*> seen(8);
    std::vector<std::thread> threads;
    // The name is new, so the threads compete to create its logger. Each writes only its own slot,
    // and the slots are read after the joins.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &klog::get("korvid.threads"); });
    for (auto& t : threads)
        t.join();
    for (const auto* p : seen)
        EXPECT_EQ(p, seen[0]);
}

// Records written from many threads arrive whole, one per line.
TEST_F(Log, ConcurrentRecordsDoNotInterleave) {
    klog::set_threshold(Level::Debug);
    CapturedStderr captured;
    std::vector<std::thread> threads;
    // Thread t repeats one letter 500 times, so worker3 writes only "d", and a line mixed from two
    // threads shows.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            const klog::Logger& logger = klog::get("worker" + std::to_string(t));
            for (int i = 0; i < 200; ++i)
                logger.debug("{}", std::string(500, char('a' + t)));
        });
    for (auto& t : threads)
        t.join();
    const std::string text = captured.text();
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
        const std::size_t eol = text.find('\n', at);
        ASSERT_NE(eol, std::string::npos);
        // In "DEBUG worker3: ddd" the first 12 characters are fixed and index 12 is the digit,
        // which must agree with the letter: 'd' - 'a' is 3.
        const std::string_view line(text.data() + at, eol - at);
        ASSERT_EQ(line.substr(0, 12), "DEBUG worker");
        const char c = line.back();
        ASSERT_EQ(line.substr(line.size() - 500), std::string(500, c)) << line;
        ASSERT_EQ(line[12], char('0' + (c - 'a')));
        at = eol + 1;
    }
    // 8 threads with 200 records each.
    EXPECT_EQ(lines, 1600u);
}

} // namespace
