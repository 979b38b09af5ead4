// Splitting a Windows command line into arguments. Pure text work, so it is
// built and tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zoimage {

// The words of a command line by the Windows rules, program name first:
// spaces and tabs separate words; a double-quoted stretch may hold them; 2n
// backslashes before a quote give n backslashes and the quote opens or closes
// a stretch, 2n + 1 give n and a literal quote; inside a stretch two quotes
// give one literal quote and the stretch goes on; other backslashes are kept.
// The program name ends at its first space or tab outside quotes, which are
// dropped; it knows no backslash rule. Works on UTF-8 as on any ASCII-compatible text.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace zoimage
