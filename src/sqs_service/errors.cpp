/*
 * Turns a failed AWS call into an AppError. map_aws_error reduces the failure's form to a code, a
 * network flag and a text; classify_aws_error then picks the kind and the KMS action and cleans
 * the outside text for display. add_sso_login_hint can afterwards extend the message of the
 * finished error.
 */
#include "sqs_service/errors.hpp"

#include "support/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ombrel::sqs_service {
namespace {

using records::AwsErrorKind;

// Changes only A to Z, so the result does not depend on the process locale and UTF-8 bytes pass
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The needles must be in lower case, because callers pass text that ascii_lower has already
// folded.
template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

// Codes are matched by substring, so prefixes and suffixes do not matter:
// "AWS.SimpleQueueService.NonExistentQueue" contains "nonexistentqueue" and gives NotFound. The
// first matching group wins.
AwsErrorKind kind_from_code(const std::string& code) {
  auto lower = ascii_lower(code);
  if (contains_any(lower, std::array<std::string_view, 4>{"expiredtoken", "invalidclienttokenid", "unrecognizedclient",
                                                          "invalidaccesskeyid"}))
    return AwsErrorKind::Credentials;
  if (contains_any(lower, std::array<std::string_view, 2>{"accessdenied", "notauthorized"}))
    return AwsErrorKind::AccessDenied;
  if (contains_any(lower, std::array<std::string_view, 5>{"nonexistentqueue", "queuedoesnotexist", "nosuchkey",
                                                          "nosuchbucket", "resourcenotfound"}))
    return AwsErrorKind::NotFound;
  // The stem covers both "Throttling" and "ThrottledException"; the two codes below must match
  // whole.
  if (lower.find("throttl") != std::string::npos) return AwsErrorKind::Throttled;
  if (lower == "slowdown" || lower == "requestlimitexceeded") return AwsErrorKind::Throttled;
  return AwsErrorKind::Other;
}

// Used only when there is no code to go by, so it looks for phrases, and text it does not
// recognise gives Other.
AwsErrorKind kind_from_message(const std::string& message) {
  auto lower = ascii_lower(message);
  if (contains_any(lower, std::array<std::string_view, 4>{"load credentials", "no credentials", "token has expired",
                                                          "token included in the request is expired"}))
    return AwsErrorKind::Credentials;
  if (contains_any(lower, std::array<std::string_view, 3>{"access denied", "accessdenied", "not authorized"}))
    return AwsErrorKind::AccessDenied;
  return AwsErrorKind::Other;
}

}  // namespace

std::string error_chain_text(const aws::AwsError& failure) { return failure.chain_text(); }

records::AppError classify_aws_error(std::string_view action, std::string_view resource,
                                     const std::optional<std::string>& code, bool network, std::string message) {
  AwsErrorKind kind;
  if (network)
    kind = AwsErrorKind::Network;
  else if (code)
    kind = kind_from_code(*code);
  else
    kind = kind_from_message(message);

  std::optional<std::string> kms_action;
  // The KMS action is chosen apart from the kind: "KmsAccessDenied" on sqs:ReceiveMessage gives
  // AccessDenied together with kms:Decrypt. For an action other than these two it stays empty,
  // even with a KMS code.
  if (code && ascii_lower(*code).find("kms") != std::string::npos) {
    if (action == "sqs:ReceiveMessage")
      kms_action = "kms:Decrypt";
    else if (action == "sqs:SendMessage")
      kms_action = "kms:GenerateDataKey";
  }
  // The resource and the message come from outside (a region or queue URL the page sent, a peer's
  // text): they reach the page and the log escaped, cut and without a URL's password.
  return records::AppError::aws_call(kind, std::string(action), support::shown_text(resource, support::kShownNameBytes),
                                     code, std::move(kms_action),
                                     support::shown_text(message, support::kShownMessageBytes));
}

records::AppError map_aws_error(std::string_view action, std::string_view resource, const aws::AwsError& failure) {
  std::optional<std::string> code;
  bool network = false;
  std::string text;
  // Only the service form sets a code. Construction and response failures leave both code and flag
  // unset, so their kind is read from the message: a chain text with "no credentials" gives
  // Credentials.
  switch (failure.form) {
    case aws::AwsErrorForm::service:
      code = failure.code;
      text = failure.display;
      // An answer that named no error (not JSON, not UTF-8, a proxy's page): its status is all
      // the endpoint said.
      if (!code && failure.http_status != 0) text += fmt::format(" (HTTP status {})", failure.http_status);
      break;
    case aws::AwsErrorForm::timeout:
    case aws::AwsErrorForm::dispatch:
      network = true;
      text = error_chain_text(failure);
      break;
    case aws::AwsErrorForm::construction:
    case aws::AwsErrorForm::response:
      text = error_chain_text(failure);
      break;
  }
  return classify_aws_error(action, resource, code, network,
                            fmt::format("{} failed for {}: {}", action,
                                        support::shown_text(resource, support::kShownNameBytes), text));
}

records::AppError add_sso_login_hint(records::AppError error, std::string_view profile) {
  // get_if gives null for the other kinds of error, which are then returned as they came. The
  // pointer refers into `error` itself, so the message is changed in place.
  if (auto* call = std::get_if<records::AppError::AwsCall>(&error.value())) {
    const std::string shown_profile = support::shown_text(profile, support::kShownNameBytes);
    call->message = fmt::format(
        "{}. Profile '{}' uses AWS SSO and its session may have expired \u2014 run `aws sso login --profile {}` in a "
        "terminal, then retry.",
        call->message, shown_profile, shown_profile);
  }
  return error;
}

}  // namespace ombrel::sqs_service
