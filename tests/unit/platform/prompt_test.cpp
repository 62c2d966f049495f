/*
 * Drives the confirm, text and choice prompts through a descriptor for input and a console that
 * collects what is shown. Pipes cover the parsing of answers, defaults, repeated questions and the
 * end of input. A pseudo-terminal covers hidden input, where a second thread types or sends SIGINT
 * while the test thread is blocked in the prompt. Both threads are kept in step by watching the
 * terminal's echo flag.
 */
#include "korvid/platform/prompt.hpp"

#include "korvid/support/interrupt.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace korvid::prompt {
namespace {

using detail::Io;

// Standard input as a pipe holding `input` (closed after it: the end of input follows).
class PipedInput {
  public:
    // The input is written before anyone reads, so it must fit in the pipe's buffer or the write
    // would block for good. With close_after false the writing end stays open, and the reader sees
    // no end of input after the last byte.
    explicit PipedInput(std::string_view input, bool close_after = true) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_ = fds[0];
        write_ = fds[1];
        EXPECT_EQ(::write(write_, input.data(), input.size()), ssize_t(input.size()));
        if (close_after)
            close_writer();
    }
    ~PipedInput() {
        ::close(read_);
        close_writer();
    }
    // A copy would close the same descriptors a second time.
    PipedInput(const PipedInput&) = delete;
    PipedInput& operator=(const PipedInput&) = delete;
    [[nodiscard]] int fd() const { return read_; }
    // Can be called repeatedly: the descriptor is set to -1 after closing, so the constructor,
    // rest() and the destructor may each call it.
    void close_writer() {
        if (write_ >= 0)
            ::close(write_);
        write_ = -1;
    }
    // What is still unread.
    std::string rest() {
        // Without this, the loop below would wait forever for more input once the pipe is empty.
        close_writer();
        std::string out;
        char buf[256];
        ssize_t got;
        while ((got = ::read(read_, buf, sizeof buf)) > 0)
            out.append(buf, std::size_t(got));
        return out;
    }

  private:
    int read_ = -1;
    int write_ = -1;
};

struct Answered {
    std::optional<std::string> value;
    std::string shown;
};

TEST(Prompt, ConfirmTakesYesNoOrTheDefaultAndAsksAgainOtherwise) {
    struct Case {
        const char* input;
        bool default_answer;
        // Empty when the input ended before a usable answer, which is kept apart from a plain no.
        std::optional<bool> expected;
        int asked; // how often the question was shown
    };
    // The default is taken for an empty line, not for the end of input: "\n" gives it, "" gives no
    // answer. For "maybe\nno\n" the first line is neither yes nor no, so the question is shown
    // again and the second line gives false, asked twice. A last "y" without a line end still
    // counts.
    const std::vector<Case> cases = {
        {"\n", true, true, 1},
        {"\n", false, false, 1},
        {"YES\n", false, true, 1},
        {" n \n", true, false, 1},
        {"maybe\nno\n", true, false, 2},
        {"", true, std::nullopt, 1},
        {"maybe\n", true, std::nullopt, 2},
        {"y", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        PipedInput in(c.input);
        std::string shown;
        console::Console out(shown);
        EXPECT_EQ(detail::confirm(Io{in.fd(), out}, "Continue?", c.default_answer), c.expected);
        const std::string question =
            std::string("Continue? [y/n] (") + (c.default_answer ? "y" : "n") + "): ";
        int asked = 0;
        for (std::size_t at = shown.find(question); at != std::string::npos;
             at = shown.find(question, at + 1))
            ++asked;
        EXPECT_EQ(asked, c.asked) << shown;
        // The hint must appear exactly when the question had to be repeated.
        EXPECT_EQ(shown.find("Please enter Y or N") != std::string::npos, c.asked > 1);
    }
}

TEST(Prompt, TextTakesTheLineOrTheDefault) {
    struct Case {
        const char* input;
        const char* default_answer;
        std::optional<std::string> expected;
        const char* shown;
    };
    // Spaces around a text answer are kept, unlike for confirm. "\r\n" counts as an empty line and
    // gives the default, "main"; with no default an empty line is an empty answer, while the end
    // of input is none.
    const std::vector<Case> cases = {
        {"kv-abc\n", "", "kv-abc", "Key: "},         {"\n", "", "", "Key: "},
        {"\r\n", "main", "main", "Key (main): "},    {"  spaced  \n", "", "  spaced  ", "Key: "},
        {"no line end", "", "no line end", "Key: "}, {"", "main", std::nullopt, "Key (main): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        PipedInput in(c.input);
        std::string shown;
        console::Console out(shown);
        EXPECT_EQ(detail::ask(Io{in.fd(), out}, "Key", {.default_answer = c.default_answer}),
                  c.expected);
        EXPECT_TRUE(shown.starts_with(c.shown)) << shown;
    }
}

TEST(Prompt, ChoiceIsAskedAgainUntilOneOfTheChoices) {
    // "9" is not a choice, the empty line has no default to fall back on, and " 2 " matches once
    // trimmed, hence three questions.
    PipedInput in("9\n\n 2 \n");
    std::string shown;
    console::Console out(shown);
    EXPECT_EQ(detail::choose(Io{in.fd(), out}, "Which project? (id)", {"1", "2"}, std::nullopt),
              "2");
    EXPECT_EQ(testkit::lines_of(shown).size(), 3u) << shown; // asked three times
    EXPECT_EQ(shown.find("1, 2"), std::string::npos);        // the choices are not listed

    PipedInput defaulted("\n");
    EXPECT_EQ(detail::choose(Io{defaulted.fd(), out}, "Pick", {"a", "b"}, "b"), "b");
    // A wrong choice followed by the end of input gives no answer instead of asking forever.
    PipedInput ended("x\n");
    EXPECT_EQ(detail::choose(Io{ended.fd(), out}, "Pick", {"a", "b"}, std::nullopt), std::nullopt);
}

// A piped answer is one line: what follows it stays for whoever reads next.
TEST(Prompt, ReadsNoFurtherThanTheAnswersLine) {
    PipedInput in("y\nnext line\n", false);
    std::string shown;
    console::Console out(shown);
    EXPECT_EQ(detail::confirm(Io{in.fd(), out}, "Go?", false), true);
    // Had confirm read ahead into a buffer of its own, these bytes would be gone from the pipe.
    EXPECT_EQ(in.rest(), "next line\n");
}

// A real terminal: the hidden answer is not echoed, and the terminal's settings come back
// after an answer and after Ctrl+C, which ends the command with 130.
class TerminalPrompt : public ::testing::Test {
  protected:
    void SetUp() override {
        // The prompt reads from the slave side as its terminal; the test uses the master side as
        // keyboard and screen.
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcgetattr(slave_, &original_), 0);
        // Echo must be on to begin with, or waiting for it to go off would end at once and finding
        // it on afterwards would prove nothing.
        ASSERT_TRUE(original_.c_lflag & ECHO);
    }
    void TearDown() override {
        ::close(master_);
        ::close(slave_);
    }
    [[nodiscard]] bool echo_on() const {
        termios now{};
        return ::tcgetattr(slave_, &now) == 0 && (now.c_lflag & ECHO);
    }
    // Waits (up to ten seconds) until the prompt has turned echo off.
    void wait_for_echo_off() const {
        for (int i = 0; i < 1000 && echo_on(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    [[nodiscard]] std::string echoed() const {
        std::string out;
        // The slave side is still open, so a blocking read would hang once the output is drained;
        // non-blocking, it fails and ends the loop.
        const int flags = ::fcntl(master_, F_GETFL);
        ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        char buf[256];
        ssize_t got;
        while ((got = ::read(master_, buf, sizeof buf)) > 0)
            out.append(buf, std::size_t(got));
        return out;
    }

    int master_ = -1;
    int slave_ = -1;
    termios original_{};
};

TEST_F(TerminalPrompt, HiddenAnswerIsNotEchoed) {
    // Typing needs its own thread because ask blocks this one. It waits for echo to go off, since
    // the terminal echoes input as it arrives and an earlier answer would show up on the master
    // side.
    std::thread typist([&] {
        wait_for_echo_off();
        const std::string typed = "kv-secret-42\n";
        (void)!::write(master_, typed.data(), typed.size());
    });
    std::string shown;
    console::Console out(shown);
    const auto answer =
        detail::ask(Io{slave_, out}, "Key", {.default_answer = "", .hide_input = true});
    typist.join();
    EXPECT_EQ(answer, "kv-secret-42");
    EXPECT_EQ(echoed().find("kv-secret"), std::string::npos);
    EXPECT_TRUE(echo_on());
    // The console holds just what ask wrote, so the line break after the question is its own; the
    // typed Enter is not part of this text.
    EXPECT_EQ(shown, "Key: \n");
}

TEST_F(TerminalPrompt, CtrlCRestoresTheTerminalAndInterrupts) {
    // Taken here, outside the lambda, where pthread_self would name the interrupting thread.
    const pthread_t reader = ::pthread_self();
    // The signal is aimed at the thread blocked in the prompt, not at the process as a whole. It
    // is held back until echo is off, because under the default disposition SIGINT would end the
    // test process.
    std::thread interrupter([&] {
        wait_for_echo_off();
        ::pthread_kill(reader, SIGINT);
    });
    std::string shown;
    console::Console out(shown);
    bool interrupted = false;
    try {
        (void)detail::ask(Io{slave_, out}, "Key", {.default_answer = "", .hide_input = true});
    } catch (const interrupt::Interrupted&) {
        interrupted = true; // the host ends the command with 130
    }
    interrupter.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(echo_on());
    struct sigaction now {};
    // With a null new action, sigaction only reports the current one.
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL); // the process's own disposition is back
}

} // namespace
} // namespace korvid::prompt
