/*
 * Prints the device sign-in instructions, optionally after trying to open a browser, and escapes
 * the flow's texts before they join the mark-up.
 */
#include "korvid/cmdsupport/signin_view.hpp"

#include "korvid/display/output.hpp"

#include <string>

namespace korvid::signin_view {

void show_device_code(const device_signin::DeviceFlow& flow, bool open_browser) {
    console::Console& out = output::console();
    const std::string uri = console::escape(flow.verification_uri);
    if (open_browser) {
        // The browser gets the complete address, while the messages show the plain one that goes
        // with typing the code.
        if (device_signin::open_verification_browser(flow.verification_uri_complete))
            out.println("  Opening browser to [cyan]" + uri + "[/cyan]");
        else
            out.println("  Could not open browser automatically. Visit the URL below.");
    }
    out.println();
    // Printed whether or not a browser opened, so the code can still be entered by hand.
    out.println("  If the browser doesn't open, visit [cyan]" + uri +
                "[/cyan] and enter the code:");
    out.println();
    out.println("    [bold green]" + console::escape(flow.user_code) + "[/bold green]");
    out.println();
}

} // namespace korvid::signin_view
