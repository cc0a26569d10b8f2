#pragma once
// What the record readers read from: a parsed command argument (an nlohmann::json value, whose
// objects hold their members sorted by name) or JSON text (a file or a database column), parsed by
// the strict reader below into a tree that keeps members in text order, repeated keys and the byte
// offsets needed to say where a fault is ("... at line 1 column 23").
//
// A reader sees every source through a node type with the same small interface, and the source's
// `mode`, which decides the few places where the readers' behaviour depends on where the value came
// from:
// - Argument: a parsed command argument;
// - Text: stored JSON text, read value by value (faults carry their line and column, an array longer
//   than its record leaves "trailing characters");
// - Buffered: a value buffered whole before it is read, as the tagged and untagged unions do (an
//   array longer than its record is "N elements in sequence", a unit variant also takes {}).
#include "support/json_depth.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::records::json {

template <class T>
using Result = std::expected<T, std::string>;

enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

enum class Mode { Argument, Text, Buffered };

// ---------------------------------------------------------------------------------------------
// The strict reader's tree.

struct TextMember;

struct TextValue {
  Kind kind = Kind::Null;
  std::uint32_t begin = 0;  // offset of the value's first byte
  std::uint32_t end = 0;    // offset just past its last byte
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<TextValue> elements;
  std::vector<TextMember> members;  // in text order, repeated keys kept
};

struct TextMember {
  std::string key;
  std::uint32_t key_end = 0;  // offset just past the key's closing quote
  TextValue value;
};

struct TextDocument {
  std::string_view text;
  TextValue root;
};

// Parses one JSON value at the start of `text` (after whitespace). What follows the value is left
// for `check_end`. A syntax error gives the reader's message with its line and column.
Result<TextDocument> parse_text(std::string_view text);
// Refuses anything but whitespace after the root value ("trailing characters at line 1 column 9").
Result<void> check_end(const TextDocument& document);

// The deepest nesting of arrays and objects any reader takes.
inline constexpr int kDepthLimit = support::kJsonDepthLimit;

// Parses a JSON document from outside (a message from the page, a request line, a token file) into
// an nlohmann value. Nesting deeper than kDepthLimit is refused before the value is built ("recursion
// limit exceeded at line 1 column 130"), so no later copy or walk of the value can run out of stack;
// malformed text is refused with "invalid JSON".
Result<nlohmann::json> parse_document(std::string_view text);

// `message` completed with the line and column of byte offset `index` ("{message} at line {} column {}").
// A peeked position names the byte at `index` itself, the other the byte before it.
std::string locate(std::string_view text, std::string message, std::size_t index, bool peeked);
// The offset of the first byte at or after `index` that is not JSON whitespace.
std::size_t skip_whitespace(std::string_view text, std::size_t index);

// ---------------------------------------------------------------------------------------------
// Node types.

// A parsed command argument (or, in Buffered mode, a value buffered from one).
template <Mode M>
class JsonNode {
 public:
  static constexpr Mode mode = M;
  explicit JsonNode(const nlohmann::json& value) : value_(&value) {}
  template <Mode Other>
  JsonNode<Other> as() const {
    return JsonNode<Other>(*value_);
  }

  Kind kind() const {
    switch (value_->type()) {
      case nlohmann::json::value_t::boolean: return Kind::Bool;
      case nlohmann::json::value_t::number_unsigned: return Kind::Unsigned;
      case nlohmann::json::value_t::number_integer:
        return value_->get<std::int64_t>() >= 0 ? Kind::Unsigned : Kind::Signed;
      case nlohmann::json::value_t::number_float: return Kind::Float;
      case nlohmann::json::value_t::string: return Kind::String;
      case nlohmann::json::value_t::array: return Kind::Array;
      case nlohmann::json::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }
  bool boolean() const { return value_->get<bool>(); }
  std::uint64_t unsigned_value() const {
    return value_->is_number_unsigned() ? value_->get<std::uint64_t>()
                                        : static_cast<std::uint64_t>(value_->get<std::int64_t>());
  }
  std::int64_t signed_value() const { return value_->get<std::int64_t>(); }
  double float_value() const { return value_->get<double>(); }
  std::string_view string() const { return value_->get_ref<const std::string&>(); }

  std::size_t size() const { return value_->size(); }
  JsonNode element(std::size_t i) const { return JsonNode((*value_)[i]); }

  // Calls visit(key, value, member) for each member, in ascending byte order of the keys, until
  // one call fails.
  template <class Visit>
  Result<void> members(Visit&& visit) const {
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      auto done = visit(std::string_view(it.key()), JsonNode(it.value()), Member{});
      if (!done) return done;
    }
    return {};
  }

  // Arguments and values buffered from them carry no positions.
  struct Member {
    std::string at_key_end(std::string message) const { return message; }
    std::string at_key_colon(std::string message) const { return message; }
  };
  std::string after(std::string message) const { return message; }
  std::string before(std::string message) const { return message; }
  std::string peek_begin(std::string message) const { return message; }
  std::string peek_inner(std::string message) const { return message; }
  std::string after_member_value(const JsonNode&, std::string message) const { return message; }

 private:
  const nlohmann::json* value_;
};

// A value of the strict reader's tree (Text mode locates faults, Buffered mode does not).
template <Mode M>
class TextNode {
 public:
  static constexpr Mode mode = M;
  TextNode(const TextValue& value, std::string_view text) : value_(&value), text_(text) {}
  template <Mode Other>
  TextNode<Other> as() const {
    return TextNode<Other>(*value_, text_);
  }

  Kind kind() const { return value_->kind; }
  bool boolean() const { return value_->boolean; }
  std::uint64_t unsigned_value() const { return value_->unsigned_value; }
  std::int64_t signed_value() const { return value_->signed_value; }
  double float_value() const { return value_->float_value; }
  std::string_view string() const { return value_->string; }

  std::size_t size() const { return value_->kind == Kind::Array ? value_->elements.size() : value_->members.size(); }
  TextNode element(std::size_t i) const { return TextNode(value_->elements[i], text_); }

  class Member {
   public:
    Member(const TextMember& member, std::string_view text) : member_(&member), text_(text) {}
    std::string at_key_end(std::string message) const {
      return locate_if(std::move(message), member_->key_end, false);
    }
    // Where the reader stands after the key and the whitespace that follows it.
    std::string at_key_colon(std::string message) const {
      return locate_if(std::move(message), skip_whitespace(text_, member_->key_end), false);
    }

   private:
    std::string locate_if(std::string message, std::size_t index, bool peeked) const {
      return M == Mode::Text ? locate(text_, std::move(message), index, peeked) : message;
    }
    const TextMember* member_;
    std::string_view text_;
  };

  // Members in text order, repeated keys included.
  template <class Visit>
  Result<void> members(Visit&& visit) const {
    for (const TextMember& m : value_->members) {
      auto done = visit(std::string_view(m.key), TextNode(m.value, text_), Member(m, text_));
      if (!done) return done;
    }
    return {};
  }

  // Fault after the whole value was read (a scalar, or a container including its closing bracket).
  std::string after(std::string message) const { return locate_if(std::move(message), value_->end, false); }
  // Fault before the value was read (a container that was only looked at).
  std::string before(std::string message) const { return locate_if(std::move(message), value_->begin, false); }
  // Fault at the value's first byte, as the reader peeked it ("expected value").
  std::string peek_begin(std::string message) const { return locate_if(std::move(message), value_->begin, true); }
  // Fault at the first byte inside an opening bracket.
  std::string peek_inner(std::string message) const {
    return locate_if(std::move(message), skip_whitespace(text_, value_->begin + 1), true);
  }
  // Fault after one member's value of this object and the whitespace after it.
  std::string after_member_value(const TextNode& member_value, std::string message) const {
    return locate_if(std::move(message), skip_whitespace(text_, member_value.value_->end), false);
  }

 private:
  std::string locate_if(std::string message, std::size_t index, bool peeked) const {
    return M == Mode::Text ? locate(text_, std::move(message), index, peeked) : message;
  }
  const TextValue* value_;
  std::string_view text_;
};

// How a fault message names the value that was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
template <class N>
std::string describe(const N& node);

std::string describe_float(double value);
std::string describe_string(std::string_view text);

template <class N>
std::string describe(const N& node) {
  switch (node.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return node.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(node.unsigned_value()) + "`";
    case Kind::Signed: return "integer `" + std::to_string(node.signed_value()) + "`";
    case Kind::Float: return describe_float(node.float_value());
    case Kind::String: return describe_string(node.string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace ombrel::records::json
