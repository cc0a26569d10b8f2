#include "support/text.hpp"

#include <algorithm>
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

// What ends a word that may hold a URL's user information written without its scheme: white space,
// a control character, and the quotes and brackets that enclose a name in a message.
bool ends_word(char c) {
  return is_control_byte(static_cast<unsigned char>(c)) || c == ' ' || c == '\'' || c == '"' || c == '`' ||
         c == '(' || c == ')' || c == '<' || c == '>';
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

// Appends `text` with the password of each user information written without a scheme
// ("admin:secret@127.0.0.1:4566") replaced by "***". Such a user information is the start of a word
// up to its last '@' followed by a server; its password runs from its first ':' to that '@'. A word
// that holds a "://" is a URL, already seen to.
void append_without_bare_passwords(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && !ends_word(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    std::size_t server = std::string_view::npos;
    for (std::size_t i = word.size(); i-- > 0;) {
      if (word[i] == '@' && starts_with_server(word.substr(i + 1))) {
        server = i;
        break;
      }
    }
    const std::size_t colon = word.find(':');
    if (server != std::string_view::npos && word.find("://") == std::string_view::npos &&
        colon != std::string_view::npos && colon > 0 &&
        colon + 1 < server) {
      out.append(word.substr(0, colon + 1));
      out += "***";
      out.append(word.substr(server));
    } else {
      out.append(word);
    }
    if (end < text.size()) out += text[end];
    at = end + 1;
  }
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
  const std::size_t scheme = url.find("://");
  // Typed without its scheme, the URL is user information and server from its first character.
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
