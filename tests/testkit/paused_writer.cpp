/*
 * Forks a child that fills the temporary file of an atomic write and then stops just before the
 * rename. The ready pipe carries the file's path to the parent, and the go pipe carries back the
 * one byte that permits the rename. finish sends that byte and reports the outcome, while kill
 * ends the child with SIGKILL, so that no clean-up of its own runs.
 */
#include "paused_writer.hpp"

#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::testkit {

namespace {

// The child: the real temporary file of an atomic write, its path sent back, then a wait for
// the word to rename.
[[noreturn]] void run_writer(const std::filesystem::path& target, const std::string& content,
                             int ready, int go) {
    // Stays 1 unless the rename is reached and returns, so an exception or a go pipe closed
    // without a byte reports failure.
    int status = 1;
    try {
        fs::detail::TempFile temp(target, 0644, false);
        temp.write(content, false);
        const std::string path = temp.path().string();
        (void)!::write(ready, path.data(), path.size());
        ::close(ready);
        char word = 0;
        if (::read(go, &word, 1) == 1) {
            temp.rename_over_target();
            status = 0;
        }
    } catch (...) {
    }
    ::_exit(status);
}

} // namespace

PausedWriter::PausedWriter(const std::filesystem::path& target, std::string content) {
    int ready[2];
    int go[2];
    // With O_CLOEXEC, programs started by exec do not inherit pipe ends, which would hold back end
    // of file.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (::pipe2(go, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    // The child closes its copy of the go pipe's write end, or its read would not see the parent
    // close it. run_writer does not return, so the child never runs on into the test.
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        run_writer(target, content, ready[1], go[0]);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    if (pid_ < 0) {
        ::close(ready[0]);
        throw std::runtime_error("fork");
    }
    std::string answer;
    (void)fd::read_all(ready[0], answer, 4096);
    temp_ = answer;
    ::close(ready[0]);
    // No path arrives when the child fails before sending it.
    if (temp_.empty()) {
        kill();
        throw std::runtime_error("the writer made no temporary file for " + target.string());
    }
}

PausedWriter::~PausedWriter() {
    kill();
}

bool PausedWriter::finish() {
    if (pid_ <= 0)
        return false;
    const char word = 1;
    const bool told = ::write(go_, &word, 1) == 1;
    ::close(go_);
    go_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // With pid_ and go_ both at -1, the destructor's kill does nothing and a second finish returns
    // false.
    pid_ = -1;
    return told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PausedWriter::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (go_ >= 0) {
        ::close(go_);
        go_ = -1;
    }
}

} // namespace korvid::testkit
