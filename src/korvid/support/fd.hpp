#pragma once
// An owned file descriptor and the two loops every reader and writer of one needs: read to
// the end (or a cap) and write everything, each resuming after signals and short transfers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvid::fd {

// Closes its descriptor when it goes out of scope; movable, not copyable.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (errors ignored) and takes `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and returns close(2)'s errno (0 when it succeeded or nothing was held): the
    // first sign of a failed write can come this late.
    [[nodiscard]] int close() noexcept;

  private:
    int fd_ = -1;
};

// Appends what the descriptor holds from its current offset to its end, at most max_bytes in
// all in `out` (counting what `out` held before). 0, or the errno of the failed read.
[[nodiscard]] int read_all(int fd, std::string& out, std::size_t max_bytes = SIZE_MAX);

// Writes all of data. 0, or the errno of the failed write (EIO when the descriptor takes no
// more bytes).
[[nodiscard]] int write_all(int fd, std::string_view data) noexcept;

} // namespace korvid::fd
