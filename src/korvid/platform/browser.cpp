#include "korvid/platform/browser.hpp"

#include "korvid/support/process.hpp"
#include "korvid/support/time.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvid::browser {

bool open_browser(std::string_view uri, double grace_seconds) {
    const char* chosen = std::getenv("BROWSER");
    const std::string program = chosen && *chosen ? chosen : "xdg-open";
    auto started = process::spawn_detached({program, std::string(uri)});
    if (!started)
        return false;
    const int pid = *started;
    // An opener that cannot reach a browser says so by failing at once; one that is still
    // busy after the grace time is taken to have succeeded.
    const double until = time::monotonic() + grace_seconds;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Reaped elsewhere (nothing to learn), or still busy at the end of the grace time.
        if (done < 0 || time::monotonic() >= until)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace korvid::browser
