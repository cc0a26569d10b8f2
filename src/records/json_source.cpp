/*
 * Reads JSON text into a tree by recursive descent, with one cursor that only moves forward, and
 * words syntax faults with their line and column. parse_text hands a fresh parser the text;
 * parse_value picks a routine by the first byte, and arrays and objects call back into it for what
 * they hold. The first fault ends the parse and becomes its result. What follows the root is not
 * looked at until check_end runs, so a caller that wants exactly one value needs both calls.
 * parse_document is a separate route that leaves the grammar to nlohmann behind a nesting check.
 */
#include "records/json_source.hpp"

#include "records/json_writer.hpp"
#include "support/json_depth.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace ombrel::records::json {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Works for one parse, since the cursor is not rewound, and views the text without copying it.
// Routines start with at_ on the first byte of their construct and, on success, leave it just past
// the last one.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<TextValue> parse_root() {
    TextValue value;
    OMBREL_TRY_VOID(parse_value(value, 0));
    return value;
  }

 private:
  // Faults named after the byte the parser looked at (peeked) or the last byte it took.
  std::unexpected<std::string> peek_error(std::string_view message) const {
    return std::unexpected(locate(text_, std::string(message), at_, true));
  }
  // Callers step over the offending byte first, so that the byte before at_ is the one to blame.
  std::unexpected<std::string> error(std::string_view message) const {
    return std::unexpected(locate(text_, std::string(message), at_, false));
  }

  void skip_ws() {
    while (at_ < text_.size() && is_whitespace(text_[at_])) ++at_;
  }
  bool eof() const { return at_ >= text_.size(); }
  // Does no bounds check, so callers rule out eof() first.
  char peek() const { return text_[at_]; }

  // `depth` counts the arrays and objects already open around this value. After a failure `out`
  // may be half filled and has no end offset.
  Result<void> parse_value(TextValue& out, int depth) {
    skip_ws();
    if (eof()) return peek_error("EOF while parsing a value");
    out.begin = static_cast<std::uint32_t>(at_);
    const char c = peek();
    Result<void> done;
    switch (c) {
      case 'n': done = parse_literal("null"); out.kind = Kind::Null; break;
      case 't': done = parse_literal("true"); out.kind = Kind::Bool; out.boolean = true; break;
      case 'f': done = parse_literal("false"); out.kind = Kind::Bool; out.boolean = false; break;
      case '"':
        out.kind = Kind::String;
        done = parse_string(out.string);
        break;
      case '[':
        // Tested before recursing, which bounds the stack. The root has depth 0, so kDepthLimit
        // nested containers pass and the next one is refused at its opening bracket.
        if (depth >= kDepthLimit) return peek_error("recursion limit exceeded");
        done = parse_array(out, depth + 1);
        break;
      case '{':
        if (depth >= kDepthLimit) return peek_error("recursion limit exceeded");
        done = parse_object(out, depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          done = parse_number(out);
        } else {
          return peek_error("expected value");
        }
    }
    if (!done) return done;
    // Taken before any following whitespace is skipped, because check_end and the nodes' fault
    // positions start from the value's own last byte.
    out.end = static_cast<std::uint32_t>(at_);
    return {};
  }

  // The caller has matched the first letter, so comparison starts at the second. `nulx` fails on
  // the peeked x, column 4, while `nul` at the end of the text blames the last byte taken, column
  // 3.
  Result<void> parse_literal(std::string_view word) {
    ++at_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (eof()) return error("EOF while parsing a value");
      if (peek() != word[i]) return peek_error("expected ident");
      ++at_;
    }
    return {};
  }

  // Checks the grammar by hand first, then converts the whole span from `start`. 5 becomes
  // Unsigned, -5 Signed, and 5.0 or 5e0 Float. Reading stops at the first byte that cannot
  // continue the number, so `12x` yields 12 and leaves x for the caller to refuse.
  Result<void> parse_number(TextValue& out) {
    const std::size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (eof()) return error("EOF while parsing a value");
    if (peek() == '0') {
      ++at_;
      // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
      if (!eof() && peek() >= '0' && peek() <= '9') return peek_error("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++at_;
    } else {
      return peek_error("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++at_;
      if (eof()) return error("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') return peek_error("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++at_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++at_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++at_;
      if (eof()) return error("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') return peek_error("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (!is_float) {
      if (negative) {
        std::int64_t value = 0;
        // "-0" is a float (negative zero), like a negative integer below the 64-bit range.
        if (std::from_chars(first, last, value).ec == std::errc() && value != 0) {
          out.kind = Kind::Signed;
          out.signed_value = value;
          return {};
        }
      } else {
        std::uint64_t value = 0;
        // An integer too large for 64 bits is no fault: 18446744073709551616 falls through and is
        // read as a Float.
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out.kind = Kind::Unsigned;
          out.unsigned_value = value;
          return {};
        }
      }
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    // from_chars gives the same code for too large and too small and leaves `value` untouched, so
    // strtod, which needs a terminated copy, tells them apart: 1e400 comes back infinite, 1e-400
    // as zero.
    if (result.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      const std::string copy(first, last);
      value = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(value)) return error("number out of range");
    } else if (result.ec != std::errc()) {
      return error("invalid number");
    }
    out.kind = Kind::Float;
    out.float_value = value;
    return {};
  }

  Result<unsigned> parse_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return error("EOF while parsing a string");
      const int digit = support::hex_digit_value(peek());
      if (digit < 0) {
        // Step over the bad digit so that error() names it and not the byte before.
        ++at_;
        return error("invalid escape");
      }
      value = value * 16 + static_cast<unsigned>(digit);
      ++at_;
    }
    return value;
  }

  // Picks the shortest UTF-8 form: 0x20AC lies below 0x10000 and gives E2 82 AC. Surrogates must
  // be ruled out by the caller, as there is no check here.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends the decoded text to `out`. Bytes that need no decoding are not copied one by one:
  // `run` marks where the pending stretch began, and it is flushed at an escape or at the closing
  // quote.
  Result<void> parse_string(std::string& out) {
    ++at_;  // opening quote
    std::size_t run = at_;
    while (true) {
      if (eof()) return error("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_, run, at_ - run);
        ++at_;
        return {};
      }
      if (c < 0x20) {
        ++at_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        // Raw bytes must be valid UTF-8.
        const int n = support::utf8_sequence_length(text_, at_);
        if (n < 0) {
          ++at_;
          return error("invalid unicode code point");
        }
        // The whole sequence joins the pending run, since valid UTF-8 is kept as it stands.
        at_ += static_cast<std::size_t>(n);
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      // Flush what came before the backslash now, or the decoded character would land ahead of it.
      out.append(text_, run, at_ - run);
      ++at_;
      if (eof()) return error("EOF while parsing a string");
      const char e = peek();
      ++at_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = OMBREL_TRY(parse_hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
              return error("lone leading surrogate in hex escape");
            }
            at_ += 2;
            const unsigned second = OMBREL_TRY(parse_hex4());
            if (second < 0xDC00 || second > 0xDFFF) return error("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
      // The next run starts after the escape, so its raw spelling is never copied.
      run = at_;
    }
  }

  // `depth` already includes this array, and its elements are parsed with the same number.
  Result<void> parse_array(TextValue& out, int depth) {
    out.kind = Kind::Array;
    ++at_;
    skip_ws();
    if (eof()) return peek_error("EOF while parsing a list");
    if (peek() == ']') {
      ++at_;
      return {};
    }
    while (true) {
      TextValue element;
      if (auto done = parse_value(element, depth); !done) return done;
      out.elements.push_back(std::move(element));
      skip_ws();
      if (eof()) return peek_error("EOF while parsing a list");
      if (peek() == ']') {
        ++at_;
        return {};
      }
      if (peek() != ',') return peek_error("expected `,` or `]`");
      ++at_;
      skip_ws();
      // Caught here because parse_value would call the bracket an expected value. If the text ends
      // after the comma, parse_value reports that instead.
      if (!eof() && peek() == ']') return peek_error("trailing comma");
    }
  }

  // Same loop as parse_array, with a key and colon before each value. Repeated keys are not
  // compared or merged; each adds a member.
  Result<void> parse_object(TextValue& out, int depth) {
    out.kind = Kind::Object;
    ++at_;
    skip_ws();
    if (eof()) return peek_error("EOF while parsing an object");
    if (peek() == '}') {
      ++at_;
      return {};
    }
    while (true) {
      skip_ws();
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() != '"') return peek_error("key must be a string");
      TextMember member;
      if (auto done = parse_string(member.key); !done) return done;
      // Recorded before whitespace is skipped, so a fault can point at the closing quote or, by
      // skipping again, at the place of the colon.
      member.key_end = static_cast<std::uint32_t>(at_);
      skip_ws();
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++at_;
      if (auto done = parse_value(member.value, depth); !done) return done;
      out.members.push_back(std::move(member));
      skip_ws();
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() == '}') {
        ++at_;
        return {};
      }
      if (peek() != ',') return peek_error("expected `,` or `}`");
      ++at_;
      skip_ws();
      if (!eof() && peek() == '}') return peek_error("trailing comma");
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Returns the text's length when only whitespace is left, and `index` unchanged if it is already
// past the end.
std::size_t skip_whitespace(std::string_view text, std::size_t index) {
  while (index < text.size() && is_whitespace(text[index])) ++index;
  return index;
}

std::string locate(std::string_view text, std::string message, std::size_t index, bool peeked) {
  if (peeked) index = std::min(text.size(), index + 1);
  // Clamped because substr throws when its start or index lies past the end.
  index = std::min(index, text.size());
  const std::string_view before = text.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line;
  }
  message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  return message;
}

Result<nlohmann::json> parse_document(std::string_view text) {
  // Must come before the parse, which would otherwise build the deep value first.
  if (auto past = support::json_nesting_past(text, kDepthLimit)) {
    return std::unexpected(locate(text, "recursion limit exceeded", *past, true));
  }
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // is turned into an error below.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return value;
}

// The document keeps a view of `text` for later fault positions, so the caller's buffer must
// outlive it.
Result<TextDocument> parse_text(std::string_view text) {
  Parser parser(text);
  return TextDocument{text, OMBREL_TRY(parser.parse_root())};
}

// For `true x` the root ends at 4 and x is found at 5, which is reported as column 6.
Result<void> check_end(const TextDocument& document) {
  const std::size_t at = skip_whitespace(document.text, document.root.end);
  if (at < document.text.size()) return std::unexpected(locate(document.text, "trailing characters", at, true));
  return {};
}

std::string describe_float(double value) { return "floating point `" + format_float64(value) + "`"; }

std::string describe_string(std::string_view text) { return "string " + debug_quote(text); }

}  // namespace ombrel::records::json
