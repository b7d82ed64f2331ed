// Text helpers for console output. Console text may come from peers, so
// every cut and every width is counted in characters (code points) and never
// splits a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvi {

// The first `n` characters of `text`, all of it when shorter.
std::string first_chars(std::string_view text, std::size_t n);

// Number of characters (code points) in UTF-8 text.
std::size_t char_count(std::string_view text);

// `text` followed by spaces up to `width` characters (unchanged when it is
// already that long).
std::string pad_right(std::string_view text, std::size_t width);

// `text` without leading and trailing white space (the Unicode White_Space
// characters).
std::string_view trim_whitespace(std::string_view text);

// `text` with every occurrence of `what` removed, scanning left to right.
std::string remove_all(std::string_view text, std::string_view what);

}  // namespace orvi
