/*
 * Words the reader's refusals as plain strings. Names are set in backquotes, and both unknown-name
 * texts end with the list that one_of builds. No text here holds a position: where one is wanted,
 * the readers in the header pass the string through a node or member.
 */
#include "records/codec.hpp"

namespace ombrel::records::codec {
namespace {

std::string backquoted(std::string_view name) { return "`" + std::string(name) + "`"; }

}  // namespace

// Names keep the span's order. Both callers below handle an empty list themselves, so "nothing"
// appears only when one_of is called directly.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return backquoted(names[0]);
    case 2: return backquoted(names[0]) + " or " + backquoted(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += backquoted(names[i]);
      }
      return out;
    }
  }
}

std::string missing_field_text(std::string_view key) { return "missing field " + backquoted(key); }

std::string duplicate_field_text(std::string_view key) { return "duplicate field " + backquoted(key); }

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names) {
  // Without this case the text would end in "expected nothing".
  if (names.empty()) return "unknown field " + backquoted(key) + ", there are no fields";
  return "unknown field " + backquoted(key) + ", expected " + one_of(names);
}

std::string unknown_variant_text(std::string_view given, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant " + backquoted(given) + ", there are no variants";
  return "unknown variant " + backquoted(given) + ", expected " + one_of(names);
}

// `expected` is a finished phrase, often made by length_text or elements_in_sequence_text.
std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string length_text(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence_text(std::size_t count) {
  // Zero takes the plural: an unwanted element after a unit variant's tag gives "invalid length 1,
  // expected 0 elements in sequence".
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace ombrel::records::codec
