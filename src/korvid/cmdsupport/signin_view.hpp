#pragma once
// The device sign-in as a person sees it at the terminal: the approval page opened in a
// browser, and where to enter the code, with the code.

#include "korvid/services/device_signin.hpp"

namespace korvid::signin_view {

// Opens the flow's approval page in a browser when `open_browser` (saying whether that
// worked), then shows the page to visit and the code to enter, followed by an empty line.
// The caller says that it is waiting, in its own style, and polls.
void show_device_code(const device_signin::DeviceFlow& flow, bool open_browser);

} // namespace korvid::signin_view
