/*
 * Turns each IAM read into one Query-protocol call and copies the wanted elements of the XML
 * answer into plain structs. The public methods choose the action name and its parameters; the
 * listings and inline-policy reads hand these to shared helpers, while get_policy and
 * get_policy_version make the call themselves. A listing fetches a single page, so following
 * markers is left to the caller. The helpers take core_ by reference, so the client must outlive
 * any awaitable it has returned.
 */
#include "aws/iam.hpp"

#include "aws/query_protocol.hpp"
#include "support/result.hpp"

namespace ombrel::aws {
namespace {

// Passed to every query_call here, so changing it affects all the element names read below at
// once.
constexpr const char* kVersion = "2010-05-08";

// Only the exact text "true" counts. A missing IsTruncated falls back to "false", so an answer
// without it is taken as the last page.
bool truncated(pugi::xml_node result) { return child_text(result, "IsTruncated").value_or("false") == "true"; }

// Serves the listings whose members are plain strings; list_name is the element that holds them,
// such as PolicyNames or AccountAliases. It is a raw pointer that is read after the call resumes,
// so callers pass string literals.
support::awaitable<std::expected<IamPage, AwsError>> names_page(const ServiceClientPtr& core, std::string action,
                                                                QueryParams params, const char* list_name,
                                                                std::optional<std::string> marker,
                                                                support::CancellationToken cancel) {
  // Without a marker the parameter is left out altogether, which asks for the first page. An
  // engaged but empty marker would still be sent.
  if (marker) params.emplace_back("Marker", *marker);
  OMBREL_CO_TRY(auto answer,
                co_await query_call(core, std::move(action), kVersion, std::move(params), std::move(cancel)));
  // The flag and the marker are read independently, so a page can say it is truncated and still
  // carry no marker.
  co_return IamPage{member_texts(answer.result, list_name), truncated(answer.result),
                    child_text(answer.result, "Marker")};
}

// Paged like names_page, but each member here is an element with two children of its own, so the
// members are unpacked one by one.
support::awaitable<std::expected<AttachedPoliciesPage, AwsError>> attached_page(
    const ServiceClientPtr& core, std::string action, QueryParams params, std::optional<std::string> marker,
    support::CancellationToken cancel) {
  if (marker) params.emplace_back("Marker", *marker);
  OMBREL_CO_TRY(auto answer,
                co_await query_call(core, std::move(action), kVersion, std::move(params), std::move(cancel)));
  AttachedPoliciesPage page;
  // A missing AttachedPolicies gives a null node, whose children are an empty range: the page then
  // has no policies and the call still succeeds.
  for (auto member : answer.result.child("AttachedPolicies").children("member"))
    page.policies.push_back({child_text(member, "PolicyName"), child_text(member, "PolicyArn")});
  page.is_truncated = truncated(answer.result);
  page.marker = child_text(answer.result, "Marker");
  co_return page;
}

// The role and user variants answer with the same two elements, so only the action and its
// parameters differ between them.
support::awaitable<std::expected<InlinePolicy, AwsError>> inline_policy(const ServiceClientPtr& core,
                                                                        std::string action, QueryParams params,
                                                                        support::CancellationToken cancel) {
  OMBREL_CO_TRY(auto answer,
                co_await query_call(core, std::move(action), kVersion, std::move(params), std::move(cancel)));
  // An absent element becomes an empty string, so callers cannot tell it from one that was present
  // but empty.
  co_return InlinePolicy{child_text(answer.result, "PolicyName").value_or(""),
                         child_text(answer.result, "PolicyDocument").value_or("")};
}

}  // namespace

IamClient::IamClient(ClientConfig config) : core_(std::make_shared<ServiceClient>(Service::iam, std::move(config))) {}

IamClient::Result<std::optional<IamPolicy>> IamClient::get_policy(std::string policy_arn,
                                                                  support::CancellationToken cancel) const {
  QueryParams params{{"PolicyArn", policy_arn}};
  OMBREL_CO_TRY(auto answer, co_await query_call(core_, "GetPolicy", kVersion, std::move(params), std::move(cancel)));
  auto policy = answer.result.child("Policy");
  // An answer without the element is a success holding an empty optional, not an AwsError.
  if (!policy) co_return std::optional<IamPolicy>();
  co_return IamPolicy{child_text(policy, "PolicyName"), child_text(policy, "Arn"),
                      child_text(policy, "DefaultVersionId")};
}

IamClient::Result<std::optional<IamPolicyVersion>> IamClient::get_policy_version(
    std::string policy_arn, std::string version_id, support::CancellationToken cancel) const {
  QueryParams params{{"PolicyArn", policy_arn}, {"VersionId", version_id}};
  OMBREL_CO_TRY(auto answer,
                co_await query_call(core_, "GetPolicyVersion", kVersion, std::move(params), std::move(cancel)));
  // Handled as in get_policy: no PolicyVersion means success with an empty optional. When it is
  // there, a missing Document still leaves that single field empty.
  auto version = answer.result.child("PolicyVersion");
  if (!version) co_return std::optional<IamPolicyVersion>();
  co_return IamPolicyVersion{child_text(version, "Document"), child_text(version, "VersionId")};
}

// Not a coroutine itself: it returns the helper's awaitable. The names are copied into the
// parameters first, so nothing refers to this function's arguments once it has returned.
IamClient::Result<InlinePolicy> IamClient::get_role_policy(std::string role_name, std::string policy_name,
                                                           support::CancellationToken cancel) const {
  return inline_policy(core_, "GetRolePolicy", {{"RoleName", role_name}, {"PolicyName", policy_name}},
                       std::move(cancel));
}

IamClient::Result<InlinePolicy> IamClient::get_user_policy(std::string user_name, std::string policy_name,
                                                           support::CancellationToken cancel) const {
  return inline_policy(core_, "GetUserPolicy", {{"UserName", user_name}, {"PolicyName", policy_name}},
                       std::move(cancel));
}

// Yields the names of inline policies only; managed ones come from list_attached_role_policies, so
// a full view of a role needs both.
IamClient::Result<IamPage> IamClient::list_role_policies(std::string role_name, std::optional<std::string> marker,
                                                         support::CancellationToken cancel) const {
  return names_page(core_, "ListRolePolicies", {{"RoleName", role_name}}, "PolicyNames", std::move(marker),
                    std::move(cancel));
}

IamClient::Result<IamPage> IamClient::list_user_policies(std::string user_name, std::optional<std::string> marker,
                                                         support::CancellationToken cancel) const {
  return names_page(core_, "ListUserPolicies", {{"UserName", user_name}}, "PolicyNames", std::move(marker),
                    std::move(cancel));
}

// Yields names and ARNs without documents. To reach a document, pass the ARN to get_policy, then
// its default_version_id to get_policy_version.
IamClient::Result<AttachedPoliciesPage> IamClient::list_attached_role_policies(
    std::string role_name, std::optional<std::string> marker, support::CancellationToken cancel) const {
  return attached_page(core_, "ListAttachedRolePolicies", {{"RoleName", role_name}}, std::move(marker),
                       std::move(cancel));
}

IamClient::Result<AttachedPoliciesPage> IamClient::list_attached_user_policies(
    std::string user_name, std::optional<std::string> marker, support::CancellationToken cancel) const {
  return attached_page(core_, "ListAttachedUserPolicies", {{"UserName", user_name}}, std::move(marker),
                       std::move(cancel));
}

// Takes no filter, so the first page is requested with no parameters from here and later ones with
// the marker alone.
IamClient::Result<IamPage> IamClient::list_account_aliases(std::optional<std::string> marker,
                                                           support::CancellationToken cancel) const {
  return names_page(core_, "ListAccountAliases", {}, "AccountAliases", std::move(marker), std::move(cancel));
}

}  // namespace ombrel::aws
