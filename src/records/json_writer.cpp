/*
 * Writes JSON into a string piece by piece, and holds the quoting and number formatting that it
 * and the fault messages share. Each Writer value first passes through before_value, which places
 * the comma and, in the pretty layout, the line break. A stack with one frame per open container
 * remembers whether anything has been written there yet, and a flag set by key() joins a value to
 * its name. Callers must pair each begin with its end and follow each key with one value.
 */
#include "records/json_writer.hpp"

#include "support/text.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace ombrel::records::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

namespace {

// Decimal digits and exponent of the shortest round-trip form: value = 0.d1d2d3... * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Splits the scientific form from to_chars: 1.5 prints as `1.5e+00`, giving digits 15 and point 1,
// since 0.15 * 10^1 = 1.5. The value must be finite.
template <class F>
Decimal shortest(F value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  int exponent = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      d.digits += c;
    } else if (c == 'e') {
      // from_chars accepts a minus but not a plus, so a plus is skipped.
      std::from_chars(text.data() + i + (text[i + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
      break;
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // The printed exponent assumes one digit before the dot, while `point` assumes none.
  d.point = exponent + 1;
  return d;
}

// Plain notation is used while `point` is from -4 to 16, otherwise an exponent: 1e15 gives
// `1000000000000000.0`, 1e16 gives `1e16`, 0.00001 stays plain and 0.000001 becomes `1e-6`. Plain
// forms keep a dot, so the number still reads as a float.
template <class F>
std::string format_float(F value) {
  // Zero compares equal to negative zero, so the sign has to be asked for separately.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = shortest(value);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const int n = support::utf8_sequence_length(text, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) support::append_utf8_character(out, text, i);
  return out;
}

// Copies unchanged stretches in one go; `run` to `i` is what is still pending. Bytes that are not
// valid UTF-8 are replaced, so the output is valid whatever comes in.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  const auto flush = [&] { out.append(text, run, i - run); };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const int n = support::utf8_sequence_length(text, i);
      if (n > 0) {
        i += static_cast<std::size_t>(n);
        continue;
      }
      flush();
      out += kReplacement;
      // A negative length tells how many bad bytes the one replacement stands for.
      i += static_cast<std::size_t>(-n);
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  flush();
  out += '"';
}

std::string format_float64(double value) { return format_float(value); }
// Formatted as a float, 0.1f gives `0.1`; widened to double first it would give
// `0.10000000149011612`.
std::string format_float32(float value) { return format_float(value); }

std::string debug_quote(std::string_view raw) {
  // Cleaned first, so the loop can rely on positive sequence lengths and on a byte following 0xC2.
  const std::string text = sanitize_utf8(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const int n = support::utf8_sequence_length(text, i);
      // C1 control characters (U+0080 to U+009F, encoded C2 80 to C2 9F) are not printable.
      if (c == 0xC2 && std::uint8_t(text[i + 1]) < 0xA0) {
        out += fmt::format("\\u{{{:x}}}", std::uint8_t(text[i + 1]));
      } else {
        out.append(text, i, static_cast<std::size_t>(n));
      }
      i += static_cast<std::size_t>(n);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(frames_.size() * 2, ' ');
}

// A value after a key needs nothing, as key() has already placed the comma and line break. At the
// top level nothing is added either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.has_value) out_ += ',';
  frame.has_value = true;
  if (layout_ == Layout::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  before_value();
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::float64(double value) {
  // JSON has no NaN or infinity, so null stands in. Tested before before_value, because null()
  // calls it too and a second call would add a stray comma.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_float64(value);
}

void Writer::float32(float value) {
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_float32(value);
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::begin_object() {
  // Runs before the push, so the comma belongs to the enclosing container and the new frame starts
  // empty.
  before_value();
  out_ += '{';
  frames_.push_back({});
}

// The key takes the member's comma and indentation; the flag then keeps its value on the same
// line.
void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

// Needs an open container. The frame is popped before indenting, which lines the bracket up with
// the line that opened it; an empty container stays `{}` or `[]` in both layouts.
void Writer::close(char bracket) {
  const bool had_value = frames_.back().has_value;
  frames_.pop_back();
  if (had_value && layout_ == Layout::Pretty) newline_indent();
  out_ += bracket;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back({});
}

void Writer::end_array() { close(']'); }

}  // namespace ombrel::records::json
