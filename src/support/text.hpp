#pragma once
// Small text helpers over UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::support {

// `text` without the white space at either end, white space as Unicode's White_Space property
// defines it (ASCII blanks and line breaks, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

// The length of the well-formed UTF-8 sequence at `at`; for an ill-formed one, minus the length of
// its maximal subpart (the bytes one U+FFFD replaces).
int utf8_sequence_length(std::string_view text, std::size_t at);

// The value of a hexadecimal digit ('0' to '9', 'a' to 'f', 'A' to 'F'); -1 for any other char.
int hex_digit_value(char c);

// Appends the character at `at` to `out` (U+FFFD in place of an ill-formed sequence) and moves
// `at` past it.
void append_utf8_character(std::string& out, std::string_view text, std::size_t& at);

}  // namespace ombrel::support
