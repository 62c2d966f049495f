// The command-line host: builds the command tree and dispatches one command.

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    CLI::App app{"korvid records and serves the context of AI-agent-written code.", "korvid"};
    app.set_version_flag("--version", std::string("korvid ") + KORVID_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return 0;
}
