/*
 * Declares a client that asks STS which account, ARN and user id its credentials belong to, over
 * one service client that core() also hands out.
 */
#pragma once
// AWS STS GetCallerIdentity (Query protocol, XML answer).
#include "aws/client.hpp"

#include <optional>
#include <string>

namespace ombrel::aws {

struct CallerIdentity {
  std::optional<std::string> account;
  std::optional<std::string> arn;
  std::optional<std::string> user_id;
};

class StsClient {
 public:
  // Leaves core_ empty; the constructor taking a config fills it.
  StsClient() = default;
  explicit StsClient(ClientConfig config);

  support::awaitable<std::expected<CallerIdentity, AwsError>> get_caller_identity(
      support::CancellationToken cancel = {}) const;

  const ServiceClientPtr& core() const { return core_; }

 private:
  ServiceClientPtr core_;
};

}  // namespace ombrel::aws
