#pragma once
// AppError: the one error of every command handler, and the AWS failure kind it carries.
//
//   return std::unexpected(AppError::configuration("Page size must be at least 1"));
//   return std::unexpected(AppError::aws_call(AwsErrorKind::Throttled, "sqs:ReceiveMessage", queue_url,
//                                             std::nullopt, std::nullopt, message));
//
// Two JSON forms carry the same members: as the error of a command (`to_command_error`, a JSON value
// whose objects hold their members in ascending byte order) and embedded in a record or event payload
// (`write_json`, fields in declaration order). Writing never fails; texts that are not valid UTF-8 are
// written with U+FFFD in place of the invalid bytes.
#include "records/json_writer.hpp"
#include "support/text.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombrel::records {

enum class AwsErrorKind { AccessDenied, Credentials, NotFound, Throttled, Network, Other };

// "access_denied", "credentials", "not_found", "throttled", "network", "other".
std::string_view spelling(AwsErrorKind kind);
// The enumerator's name: "AccessDenied" ... "Other".
std::string_view enumerator_name(AwsErrorKind kind);

class AppError {
 public:
  struct AwsSdk {
    std::string message;
    bool operator==(const AwsSdk&) const = default;
  };
  struct Database {
    std::string message;
    bool operator==(const Database&) const = default;
  };
  struct Serialization {
    std::string message;
    bool operator==(const Serialization&) const = default;
  };
  struct Configuration {
    std::string message;
    bool operator==(const Configuration&) const = default;
  };
  struct QueueNotFound {
    std::string queue_name;
    bool operator==(const QueueNotFound&) const = default;
  };
  struct MessageNotFound {
    std::string message_id;
    bool operator==(const MessageNotFound&) const = default;
  };
  struct LiveReceiptHandleRequired {
    std::string queue_url;
    std::string message_id;
    bool operator==(const LiveReceiptHandleRequired&) const = default;
  };
  struct Network {
    std::string message;
    bool operator==(const Network&) const = default;
  };
  struct AwsCall {
    AwsErrorKind kind = AwsErrorKind::Other;
    std::string operation;  // the IAM action of the failed call, "sqs:ListQueues"
    std::string resource;   // what the call was about: a region, a queue URL, a bucket and key
    std::optional<std::string> code;        // the service's error code
    std::optional<std::string> kms_action;  // "kms:GenerateDataKey" when the queue's KMS key is at fault
    std::string message;                    // "{operation} failed for {resource}: {text}"
    bool operator==(const AwsCall&) const = default;
  };
  struct Internal {
    std::string message;
    bool operator==(const Internal&) const = default;
  };

  // The variants in their fixed order.
  using Variant = std::variant<AwsSdk, Database, Serialization, Configuration, QueueNotFound, MessageNotFound,
                               LiveReceiptHandleRequired, Network, AwsCall, Internal>;

  // Implicit from any variant record: `AppError e = AppError::Database{"..."};`.
  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, AppError>)
  AppError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT(google-explicit-constructor)

  static AppError aws_sdk(std::string message) { return AwsSdk{std::move(message)}; }
  static AppError database(std::string message) { return Database{std::move(message)}; }
  static AppError serialization(std::string message) { return Serialization{std::move(message)}; }
  static AppError configuration(std::string message) { return Configuration{std::move(message)}; }
  // The names these carry come from outside (the page sent them and none was found): they are shown
  // as `support::shown_text` shows a name, escaped and cut.
  static AppError queue_not_found(std::string_view queue_name) { return QueueNotFound{shown_name(queue_name)}; }
  static AppError message_not_found(std::string_view message_id) { return MessageNotFound{shown_name(message_id)}; }
  static AppError live_receipt_handle_required(std::string_view queue_url, std::string_view message_id) {
    return LiveReceiptHandleRequired{shown_name(queue_url), shown_name(message_id)};
  }
  static AppError network(std::string message) { return Network{std::move(message)}; }
  static AppError aws_call(AwsErrorKind kind, std::string operation, std::string resource,
                           std::optional<std::string> code, std::optional<std::string> kms_action,
                           std::string message) {
    return AwsCall{kind, std::move(operation), std::move(resource), std::move(code), std::move(kms_action),
                   std::move(message)};
  }
  static AppError internal(std::string message) { return Internal{std::move(message)}; }

  // A failure of the database access layer: `Database` with the layer's own text, unchanged.
  static AppError from_database_error(std::string_view layer_text) { return Database{std::string(layer_text)}; }

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  // The AWS failure kind when this is an `AwsCall`.
  std::optional<AwsErrorKind> aws_kind() const;

  // The variant's name: "AwsSdk" ... "Internal".
  std::string_view variant_name() const;

  // The one-line text for logs, events and stored error texts: "Database error: {message}",
  // "Queue not found: {queue_name}", ...; an `AwsCall` shows its message unchanged.
  std::string display_text() const;

  // The field-by-field form used when start-up fails:
  // `AwsCall { kind: Throttled, operation: "sqs:ListQueues", ..., code: None, kms_action: Some("x"), ... }`.
  std::string diagnostic() const;

  // The error of a command: {"Variant": {fields}}, every object's members in ascending byte order.
  nlohmann::json to_command_error() const;

  // Embedded in a record: {"Variant":{fields in declaration order}}, written in place.
  void write_json(json::Writer& writer) const;
  // The embedded form as compact text.
  std::string to_json() const;

  bool operator==(const AppError&) const = default;

 private:
  static std::string shown_name(std::string_view name) { return support::shown_text(name, support::kShownNameBytes); }

  Variant value_;
};

}  // namespace ombrel::records
