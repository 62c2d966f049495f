// Installs the attestation guardrail into a repository exactly as korvid's set-up does (the
// hook scripts, the ignore entries, the agents found, the git hooks), for the demo and for
// trying the road of a commit by hand:
//   korvid_guardrails <repository root>

#include "korvid/services/guardrails.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvid_guardrails <repository root>\n";
        return 2;
    }
    try {
        (void)korvid::guardrails::install_guardrails(argv[1], true, true);
    } catch (const std::exception& e) {
        std::cerr << "korvid_guardrails: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
