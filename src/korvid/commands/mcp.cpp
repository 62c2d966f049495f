/*
 * Runs the agent tool server over standard input and output, and registers it in a repository.
 * Serving first diverts descriptor 1 and the shared console to standard error, then finds the
 * repository and API context, builds a session around the toolbox, and gives it the private copy
 * of the original output. The order matters: a line printed by a later step would otherwise mix
 * with the protocol. The guard undoes the diversion when serving ends.
 */
#include "korvid/commands/mcp.hpp"

#include "korvid/commands/mcp_tools.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/mcp_registration/repo.hpp"
#include "korvid/platform/mcp_server.hpp"
#include "korvid/platform/repo/repo.hpp"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace korvid::mcp {

namespace {

namespace stdfs = std::filesystem;
using json::Json;

constexpr std::string_view GROUP_HELP = "MCP server commands.";

constexpr std::string_view SERVE_HELP =
    "Start the korvid MCP server (stdio transport).\n"
    "\n"
    "\\b\n"
    "Used by AI agent hosts (Claude Code, Cursor, etc.) via .mcp.json:\n"
    "    {\"command\": \"korvid\", \"args\": [\"mcp\", \"serve\"]}";

constexpr std::string_view INSTALL_HELP = "Install korvid MCP server entry in .mcp.json.\n"
                                          "\n"
                                          "\\b\n"
                                          "Equivalent to 'korvid setup mcp'. Kept for backward "
                                          "compatibility.";

// Standard output belongs to the protocol while serving: the shared console moves to
// standard error, and so does descriptor 1 itself, so that nothing a service or a child
// process prints can reach the client. The protocol keeps a private copy of the original.
class ProtocolStdout {
  public:
    ProtocolStdout()
        : saved_console_(output::exchange_console(output::make_console(console::Stream::Stderr))) {
        (void)std::fflush(stdout);
        // This flush and the one above must precede the swap, or text already buffered would leave
        // through standard error.
        std::cout.flush();
        protocol_fd_ = ::dup(STDOUT_FILENO);
        // Diverts only with a copy in hand. If dup fails, descriptor 1 stays as it was and fd()
        // returns it.
        if (protocol_fd_ >= 0)
            (void)::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~ProtocolStdout() {
        (void)std::fflush(stdout);
        // The flush above comes first, so leftover text goes to standard error before descriptor 1
        // is the client's again.
        if (protocol_fd_ >= 0) {
            (void)::dup2(protocol_fd_, STDOUT_FILENO);
            (void)::close(protocol_fd_);
        }
        (void)output::exchange_console(std::move(saved_console_));
    }
    // A copy would restore and close the same descriptor a second time.
    ProtocolStdout(const ProtocolStdout&) = delete;
    ProtocolStdout& operator=(const ProtocolStdout&) = delete;

    [[nodiscard]] int fd() const noexcept {
        return protocol_fd_ >= 0 ? protocol_fd_ : STDOUT_FILENO;
    }

  private:
    output::Console saved_console_;
    int protocol_fd_ = -1;
};

} // namespace

void serve() {
    // Declared first, so it is destroyed last, after the session that writes through its
    // descriptor.
    ProtocolStdout protocol;
    // The key stays in the user's configuration; it is resolved once, here.
    const std::optional<stdfs::path> root = repo::find_repo_root();
    // The root may be absent: the server still starts outside a repository, and the tools that
    // need one refuse by themselves.
    const api_context::ApiContext context = api_context::resolve_api_context(root);
    mcp_server::Session session(mcp_tools::toolbox(root, context),
                                mcp_server::ServerInfo{"korvid", KORVID_VERSION});
    mcp_server::serve(session, STDIN_FILENO, protocol.fd());
}

void install() {
    if (mcp_registration::install_for_repository(repo::get_repo_root()))
        output::success("korvid MCP server installed in .mcp.json");
    else
        output::warning("korvid MCP server already configured in .mcp.json");
}

void register_commands(CLI::App& root) {
    mcp_tools::publish_tool_schemas();
    CLI::App* group = root.add_subcommand("mcp", std::string(GROUP_HELP));
    group->require_subcommand(1);
    group->add_subcommand("serve", std::string(SERVE_HELP))->callback([] { serve(); });
    group->add_subcommand("install", std::string(INSTALL_HELP))->callback([] { install(); });
}

} // namespace korvid::mcp
