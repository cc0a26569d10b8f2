/*
 * Turns an application error into its texts and JSON forms. The tables in the codec namespace give
 * the variants' fields their keys and order, and the diagnostic text and both JSON forms walk
 * those tables instead of naming fields themselves. Each conversion visits the active alternative
 * of the error's variant and picks an overloaded helper by field type. The one-line display text
 * is the exception: it is spelled out per variant. The variant's name, looked up by its index,
 * heads the diagnostic and is the outer key in both JSON forms.
 */
#include "records/app_error.hpp"

#include "records/codec.hpp"

#include <array>

namespace ombrel::records {
namespace codec {

// Listed in the enumerators' declaration order, the same order as kKindNames below.
template <>
struct EnumTraits<AwsErrorKind> {
  static constexpr std::array<std::string_view, 6> spellings{"access_denied", "credentials", "not_found",
                                                             "throttled",     "network",     "other"};
};

// Serves the variants whose single field is `message`; `#Variant` puts the variant's own name into
// the expecting text. Variants with other fields get their traits by hand below.
#define OMBREL_MESSAGE_VARIANT(Variant)                                            \
  template <>                                                                      \
  struct RecordTraits<AppError::Variant> {                                         \
    static constexpr std::string_view expecting = "struct variant AppError::" #Variant; \
    static constexpr auto fields = std::tuple{field("message", &AppError::Variant::message)}; \
  };
OMBREL_MESSAGE_VARIANT(AwsSdk)
OMBREL_MESSAGE_VARIANT(Database)
OMBREL_MESSAGE_VARIANT(Serialization)
OMBREL_MESSAGE_VARIANT(Configuration)
OMBREL_MESSAGE_VARIANT(Network)
OMBREL_MESSAGE_VARIANT(Internal)
#undef OMBREL_MESSAGE_VARIANT

template <>
struct RecordTraits<AppError::QueueNotFound> {
  static constexpr std::string_view expecting = "struct variant AppError::QueueNotFound";
  static constexpr auto fields = std::tuple{field("queue_name", &AppError::QueueNotFound::queue_name)};
};

template <>
struct RecordTraits<AppError::MessageNotFound> {
  static constexpr std::string_view expecting = "struct variant AppError::MessageNotFound";
  static constexpr auto fields = std::tuple{field("message_id", &AppError::MessageNotFound::message_id)};
};

template <>
struct RecordTraits<AppError::LiveReceiptHandleRequired> {
  using R = AppError::LiveReceiptHandleRequired;
  static constexpr std::string_view expecting = "struct variant AppError::LiveReceiptHandleRequired";
  static constexpr auto fields = std::tuple{field("queue_url", &R::queue_url), field("message_id", &R::message_id)};
};

template <>
struct RecordTraits<AppError::AwsCall> {
  using R = AppError::AwsCall;
  static constexpr std::string_view expecting = "struct variant AppError::AwsCall";
  // This order shows in the output: diagnostic() prints the fields as listed here, kind first and
  // message last.
  static constexpr auto fields =
      std::tuple{field("kind", &R::kind),         field("operation", &R::operation),   field("resource", &R::resource),
                 field("code", &R::code),         field("kms_action", &R::kms_action), field("message", &R::message)};
};

}  // namespace codec

namespace {

// Indexed by the variant's index, so the order must be that of AppError::Variant: QueueNotFound is
// alternative 4 and Internal is 9. A name out of place would label errors wrongly in the
// diagnostic and in both JSON forms.
constexpr std::array<std::string_view, 10> kVariantNames{"AwsSdk",          "Database",
                                                         "Serialization",   "Configuration",
                                                         "QueueNotFound",   "MessageNotFound",
                                                         "LiveReceiptHandleRequired", "Network",
                                                         "AwsCall",         "Internal"};

// Indexed by the enumerator's numeric value: Throttled is 3 and so reads the fourth name.
constexpr std::array<std::string_view, 6> kKindNames{"AccessDenied", "Credentials", "NotFound",
                                                     "Throttled",    "Network",     "Other"};

// One overload per field type found in the variants; a field of a new type needs one here and one
// among the command_error_value overloads.
std::string debug_value(const std::string& value) { return json::debug_quote(value); }
std::string debug_value(const std::optional<std::string>& value) {
  return value ? "Some(" + json::debug_quote(*value) + ")" : "None";
}
std::string debug_value(AwsErrorKind kind) { return std::string(enumerator_name(kind)); }

}  // namespace

std::string_view spelling(AwsErrorKind kind) { return codec::spelling_of(kind); }

std::string_view enumerator_name(AwsErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// Empty for every other variant, AppError::Network included, although a kind of that name exists.
std::optional<AwsErrorKind> AppError::aws_kind() const {
  if (const auto* call = get_if<AwsCall>()) return call->kind;
  return std::nullopt;
}

std::string_view AppError::variant_name() const { return kVariantNames[value_.index()]; }

std::string AppError::display_text() const {
  // There is no catch-all overload, so a variant added without its own text fails to compile.
  struct Display {
    std::string operator()(const AwsSdk& e) const { return "AWS SDK error: " + e.message; }
    std::string operator()(const Database& e) const { return "Database error: " + e.message; }
    std::string operator()(const Serialization& e) const { return "Serialization error: " + e.message; }
    std::string operator()(const Configuration& e) const { return "Configuration error: " + e.message; }
    std::string operator()(const QueueNotFound& e) const { return "Queue not found: " + e.queue_name; }
    std::string operator()(const MessageNotFound& e) const { return "Message not found: " + e.message_id; }
    std::string operator()(const LiveReceiptHandleRequired& e) const {
      // The queue URL is left out here; the diagnostic and the JSON forms still carry it.
      return "Live receipt handle required for message: " + e.message_id;
    }
    std::string operator()(const Network& e) const { return "Network error: " + e.message; }
    // No prefix is added, because the message already names the operation and the resource.
    std::string operator()(const AwsCall& e) const { return e.message; }
    std::string operator()(const Internal& e) const { return "Internal error: " + e.message; }
  };
  return std::visit(Display{}, value_);
}

std::string AppError::diagnostic() const {
  return std::visit(
      [&](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        std::string out(variant_name());
        out += " { ";
        bool first = true;
        // The key and member pointer come from RecordTraits, so QueueNotFound for "a" gives
        // `QueueNotFound { queue_name: "a" }`. `first` keeps the comma off the leading field.
        codec::for_each_field<V>([&](auto, const auto& f) {
          if (!first) out += ", ";
          first = false;
          out += f.key;
          out += ": ";
          out += debug_value(variant.*(f.member));
        });
        out += " }";
        return out;
      },
      value_);
}

void AppError::write_json(json::Writer& writer) const {
  writer.begin_object();
  // The variant's name is the only key of the outer object, as in {"Database":{"message":"x"}}.
  writer.key(variant_name());
  std::visit([&](const auto& variant) { codec::write_record(writer, variant); }, value_);
  writer.end_object();
}

std::string AppError::to_json() const {
  std::string out;
  // A starting capacity, not a limit: longer texts grow the string.
  out.reserve(128);
  json::Writer writer(out);
  write_json(writer);
  return out;
}

namespace {

nlohmann::json command_error_value(const std::string& text) { return json::sanitize_utf8(text); }
// An absent text becomes null, so its key stays in the object.
nlohmann::json command_error_value(const std::optional<std::string>& text) {
  return text ? command_error_value(*text) : nlohmann::json(nullptr);
}
// Uses the JSON spelling, "throttled", where the diagnostic prints "Throttled".
nlohmann::json command_error_value(AwsErrorKind kind) { return std::string(spelling(kind)); }

}  // namespace

nlohmann::json AppError::to_command_error() const {
  // nlohmann's objects keep their members sorted by name; texts are made valid UTF-8 so that the
  // value can always be dumped.
  nlohmann::json fields = nlohmann::json::object();
  std::visit(
      [&](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        // Insertion order is lost here: an AwsCall comes out as code, kind, kms_action, message,
        // operation, resource.
        codec::for_each_field<V>(
            [&](auto, const auto& f) { fields[std::string(f.key)] = command_error_value(variant.*(f.member)); });
      },
      value_);
  nlohmann::json error = nlohmann::json::object();
  error[std::string(variant_name())] = std::move(fields);
  return error;
}

}  // namespace ombrel::records
