#include "support/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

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
    default: return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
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

// Appends `rest` (a URL after its "://") with the password of its user information, if any,
// replaced by "***". The user information ends at the last '@'; its password begins after its first ':'.
void append_without_password(std::string& out, std::string_view rest) {
  const std::size_t at = rest.rfind('@');
  const std::size_t colon = rest.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    out.append(rest);
    return;
  }
  out.append(rest.substr(0, colon + 1));
  out += "***";
  out.append(rest.substr(at));
}

bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// What ends a word in a text that may hold a URL's user information written without its scheme:
// white space, and the quotes and brackets that enclose a name in a message. A password may hold
// them too, so a user information is looked for past them (see `append_without_bare_passwords`).
bool ends_word(char c) {
  return c == ' ' || c == '\'' || c == '"' || c == '`' || c == '(' || c == ')' || c == '<' || c == '>';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-' || c == '_';
}

bool is_ipv4_address(std::string_view host) {
  int parts = 0;
  for (std::size_t at = 0; at <= host.size();) {
    std::size_t end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(at, end - at);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

// Whether `rest` (what follows an '@') begins with a server as an endpoint names one: a host with a
// port ("sqs.example.com:4566"), or an address or "localhost" with or without one. A domain alone
// does not count, so that an e-mail address ("mailto:ops@example.com") stays as it is.
bool starts_with_server(std::string_view rest) {
  std::size_t end = 0;
  bool address = false;
  if (rest.starts_with('[')) {
    // An IPv6 address with its zone fits well within 64 characters.
    end = rest.substr(0, 64).find(']');
    if (end == std::string_view::npos || end == 1) return false;
    ++end;
    address = true;
  } else {
    while (end < rest.size() && is_host_character(rest[end])) ++end;
    if (end == 0) return false;
    const std::string_view host = rest.substr(0, end);
    address = is_ipv4_address(host) || host == "localhost";
  }
  const bool port = end + 1 < rest.size() && rest[end] == ':' && is_digit(rest[end + 1]);
  return address || port;
}

bool starts_scheme_end(std::string_view text, std::size_t at) { return text.substr(at, 3) == "://"; }

// Appends `text` with the password of each user information that ends at an '@' followed by a
// server ("admin:secret@127.0.0.1:4566") replaced by "***", wherever it stands: at the start of a
// word, within a word ("aws-compatible-admin:secret@…"), right after a URL's "://", or holding
// white space, quotes or brackets ("admin:se cret)@10.0.0.1"). Its password runs from the user
// information's first ':' to its last such '@' in the word. The user information starts where the
// line starts, after a "://", after the '@' of the one before, or at the start of the nearest word
// (this one, else an earlier one) that holds a ':' past its first character. After a "://" whose
// next word holds a ':' before any '/' (a user and a password), any host after the '@' will do, as
// long as no '/' stands between that ':' and the '@'. One pass over the text.
void append_without_bare_passwords(std::string& out, std::string_view text) {
  constexpr auto none = std::string_view::npos;
  std::size_t done = 0;        // copied to `out` up to here
  std::size_t word = 0;        // where the current word starts
  std::size_t word_colon = none;  // its first ':' past its first character
  std::size_t earlier_colon = none;  // the same of the nearest earlier word of this line or URL
  std::size_t url_colon = none;  // the ':' of a user information right after a "://"
  std::size_t url_slash = none;  // the first '/' after it
  auto restart = [&](std::size_t at) {
    word = at;
    word_colon = earlier_colon = url_colon = url_slash = none;
  };
  auto is_end = [&](std::size_t at) {
    return is_control_byte(static_cast<unsigned char>(text[at])) || ends_word(text[at]) || starts_scheme_end(text, at);
  };
  // Whether the '@' at `at` may end a user information.
  auto ends_user_information = [&](std::size_t at) {
    const std::string_view rest = text.substr(at + 1);
    if (starts_with_server(rest)) return true;
    return url_colon != none && url_colon < at && !rest.empty() && is_host_character(rest.front()) &&
           (url_slash == none || url_slash > at);
  };
  auto see_slash = [&](std::size_t at) {
    if (text[at] == '/' && url_colon != none && at > url_colon && url_slash == none) url_slash = at;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (is_control_byte(static_cast<unsigned char>(c))) {
      restart(at + 1);
    } else if (starts_scheme_end(text, at)) {
      restart(at + 3);
      for (std::size_t i = at + 3; i < text.size() && !is_end(i) && text[i] != '/'; ++i) {
        if (text[i] == ':') {
          if (i > at + 3) url_colon = i;
          break;
        }
      }
      at += 3;
      continue;
    } else if (ends_word(c)) {
      if (word_colon != none) earlier_colon = word_colon;
      word = at + 1;
      word_colon = none;
    } else if (c == ':') {
      if (word_colon == none && at > word) word_colon = at;
    } else if (c == '/') {
      see_slash(at);
    } else if (c == '@' && ends_user_information(at)) {
      // The user information ends at the last such '@' of the word.
      std::size_t last = at;
      for (std::size_t i = at + 1; i < text.size() && !is_end(i); ++i) {
        if (text[i] == ':' && word_colon == none) word_colon = i;
        see_slash(i);
        if (text[i] == '@' && ends_user_information(i)) last = i;
      }
      std::size_t colon = earlier_colon;
      if (url_colon != none && url_colon < last) {
        colon = url_colon;
      } else if (word_colon != none && word_colon < last) {
        colon = word_colon;
      }
      if (colon != none && colon + 1 < last) {
        out.append(text.substr(done, colon + 1 - done));
        out += "***";
        done = last;
        restart(last + 1);
      }
      at = last + 1;
      continue;
    }
    ++at;
  }
  out.append(text.substr(done));
}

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

std::string without_url_passwords(std::string_view original) {
  std::string bare;
  bare.reserve(original.size());
  append_without_bare_passwords(bare, original);
  const std::string_view text = bare;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", done)) {
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < text.size() && !is_control_byte(static_cast<unsigned char>(text[end])) && text[end] != ' ') ++end;
    out.append(text.substr(done, start - done));
    append_without_password(out, text.substr(start, end - start));
    done = end;
  }
  out.append(text.substr(done));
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
  std::string out(url.substr(0, start));
  append_without_password(out, url.substr(start));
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
