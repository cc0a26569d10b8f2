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

// How much of a text from outside (typed by the user, read from a file, sent by a peer) a log line
// or an error record shows: a name echoed in an error (a region, a queue URL, a profile or command
// name), an error's message, a log line's message.
inline constexpr std::size_t kShownNameBytes = 256;
inline constexpr std::size_t kShownMessageBytes = 4096;
inline constexpr std::size_t kLogMessageBytes = 8192;

// Text from outside made fit for a log line or an error record, so that it can neither forge a line
// nor drive a terminal nor turn its text around nor hand on a password: the password of every user
// information in it becomes "***" (`without_url_passwords`); control characters (C0, DEL, C1, U+2028, U+2029) and
// the bidi embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) are written as
// escapes ("\n", "\r", "\t", "\x1b", "\u0085", "\u202e"); bytes that are not UTF-8 become U+FFFD; and
// past its first `limit` bytes the rest is cut at a character boundary and named by the marker
// "… (N bytes cut)". Ordinary text passes unchanged, and so do the escapes of text shown before.
std::string shown_text(std::string_view text, std::size_t limit);

// `text` with the password of each user information replaced by "***". A user information lies
// within one word (a word runs to the next space or control character), and its password, from the
// user name's first ':' to the last '@' of the user information, may hold anything but white space
// ('@', ':', '=', ',', ';', quotes): a URL's, in its authority, from its "//" to the first '/', '?',
// '#', quote, '<' or '>' after it ("http://user:secret@host/q" becomes "http://user:***@host/q"), or
// past such an end when what stands before it is no host and port ("http://user:pa#ss@host");
// or one written without a scheme, whose user name starts after white space or a quote (past any
// brackets) and whose password runs to the word's last '@', whatever host follows
// ("'admin:pa'ss@127.0.0.1:4566'", "proxy=admin:pa=ss@host", "aws-compatible-admin:secret@host-…").
// The user name may hold an '@' ("ops@example.com:secret@proxy:8080"). Every other word stands as
// written: an e-mail address has no ':' before its '@' ("ops@example.com"), nor has a quoted one
// after a key ("{\"owner\":\"ops@example.com\"}"), an '@' in a URL's path, query or fragment is no
// user information's ("http://host:4566/q?owner=ops@example.com"), nor is a word whose user would be
// a path ("localstack/localstack:3.0@sha256:…"), a mailto: link or an ARN ("mailto:ops@example.com",
// "arn:aws:sts::1:assumed-role/r/ops@example.com"). Where a word may hold a password, it is masked:
// "12:30:01,ops@example.com" becomes "12:***@example.com". A password that white space splits is
// two words, neither of them user information: an endpoint logged as a whole goes through
// `url_without_password`.
std::string without_url_passwords(std::string_view text);

// The same for a text that is one URL as a whole (an endpoint the user typed, white space and all,
// with or without its scheme). With its scheme, its user information lies between "//" and the
// first '/', '?' or '#', or past it up to the text's last '@' when what stands before it is no host
// and port ("http://user:pa#ss@host"); without, it is the text's start up to its last '@'.
std::string url_without_password(std::string_view url);

}  // namespace ombrel::support
