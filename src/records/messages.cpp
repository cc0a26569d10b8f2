/*
 * Flattens a message's two attribute maps into one of plain texts.
 */
#include "records/messages.hpp"

namespace ombrel::records {

TextMap message_attribute_text_map(const TextMap& system_attributes, const MessageAttributeMap& message_attributes) {
  TextMap texts = system_attributes;
  for (const auto& [name, attribute] : message_attributes) {
    // An empty string value is still a value, so it wins over the binary one.
    if (attribute.string_value) {
      texts.insert_or_assign(name, *attribute.string_value);
    } else if (attribute.binary_value_base64) {
      texts.insert_or_assign(name, *attribute.binary_value_base64);
    }
  }
  return texts;
}

}  // namespace ombrel::records
