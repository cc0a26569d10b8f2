#pragma once
// The JSON writer of every record: one pass into one growable text buffer, members in the order the
// caller writes them, no intermediate document.
//
// Strings are escaped the one way the program writes JSON: '"' and '\' get a backslash, U+0008,
// U+0009, U+000A, U+000C and U+000D become \b \t \n \f \r, the other characters below U+0020 become
// \u00xx (lower-case hex), and everything else ('/', U+007F and all non-ASCII included) is written
// unchanged as UTF-8. Text that is not valid UTF-8 is written with each invalid sequence replaced by
// U+FFFD, so writing never fails. Floats are written in their shortest round-trip form ("0.98",
// "320.0", "1e-7"); a float that is not finite is written as null.
//
// Two layouts: compact (no whitespace at all) and pretty (the files preferences.json and
// window-state.json): each member or element on a line of its own, indented by two spaces per level,
// "key": value, an empty object or array as {} or [], and no line feed after the last brace.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::records::json {

enum class Layout { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  Layout layout() const { return layout_; }

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void float64(double value);
  void float32(float value);
  void string(std::string_view text);

  void begin_object();
  void key(std::string_view name);
  void end_object();

  void begin_array();
  void end_array();

 private:
  void before_value();
  void newline_indent();
  void close(char bracket);

  std::string& out_;
  Layout layout_;
  // One entry per open container: whether it holds a value yet.
  struct Frame {
    bool has_value = false;
  };
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string (quotes included) with the escaping above.
void append_quoted(std::string& out, std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (each maximal invalid subpart counts as
// one), unchanged when it is valid.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Shortest round-trip decimal text of a finite float: digits with a decimal point ("100.0", "0.001",
// "1.5") while the decimal exponent stays within range, else scientific ("1e16", "1.5e-7").
std::string format_float64(double value);
std::string format_float32(float value);

// A text quoted the way diagnostics show it: in double quotes, with \" \\ \n \r \t \0 and \u{..}
// escapes for the other control characters.
std::string debug_quote(std::string_view text);

}  // namespace ombrel::records::json
