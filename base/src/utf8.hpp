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
