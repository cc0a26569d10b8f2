#include "support/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace ombrel::support {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence at `at`, or none.
std::optional<char32_t> code_point(std::string_view text, std::size_t at) {
  const int length = utf8_sequence_length(text, at);
  if (length <= 0) return std::nullopt;
  auto byte = [&](int i) { return static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3: return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto c = code_point(text, 0);
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(static_cast<std::size_t>(utf8_sequence_length(text, 0)));
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    auto c = code_point(text, start);
    if (!c || static_cast<std::size_t>(utf8_sequence_length(text, start)) != text.size() - start ||
        !is_white_space(*c)) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

int utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned { return i < text.size() ? std::uint8_t(text[i]) : 0x100u; };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  unsigned lo = 0x80, hi = 0xBF;
  int length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned b = byte(at + i);
    const unsigned min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return -i;
  }
  return length;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8_character(std::string& out, std::string_view text, std::size_t& at) {
  const int n = utf8_sequence_length(text, at);
  if (n > 0) {
    out.append(text, at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  } else {
    out += "\xEF\xBF\xBD";  // U+FFFD
    at += static_cast<std::size_t>(-n);
  }
}

namespace {

// Where the password of the user information at the start of `text` begins and ends: after its
// first ':' and at the last '@' of `text` (a user name may hold '@'s, and a password '@'s, ':'s and
// anything else the text does); none when no ':' stands before that '@'.
struct PasswordSpan {
  std::size_t colon;
  std::size_t at;
};

std::optional<PasswordSpan> find_password(std::string_view text) {
  const std::size_t at = text.rfind('@');
  const std::size_t colon = text.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::nullopt;
  return PasswordSpan{colon, at};
}

// Appends `text` with each of its `passwords` (offsets into `text`, overlapping or not) replaced by
// "***".
void append_masked(std::string& out, std::string_view text, std::vector<PasswordSpan> passwords) {
  std::ranges::sort(passwords, {}, &PasswordSpan::colon);
  std::size_t shown = 0;  // how much of `text` is written or masked
  for (const auto& [colon, at] : passwords) {
    if (colon + 1 <= shown) {
      shown = std::max(shown, at);
      continue;
    }
    out.append(text.substr(shown, colon + 1 - shown));
    out += "***";
    shown = at;
  }
  out.append(text.substr(shown));
}

bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool starts_scheme_end(std::string_view text, std::size_t at) { return text.substr(at, 3) == "://"; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The quotes, which end a URL's authority and start a user name written without a scheme.
constexpr std::string_view kQuotes = "\"'`";

// Whether `user`, the text before a ':' since the last white space, quote, '=', ',', ';' or
// opening bracket, names no user but a mailto: link or an ARN, the two kinds of word written with a
// ':' before an e-mail address ("mailto:ops@example.com", "arn:aws:sts::1:assumed-role/r/ops@example.com").
// A path may be a user name ("/etc/proxy:admin:secret@host"): it is masked where it is none
// ("localstack/localstack:***@sha256:…").
bool is_no_user_name(std::string_view user) {
  return equals_ignoring_case(user, "mailto") || equals_ignoring_case(user, "arn");
}

// The passwords of the user information written without a scheme in `word`: "admin:secret@host",
// "'admin:pa'ss@127.0.0.1:4566'", "proxy=admin:secret@host", "aws-compatible-admin:secret@host-…",
// "ops@example.com:secret@proxy:8080". A user name starts after white space or a quote and runs to
// its first ':'; the password runs from there to the word's last '@', whatever it holds and
// whatever host follows, so it is the ':' before an '@' that tells it from an e-mail address
// ("ops@example.com"). A ':' is none for an empty user ("{\"owner\":\"ops@example.com\"}"), an
// empty password ("key:@host"), a scheme ("http://…") or a word that names no user
// (`is_no_user_name`). A password also starts at the first ':' after each '=', ',' and ';', so
// that one standing after a word that names no user is found ("arn:…,proxy=admin:secret@host").
void find_bare_passwords(std::string_view word, std::vector<PasswordSpan>& passwords) {
  const std::size_t at = word.rfind('@');
  if (at == std::string_view::npos) return;
  std::size_t user = 0;     // where the user name since the last quote starts
  std::size_t part = 0;     // where the user name since the last quote, '=', ',' or ';' starts
  bool seen_colon = false;  // a ':' stands between `part` and here
  for (std::size_t i = 0; i < at; ++i) {
    const char c = word[i];
    if (kQuotes.find(c) != std::string_view::npos) {
      user = part = i + 1;
      seen_colon = false;
    } else if (c == '=' || c == ',' || c == ';') {
      part = i + 1;
      seen_colon = false;
    } else if (c == ':' && !seen_colon) {
      seen_colon = true;
      const std::size_t named = std::min(word.find_first_not_of("([{<", part), i);
      if (i > user && i + 1 < at && !starts_scheme_end(word, i) && !is_no_user_name(word.substr(named, i - named))) {
        passwords.push_back({i, at});
      }
    }
  }
}

// Whether a URL's authority without an '@' is a host, with or without a port: "localhost:4566",
// "[::1]:4566". One that is not may be a user information that its password cut ("u:pa#ss@host").
bool is_host_and_port(std::string_view authority) {
  std::size_t port = authority.find(':');
  if (authority.starts_with('[')) {
    const std::size_t closed = authority.find(']');
    if (closed == std::string_view::npos) return false;
    port = closed + 1 == authority.size() ? std::string_view::npos : closed + 1;
    if (port != std::string_view::npos && authority[port] != ':') return false;
  }
  if (port == std::string_view::npos) return true;
  return authority.find_first_not_of("0123456789", port + 1) == std::string_view::npos;
}

// What ends a URL's authority and starts its path, query or fragment.
constexpr std::string_view kUrlPathStarts = "/?#";

// The password of the user information of a URL whose authority starts `rest` and ends at the first
// of `ends` there. A password holding one of `ends` may have cut it ("u:pa#ss@host", "u:pa'ss@host"),
// and the password then runs to the last '@' of `rest`: where a '/', '?' or '#' ends the authority,
// when a ':' stands before that end (past an IPv6 address) and a host after that '@', whatever the
// text before the end reads as ("u:2024?P@host", "u:p@ss/x@host" as much as
// "localhost:4566/q?owner=ops@example.com");
// where a quote, '<' or '>' ends it, when what stands before that end is no host and port (so
// {"endpoint":"http://host:4566","owner":"ops@example.com"} keeps its address).
std::optional<PasswordSpan> find_authority_password(std::string_view rest, std::string_view ends) {
  const std::size_t end = std::min(rest.find_first_of(ends), rest.size());
  const std::string_view authority = rest.substr(0, end);
  if (end < rest.size() && kUrlPathStarts.find(rest[end]) != std::string_view::npos) {
    const std::size_t at = rest.rfind('@');
    const std::size_t closed = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
    const std::size_t colon = authority.find(':', closed == std::string_view::npos ? 0 : closed);
    const bool host_follows =
        at != std::string_view::npos && at + 1 < rest.size() && ends.find(rest[at + 1]) == std::string_view::npos;
    if (colon != std::string_view::npos && at != std::string_view::npos && at > end && host_follows) {
      return PasswordSpan{colon, at};
    }
  }
  if (auto password = find_password(authority)) return password;
  if (is_host_and_port(authority)) return std::nullopt;
  return find_password(rest);
}

// What ends a URL's authority: '/', '?' and '#'; within a word of a text, a quote, '<' and '>' too
// ("{\"endpoint\":\"http://host:4566\",\"owner\":\"ops@example.com\"}", "<http://host:4566>").
constexpr std::string_view kAuthorityEnds = kUrlPathStarts;
constexpr std::string_view kAuthorityEndsInWord = "/?#\"'`<>";

// The passwords of the user information of each URL in `word`, right after its "://":
// "http://user:secret@host/", "aws-compatible-http://user:secret@host-…".
void find_url_passwords(std::string_view word, std::vector<PasswordSpan>& passwords) {
  for (std::size_t scheme_end = word.find("://"); scheme_end != std::string_view::npos;
       scheme_end = word.find("://", scheme_end + 3)) {
    const std::size_t start = scheme_end + 3;
    if (auto password = find_authority_password(word.substr(start), kAuthorityEndsInWord)) {
      passwords.push_back({password->colon + start, password->at + start});
    }
  }
}

// What separates the words of a text: a space and the control characters (C0 and DEL).
constexpr std::string_view kWordEnds{
    " \x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
    "\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
    34};

void append_hex(std::string& out, unsigned value, int digits) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xFu];
}

// The characters past ASCII that a shown text writes as escapes: the C1 controls, the line and
// paragraph separators, and the bidi embeddings, overrides and isolates, which would turn the text
// after them around.
bool is_escaped_character(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string without_url_passwords(std::string_view text) {
  // A user information lies within one word: a URL's, or one written without a scheme in a bare
  // word of it.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  std::vector<PasswordSpan> passwords;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find_first_of(kWordEnds, at), text.size());
    const std::string_view word = text.substr(at, end - at);
    passwords.clear();
    find_url_passwords(word, passwords);
    find_bare_passwords(word, passwords);
    append_masked(out, word, passwords);
    at = std::min(text.find_first_not_of(kWordEnds, end), text.size());
    out.append(text.substr(end, at - end));
  }
  return out;
}

std::string url_without_password(std::string_view url) {
  // A scheme stands at the start (past any white space): a letter, then letters, digits, '+', '-'
  // or '.', then "://". A "://" further on (in a query, say) is no scheme: typed without one, the
  // URL is user information and server from its first character.
  std::size_t scheme = url.find_first_not_of(" \t\r\n\f\v");
  if (scheme == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(url[scheme]))) {
    scheme = std::string_view::npos;
  } else {
    while (scheme < url.size() && (std::isalnum(static_cast<unsigned char>(url[scheme])) || url[scheme] == '+' ||
                                   url[scheme] == '-' || url[scheme] == '.')) {
      ++scheme;
    }
    if (!starts_scheme_end(url, scheme)) scheme = std::string_view::npos;
  }
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::string_view rest = url.substr(start);
  std::string out(url.substr(0, start));
  const auto password =
      scheme == std::string_view::npos ? find_password(rest) : find_authority_password(rest, kAuthorityEnds);
  append_masked(out, rest, password ? std::vector{*password} : std::vector<PasswordSpan>{});
  return out;
}

std::string shown_text(std::string_view original, std::size_t limit) {
  const std::string text = without_url_passwords(original);
  std::string out;
  out.reserve(std::min(text.size(), limit) + 32);
  std::size_t at = 0;
  while (at < text.size() && at < limit) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (is_control_byte(lead)) {
      switch (lead) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += "\\x"; append_hex(out, lead, 2); break;
      }
      ++at;
      continue;
    }
    const auto code = code_point(text, at);
    if (code && is_escaped_character(*code)) {
      out += "\\u";
      append_hex(out, *code, 4);
      at += static_cast<std::size_t>(utf8_sequence_length(text, at));
      continue;
    }
    append_utf8_character(out, text, at);
  }
  if (at < text.size()) {
    out += "\u2026 (";
    out += std::to_string(text.size() - at);
    out += " bytes cut)";
  }
  return out;
}

}  // namespace ombrel::support
