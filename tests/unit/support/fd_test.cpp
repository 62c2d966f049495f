/*
 * Checks UniqueFd's ownership rules and the read_all and write_all loops against real pipes, files
 * and directories. Both loops return 0 or an errno value, and read_all appends to the string it is
 * given.
 */
#include "korvid/support/fd.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace korvid::fd {
namespace {

bool is_open(int fd) {
    // F_GETFD changes nothing and fails on a number that is not open, so it serves as a probe.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceAndHandsOwnershipOn) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int raw = ends[0];
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        // Still open after two moves; the close comes from third's destructor at the end of the
        // block.
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd kept(ends[1]);
    const int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(released));
    UniqueFd again(released);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(is_open(released));
    EXPECT_EQ(again.close(), 0); // nothing held: nothing to report
    // A descriptor that was never open reports close(2)'s error.
    EXPECT_EQ(UniqueFd(released).close(), EBADF);
}

TEST(FdLoops, WriteAllAndReadAllMoveEveryByteThroughAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    // Far more than a pipe holds: the writer must go on after short writes.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    // Needs its own thread: once the pipe is full, a write blocks until the other end is read.
    std::thread feeding([&] {
        EXPECT_EQ(write_all(writer.get(), data), 0);
        // Closing the last write end is what gives read_all its end of file; without it the read
        // would wait forever.
        writer.reset();
    });
    std::string got = "head:";
    EXPECT_EQ(read_all(reader.get(), got), 0);
    feeding.join();
    EXPECT_EQ(got, "head:" + data);
}

TEST(FdLoops, ReadAllStopsAtItsCapAndReportsErrors) {
    testkit::TempDir dir;
    testkit::write_file(dir / "f", "0123456789");
    UniqueFd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    std::string got = "ab";
    EXPECT_EQ(read_all(file.get(), got, 6), 0);
    EXPECT_EQ(got, "ab0123"); // the cap counts what was there before
    // Goes on at file offset 4, where the capped read stopped: 6 less the 2 bytes already held.
    EXPECT_EQ(read_all(file.get(), got), 0);
    EXPECT_EQ(got, "ab0123456789");

    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string none;
    EXPECT_EQ(read_all(folder.get(), none), EISDIR);
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    EXPECT_EQ(write_all(-1, ""), 0);
}

} // namespace
} // namespace korvid::fd
