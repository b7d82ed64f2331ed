// UTF-8 validation and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommended practice).
std::string utf8_lossy(std::string_view bytes);

}  // namespace base

namespace base {

// `text` in double quotes with quotation marks, backslashes and control
// characters escaped (\t, \r, \n, \0, \u{..}) and bytes that are not UTF-8
// written as \xNN: the quoted form used when a path is shown in messages.
std::string debug_quoted(std::string_view text);

}  // namespace base

namespace base {

// `text` as it may be written to a terminal or a log when it came from
// outside: control characters (C0 but tab, DEL, and C1 even when encoded in
// UTF-8) and bytes that are not UTF-8 are written as \xNN, so a peer's text
// cannot move the cursor, clear the screen, set the window title or start a
// line that looks like the node's own. Everything else is kept as it is.
std::string terminal_safe(std::string_view text);

}  // namespace base
