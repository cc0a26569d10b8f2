#pragma once
// Who is calling AWS and which IAM identity policies apply: STS GetCallerIdentity, the caller's ARN
// parsed into a role or user, and that principal's inline and attached policies with their
// documents. Only the identity call is essential; every IAM read that fails becomes a warning.
#include "aws/iam.hpp"
#include "records/app_error.hpp"
#include "records/connection.hpp"
#include "records/queues.hpp"
#include "sqs_service/clients.hpp"
#include "support/async.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::sqs_service {

struct CallerPrincipal {
  enum class Kind { role, user, other };
  Kind kind = Kind::other;
  std::string principal_type;               // "role", "assumed_role", "user", "root", "federated_user", "unknown"
  std::optional<std::string> principal_name;  // the role or user name
  bool operator==(const CallerPrincipal&) const = default;
};

CallerPrincipal parse_caller_arn(std::string_view arn);

// Decodes IAM's percent-encoded policy documents leniently; returns the input when the result would
// not be UTF-8.
std::string decode_policy_document(std::string_view text);

// Every IAM read honours `cancel`: once it is cancelled, no further request is sent.
support::awaitable<void> load_role_policies(aws::IamClient iam, std::string role_name,
                                            std::vector<records::IdentityPolicy>& policies,
                                            std::vector<std::string>& warnings, support::CancellationToken cancel = {});
support::awaitable<void> load_user_policies(aws::IamClient iam, std::string user_name,
                                            std::vector<records::IdentityPolicy>& policies,
                                            std::vector<std::string>& warnings, support::CancellationToken cancel = {});
support::awaitable<std::optional<std::string>> read_managed_policy(aws::IamClient iam, std::string policy_arn,
                                                                   std::vector<std::string>& warnings,
                                                                   support::CancellationToken cancel = {});

support::awaitable<std::expected<records::IdentityPolicyContext, records::AppError>> load_identity_policy_context(
    SdkConfigPtr sdk_config, records::AwsConfig aws_config, support::CancellationToken cancel = {});

// How long the identity-policy context may take once the SDK configuration is loaded.
inline constexpr std::chrono::seconds kIdentityPolicyContextLimit{20};

// The context, or Configuration "Timed out loading identity policy context." when `limit` passes
// first; the operation's requests are then cancelled and none is sent after that moment. An
// operation that finishes just as the limit passes keeps its result.
support::awaitable<std::expected<records::IdentityPolicyContext, records::AppError>>
load_identity_policy_context_with_timeout(SdkConfigPtr sdk_config, records::AwsConfig aws_config,
                                          std::chrono::steady_clock::duration limit = kIdentityPolicyContextLimit);

// The first account alias that is not blank, trimmed of white space; none when IAM lists none or
// the request fails or is cancelled (then a warning names the kind of failure, never the AWS error
// code).
support::awaitable<std::optional<std::string>> fetch_account_alias(aws::IamClient iam,
                                                                   support::CancellationToken cancel = {});

// STS GetCallerIdentity, then the account alias, both within kCheckLimit (check_limit.hpp). Only
// the identity call can fail the lookup; one that did not answer in time is `no_answer_error`.
support::awaitable<std::expected<records::CallerIdentity, records::AppError>> load_caller_identity(
    SdkConfigPtr sdk_config, records::AwsConfig aws_config);

}  // namespace ombrel::sqs_service
