#pragma once
// The record codec: a record declares its fields once (JSON key, member, whether it is required,
// optional or has a default), and the same declaration drives the reader (object form and array
// form, from a command argument or from stored text) and the writer (compact or pretty).
//
//   template <>
//   struct RecordTraits<CancelFetchRequest> {
//     static constexpr std::string_view expecting = "struct CancelFetchRequest";
//     static constexpr auto fields = std::tuple{field("queue_url", &CancelFetchRequest::queue_url)};
//   };
//
// The reader's refusals are the JSON reader's texts ("missing field `queue_id`", "invalid type: null,
// expected a string", "invalid length 3, expected struct X with 6 elements", ...); read from text they
// end with the fault's line and column. Enumerations declare their spellings in EnumTraits and are
// read as a string or as a one-member object whose value is null; the tagged unions (internally
// tagged by a key, externally tagged with data) are read through the helpers at the end.
//
// Used by the records module's own sources; other modules use the typed functions of the record
// headers.
#include "records/app_error.hpp"
#include "records/json_source.hpp"
#include "records/json_writer.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrel::records::codec {

using json::Kind;
using json::Layout;
using json::Mode;
using json::Result;
using json::Writer;

// ---------------------------------------------------------------------------------------------
// Refusal texts.

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_text(std::string_view given, std::span<const std::string_view> names);
std::string invalid_length_text(std::size_t length, std::string_view expected);
// "struct X with 1 element", "struct X with 6 elements".
std::string length_text(std::string_view expecting, std::size_t count);
// "1 element in sequence", "2 elements in sequence".
std::string elements_in_sequence_text(std::size_t count);

template <class N>
bool is_container(const N& node) {
  return node.kind() == Kind::Array || node.kind() == Kind::Object;
}

// "invalid type: {found}, expected {expected}", located where the reader stands after the value
// (a container is refused before it is entered).
template <class N>
std::string invalid_type(const N& node, std::string_view expected) {
  std::string message = "invalid type: " + json::describe(node) + ", expected " + std::string(expected);
  return is_container(node) ? node.before(std::move(message)) : node.after(std::move(message));
}

template <class N>
std::string invalid_value(const N& node, std::string_view expected) {
  std::string message = "invalid value: " + json::describe(node) + ", expected " + std::string(expected);
  return is_container(node) ? node.before(std::move(message)) : node.after(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Declarations.

enum class Presence : std::uint8_t {
  Required,  // must be there (in the object form) or have its element (in the array form)
  Optional,  // std::optional: absent or null gives none; the array form still needs its element
  Default,   // absent gives the value-initialised value; trailing array elements may be left off
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class T>
struct Field {
  using value_type = T;
  std::string_view key;
  T R::*member;
  Presence presence;
  bool omit_when_none = false;  // the writer leaves the key out when the optional holds none
  bool omit_in_file = false;    // the pretty (file) form leaves the key out

  constexpr Field with_default() const {
    Field f = *this;
    f.presence = Presence::Default;
    return f;
  }
  constexpr Field omitted_when_none() const {
    Field f = *this;
    f.omit_when_none = true;
    return f;
  }
  constexpr Field omitted_in_file() const {
    Field f = *this;
    f.omit_in_file = true;
    return f;
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member, is_optional_v<T> ? Presence::Optional : Presence::Required};
}

// Specialised per record: `expecting` ("struct X" or "struct variant E::V"), `fields` (a tuple of
// Field), and optionally `deny_unknown_fields = true`.
template <class R>
struct RecordTraits;

template <class R>
concept Record = requires { RecordTraits<R>::fields; };

// Specialised per enumeration without data: `spellings`, indexed by the enumerator's value.
template <class E>
struct EnumTraits;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumTraits<E>::spellings; };

template <Enumeration E>
constexpr std::string_view spelling_of(E value) {
  return EnumTraits<E>::spellings[static_cast<std::size_t>(value)];
}

template <Enumeration E>
constexpr std::optional<E> enum_from_spelling(std::string_view text) {
  const auto& names = EnumTraits<E>::spellings;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class R>
constexpr bool denies_unknown_fields() {
  if constexpr (requires { RecordTraits<R>::deny_unknown_fields; }) {
    return RecordTraits<R>::deny_unknown_fields;
  } else {
    return false;
  }
}

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;

template <class R, class F>
constexpr void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(RecordTraits<R>::fields)), ...);
  }(std::make_index_sequence<field_count<R>>{});
}

template <class R>
constexpr auto field_keys() {
  std::array<std::string_view, field_count<R>> keys{};
  for_each_field<R>([&](auto index, const auto& f) { keys[index] = f.key; });
  return keys;
}

template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Records.

// The object form: members in the node's visiting order; `visit_members(visit)` calls
// visit(key, value, member) for each member to consider.
template <Record R, class N, class Members>
Result<R> read_struct_members(const N& container, Members&& visit_members) {
  R record{};
  std::array<bool, field_count<R>> seen{};
  auto visit = [&](std::string_view key, const auto& value, const auto& member) -> Result<void> {
    Result<void> outcome;
    bool matched = false;
    for_each_field<R>([&](auto index, const auto& f) {
      if (matched || f.key != key) return;
      matched = true;
      if (seen[index]) {
        outcome = std::unexpected(member.at_key_colon(duplicate_field_text(f.key)));
        return;
      }
      seen[index] = true;
      using T = typename std::remove_cvref_t<decltype(f)>::value_type;
      auto read = Codec<T>::read(value);
      if (!read) {
        outcome = std::unexpected(std::move(read).error());
      } else {
        record.*(f.member) = std::move(*read);
      }
    });
    if (!matched && denies_unknown_fields<R>()) {
      static constexpr auto keys = field_keys<R>();
      return std::unexpected(member.at_key_end(unknown_field_text(key, keys)));
    }
    return outcome;
  };
  OMBREL_TRY_VOID(visit_members(visit));

  std::optional<std::string> missing;
  for_each_field<R>([&](auto index, const auto& f) {
    if (seen[index] || missing) return;
    if (f.presence == Presence::Required) missing = container.after(missing_field_text(f.key));
  });
  if (missing) return std::unexpected(std::move(*missing));
  return record;
}

// The array form: the elements from `first` on are the fields' values in declaration order.
template <Record R, class N>
Result<R> read_struct_elements(const N& container, std::size_t first = 0) {
  constexpr std::size_t count = field_count<R>;
  const std::size_t given = container.size() - first;
  R record{};
  std::optional<std::string> fault;
  for_each_field<R>([&](auto index, const auto& f) {
    if (fault) return;
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    if (index < given) {
      auto read = Codec<T>::read(container.element(first + index));
      if (!read) {
        fault = std::move(read).error();
      } else {
        record.*(f.member) = std::move(*read);
      }
    } else if (f.presence != Presence::Default) {
      fault = container.after(invalid_length_text(index, length_text(RecordTraits<R>::expecting, count)));
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  if (given > count) {
    if constexpr (N::mode == Mode::Argument) {
      return std::unexpected(invalid_length_text(container.size(), "fewer elements in array"));
    } else if constexpr (N::mode == Mode::Text) {
      return std::unexpected(container.element(first + count).peek_begin("trailing characters"));
    } else {
      return std::unexpected(invalid_length_text(given, elements_in_sequence_text(count)));
    }
  }
  return record;
}

template <Record R, class N>
Result<R> read_record(const N& node) {
  switch (node.kind()) {
    case Kind::Object:
      return read_struct_members<R>(node, [&](auto&& visit) { return node.members(visit); });
    case Kind::Array:
      return read_struct_elements<R>(node);
    default:
      return std::unexpected(invalid_type(node, RecordTraits<R>::expecting));
  }
}

// Writes the record's members (without braces) in declaration order.
template <Record R>
void write_fields(Writer& writer, const R& record) {
  for_each_field<R>([&](auto, const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    const T& value = record.*(f.member);
    if constexpr (is_optional_v<T>) {
      if (f.omit_when_none && !value) return;
    }
    if (f.omit_in_file && writer.layout() == Layout::Pretty) return;
    writer.key(f.key);
    Codec<T>::write(writer, value);
  });
}

template <Record R>
void write_record(Writer& writer, const R& record) {
  writer.begin_object();
  write_fields(writer, record);
  writer.end_object();
}

template <Record R>
struct Codec<R> {
  template <class N>
  static Result<R> read(const N& node) {
    return read_record<R>(node);
  }
  static void write(Writer& writer, const R& value) { write_record(writer, value); }
};

// ---------------------------------------------------------------------------------------------
// Enumerations, externally tagged: a string naming the variant, or an object with one member whose
// name is the variant and whose value is the variant's content.

template <class N>
struct VariantAccess {
  std::size_t index = 0;
  std::optional<N> content;  // none for the bare string form
  N node;
  std::optional<std::string> extra_member;  // read from text: a second member, refused after the content
};

// The index of the variant spelled `name`; `locate` places the unknown-variant refusal.
template <class Locate>
Result<std::size_t> identify_variant(std::string_view name, std::span<const std::string_view> names,
                                     const Locate& locate) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(locate(unknown_variant_text(name, names)));
}

template <class N>
Result<VariantAccess<N>> read_variant(const N& node, std::span<const std::string_view> names) {
  if (node.kind() == Kind::String) {
    auto index =
        OMBREL_TRY(identify_variant(node.string(), names, [&](std::string m) { return node.after(std::move(m)); }));
    return VariantAccess<N>{index, std::nullopt, node, std::nullopt};
  }
  if (node.kind() == Kind::Object) {
    const std::size_t size = node.size();
    if constexpr (N::mode == Mode::Text) {
      if (size == 0) return std::unexpected(node.peek_inner("expected value"));
    } else {
      if (size != 1) return std::unexpected(invalid_value(node, "map with a single key"));
    }
    Result<VariantAccess<N>> access = std::unexpected(std::string());
    bool first = true;
    auto done = node.members([&](std::string_view key, const N& value, const auto& member) -> Result<void> {
      if (!first) {
        if (access) access->extra_member = node.after_member_value(*access->content, "expected value");
        return {};
      }
      first = false;
      auto index =
          OMBREL_TRY(identify_variant(key, names, [&](std::string m) { return member.at_key_end(std::move(m)); }));
      access = VariantAccess<N>{index, value, node, std::nullopt};
      return {};
    });
    OMBREL_TRY_VOID(done);
    return access;
  }
  if constexpr (N::mode == Mode::Text) {
    return std::unexpected(node.peek_begin("expected value"));
  } else {
    return std::unexpected(invalid_type(node, "string or map"));
  }
}

// A second member after the content, refused once the content has been read (stored text only).
template <class N>
Result<void> finish_variant(const VariantAccess<N>& access) {
  if (access.extra_member) return std::unexpected(*access.extra_member);
  return {};
}

// A variant without data: its content, when given, must be null (a buffered value also takes {}).
template <class N>
Result<void> read_unit_content(const VariantAccess<N>& access) {
  if (access.content) {
    const N& content = *access.content;
    const bool empty_map = N::mode == Mode::Buffered && content.kind() == Kind::Object && content.size() == 0;
    if (content.kind() != Kind::Null && !empty_map) return std::unexpected(invalid_type(content, "unit"));
  }
  return finish_variant(access);
}

// A variant with one value.
template <class T, class N>
Result<T> read_newtype_content(const VariantAccess<N>& access) {
  if (!access.content) {
    return std::unexpected(access.node.after("invalid type: unit variant, expected newtype variant"));
  }
  auto value = Codec<T>::read(*access.content);
  if (!value) return value;
  OMBREL_TRY_VOID(finish_variant(access));
  return value;
}

template <Enumeration E>
struct Codec<E> {
  template <class N>
  static Result<E> read(const N& node) {
    auto access = OMBREL_TRY(read_variant(node, std::span<const std::string_view>(EnumTraits<E>::spellings)));
    OMBREL_TRY_VOID(read_unit_content(access));
    return static_cast<E>(access.index);
  }
  static void write(Writer& writer, E value) { writer.string(spelling_of(value)); }
};

// ---------------------------------------------------------------------------------------------
// Enumerations, internally tagged: an object holding the tag key (anywhere among its members) and
// the variant's fields, or an array whose first element is the tag and whose other elements are the
// variant's fields. The members other than the tag are buffered and read as the variant's record.

template <class N>
class TaggedBody {
 public:
  using Buffered = decltype(std::declval<N>().template as<Mode::Buffered>());
  TaggedBody(const N& container, std::string_view tag)
      : container_(container.template as<Mode::Buffered>()), tag_(tag) {}

  template <Record R>
  Result<R> read_struct() const {
    if (container_.kind() == Kind::Array) return read_struct_elements<R>(container_, 1);
    return read_struct_members<R>(container_, [&](auto&& visit) {
      return container_.members([&](std::string_view key, const auto& value, const auto& member) -> Result<void> {
        if (key == tag_) return {};
        return visit(key, value, member);
      });
    });
  }

  // A variant without fields: the members are ignored; the array form must end after the tag.
  Result<void> read_unit() const {
    if (container_.kind() == Kind::Array && container_.size() > 1) {
      return std::unexpected(invalid_length_text(container_.size() - 1, elements_in_sequence_text(0)));
    }
    return {};
  }

 private:
  Buffered container_;
  std::string_view tag_;
};

// The tag value: a string naming a variant; a buffered value may also give the variant's index.
template <class N>
Result<std::size_t> read_tag(const N& tag, std::span<const std::string_view> names) {
  if (tag.kind() == Kind::String) {
    return identify_variant(tag.string(), names, [&](std::string m) { return tag.after(std::move(m)); });
  }
  if (N::mode == Mode::Buffered && tag.kind() == Kind::Unsigned) {
    if (tag.unsigned_value() < names.size()) return static_cast<std::size_t>(tag.unsigned_value());
    return std::unexpected(
        invalid_value(tag, "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return std::unexpected(invalid_type(tag, "variant identifier"));
}

// Reads the tag and hands the variant's index and body to `read_body(index, body) -> Result<T>`.
template <class T, class N, class ReadBody>
Result<T> read_internally_tagged(const N& node, std::string_view tag_key, std::string_view expecting,
                                 std::span<const std::string_view> names, ReadBody&& read_body) {
  std::optional<std::size_t> index;
  if (node.kind() == Kind::Object) {
    auto done = node.members([&](std::string_view key, const N& value, const auto& member) -> Result<void> {
      if (key != tag_key) return {};
      if (index) return std::unexpected(member.at_key_colon(duplicate_field_text(tag_key)));
      index = OMBREL_TRY(read_tag(value, names));
      return {};
    });
    OMBREL_TRY_VOID(done);
  } else if (node.kind() == Kind::Array) {
    if (node.size() > 0) {
      index = OMBREL_TRY(read_tag(node.element(0), names));
    }
  } else {
    return std::unexpected(invalid_type(node, expecting));
  }
  if (!index) return std::unexpected(node.after(missing_field_text(tag_key)));
  return read_body(*index, TaggedBody<N>(node, tag_key));
}

// ---------------------------------------------------------------------------------------------
// Plain values.

template <>
struct Codec<std::string> {
  template <class N>
  static Result<std::string> read(const N& node) {
    if (node.kind() != Kind::String) return std::unexpected(invalid_type(node, "a string"));
    return std::string(node.string());
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
  template <class N>
  static Result<bool> read(const N& node) {
    if (node.kind() != Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
    return node.boolean();
  }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
}

template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>)
struct Codec<I> {
  template <class N>
  static Result<I> read(const N& node) {
    if (node.kind() == Kind::Unsigned) {
      if (std::in_range<I>(node.unsigned_value())) return static_cast<I>(node.unsigned_value());
      return std::unexpected(invalid_value(node, integer_name<I>()));
    }
    if (node.kind() == Kind::Signed) {
      if (std::in_range<I>(node.signed_value())) return static_cast<I>(node.signed_value());
      return std::unexpected(invalid_value(node, integer_name<I>()));
    }
    return std::unexpected(invalid_type(node, integer_name<I>()));
  }
  static void write(Writer& writer, I value) {
    if constexpr (std::is_signed_v<I>) {
      writer.integer(value);
    } else {
      writer.unsigned_integer(value);
    }
  }
};

template <class F>
  requires std::floating_point<F>
struct Codec<F> {
  template <class N>
  static Result<F> read(const N& node) {
    switch (node.kind()) {
      case Kind::Unsigned: return static_cast<F>(node.unsigned_value());
      case Kind::Signed: return static_cast<F>(node.signed_value());
      case Kind::Float: return static_cast<F>(node.float_value());
      default: return std::unexpected(invalid_type(node, std::is_same_v<F, float> ? "f32" : "f64"));
    }
  }
  static void write(Writer& writer, F value) {
    if constexpr (std::is_same_v<F, float>) {
      writer.float32(value);
    } else {
      writer.float64(value);
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class N>
  static Result<std::optional<T>> read(const N& node) {
    if (node.kind() == Kind::Null) return std::optional<T>();
    return std::optional<T>(OMBREL_TRY(Codec<T>::read(node)));
  }
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class N>
  static Result<std::vector<T>> read(const N& node) {
    if (node.kind() != Kind::Array) return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
      out.push_back(OMBREL_TRY(Codec<T>::read(node.element(i))));
    }
    return out;
  }
  static void write(Writer& writer, const std::vector<T>& values) {
    writer.begin_array();
    for (const T& value : values) Codec<T>::write(writer, value);
    writer.end_array();
  }
};

// A map from text to values: a JSON object; a name given twice keeps its later value. Written with
// the names in ascending byte order, so that equal maps give equal text.
template <class T>
struct Codec<std::unordered_map<std::string, T>> {
  using Map = std::unordered_map<std::string, T>;
  template <class N>
  static Result<Map> read(const N& node) {
    if (node.kind() != Kind::Object) return std::unexpected(invalid_type(node, "a map"));
    Map out;
    out.reserve(node.size());
    auto done = node.members([&](std::string_view key, const N& value, const auto&) -> Result<void> {
      out.insert_or_assign(std::string(key), OMBREL_TRY(Codec<T>::read(value)));
      return {};
    });
    OMBREL_TRY_VOID(done);
    return out;
  }
  static void write(Writer& writer, const Map& values) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(values.size());
    for (const auto& entry : values) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    writer.begin_object();
    for (const auto* entry : entries) {
      writer.key(entry->first);
      Codec<T>::write(writer, entry->second);
    }
    writer.end_object();
  }
};

// Date-times are only written: RFC 3339 in UTC with the letter Z.
template <>
struct Codec<support::UtcTime> {
  static void write(Writer& writer, const support::UtcTime& value) { writer.string(support::format_rfc3339(value)); }
};

// An AppError inside a record is written in declaration order ({"AwsCall":{"kind":...}}); it is
// never read.
template <>
struct Codec<AppError> {
  static void write(Writer& writer, const AppError& error) { error.write_json(writer); }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

template <class T>
Result<T> read_argument_value(const nlohmann::json& value) {
  return Codec<T>::read(json::JsonNode<Mode::Argument>(value));
}

// Reads one value from the whole of `text`: nothing but whitespace may follow it.
template <class T>
Result<T> read_text(std::string_view text) {
  auto document = OMBREL_TRY(json::parse_text(text));
  auto value = Codec<T>::read(json::TextNode<Mode::Text>(document.root, text));
  if (!value) return value;
  OMBREL_TRY_VOID(json::check_end(document));
  return value;
}

template <class T>
void write_value(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

template <class T>
std::string to_text(const T& value, Layout layout = Layout::Compact) {
  std::string out;
  out.reserve(128);
  Writer writer(out, layout);
  Codec<T>::write(writer, value);
  return out;
}

}  // namespace ombrel::records::codec

namespace ombrel::records {

// Compact JSON text of any record, enumeration, list, map or optional of them (a command's result,
// an event payload, a JSON column).
template <class T>
std::string to_json(const T& value) {
  return codec::to_text(value);
}

// The JSON spelling of an enumeration's value ("send_confirmed"), also its text in database columns.
template <codec::Enumeration E>
constexpr std::string_view spelling(E value) {
  return codec::spelling_of(value);
}

// The value spelled exactly (case-sensitive) `text`, or none.
template <codec::Enumeration E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  return codec::enum_from_spelling<E>(text);
}

// Reads a value from the whole of a stored JSON text (a file or a database column): members in text
// order, a repeated key refused, nothing but whitespace after the value; a refusal names the line and
// column of the fault.
template <class T>
std::expected<T, std::string> from_json(std::string_view text) {
  return codec::read_text<T>(text);
}

}  // namespace ombrel::records
