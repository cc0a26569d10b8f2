/*
 * Sends GetCallerIdentity to STS as a Query call without parameters, through the service client
 * built in the constructor, and copies three texts of the answer's result into a CallerIdentity.
 */
#include "aws/sts.hpp"

#include "aws/query_protocol.hpp"
#include "support/result.hpp"

namespace ombrel::aws {

StsClient::StsClient(ClientConfig config) : core_(std::make_shared<ServiceClient>(Service::sts, std::move(config))) {}

support::awaitable<std::expected<CallerIdentity, AwsError>> StsClient::get_caller_identity(
    support::CancellationToken cancel) const {
  // A failed call returns its AwsError here, before the answer is read.
  OMBREL_CO_TRY(auto answer,
                co_await query_call(core_, "GetCallerIdentity", "2011-06-15", QueryParams{}, std::move(cancel)));
  co_return CallerIdentity{child_text(answer.result, "Account"), child_text(answer.result, "Arn"),
                           child_text(answer.result, "UserId")};
}

}  // namespace ombrel::aws
