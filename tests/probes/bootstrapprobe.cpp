// Runs one bootstrap session in a process of its own, so that a test can interrupt it with a
// real SIGINT.
//   bootstrapprobe <api_url> <repo_root>   exit 0 completed, 1 not, 130 interrupted

#include "korvid/bootstrap/bootstrap_session.hpp"
#include "korvid/support/interrupt.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bootstrapprobe <api_url> <repo_root>\n";
        return 2;
    }
    try {
        return korvid::bootstrap_session::run_bootstrap(7, "probe-key", argv[1], argv[2]) ? 0 : 1;
    } catch (const korvid::interrupt::Interrupted&) {
        return 130;
    }
}
