#pragma once
// The person's interrupt (Ctrl+C) as an outcome that a long wait can end on, instead of a
// signal that kills the process in the middle of a network exchange.
//
// While a SigintCatcher lives, SIGINT no longer ends the process: it is recorded, and a byte
// is written to the catcher's self-pipe so that a wait (poll, a socket loop, a sleep, an HTTP
// request) notices it at once. The wait then ends by throwing Interrupted, which the host
// turns into exit status 130. When the catcher ends, the disposition that was in force before
// it is put back.
//
// Catchers nest: the innermost one receives the signal, and one that caught it passes it on
// to the catcher around it when it ends, so an outer wait ends too.

namespace korvid::interrupt {

namespace detail {
struct CatcherState;
} // namespace detail

// The outcome of an interrupted wait. Deliberately outside the std::exception family (like
// korvid::Exit), so that no handler of ordinary errors and no fail-open span swallows it.
struct Interrupted {};

class SigintCatcher {
  public:
    // Installs the handler and the self-pipe. Throws std::system_error when neither can be
    // had (no descriptors left).
    SigintCatcher();
    ~SigintCatcher();
    SigintCatcher(const SigintCatcher&) = delete;
    SigintCatcher& operator=(const SigintCatcher&) = delete;

    // SIGINT arrived while this catcher lived.
    [[nodiscard]] bool fired() const noexcept;
    // Readable once SIGINT arrived; it stays readable (nothing drains it).
    [[nodiscard]] int fd() const noexcept;
    // Throws Interrupted when SIGINT arrived.
    void check() const;
    // Waits `seconds` (nothing for 0 or less), ending at once when SIGINT arrives; throws
    // Interrupted when it did, before or during the wait.
    void sleep(double seconds) const;

  private:
    detail::CatcherState* state_;
};

// Whether the innermost live catcher has caught SIGINT; false while none lives.
[[nodiscard]] bool pending() noexcept;

// The self-pipe of the innermost live catcher (readable once SIGINT arrived), or -1 while
// none lives. Waits that can last watch it beside their own descriptors.
[[nodiscard]] int watch_fd() noexcept;

} // namespace korvid::interrupt
