#pragma once
// Text that came from another process (a kernel host's answer, a server's reply), made fit for a
// terminal: a peer must not be able to move the cursor, clear the screen or retitle the window
// of the user who runs the program. Every program prints a peer's text through this.

#include <string>
#include <string_view>

namespace zelk::cli {

// `text` with line ends and tabs kept, valid UTF-8 above the control range kept, and every other
// byte (C0 and C1 controls, DEL, bytes that are not UTF-8) written as \xHH.
std::string printable_peer_text(std::string_view text);

} // namespace zelk::cli
