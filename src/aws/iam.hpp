/*
 * Declares the result structs and the client whose methods each make one request and return an
 * awaitable. Reading a managed policy takes two steps, get_policy for the default version id and
 * then get_policy_version for the document, whereas an inline policy arrives in one. Listings come
 * back a page at a time, each page carrying what is needed to ask for the next.
 */
#pragma once
// AWS IAM reads of identity policies and account aliases (Query protocol, XML answers). IAM's
// standard endpoint is global: it signs for the partition's global region.
#include "aws/client.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ombrel::aws {

// One page of policy names or account aliases. While is_truncated is set, pass marker to the same
// method for the next page; check that it holds a value, since passing nullopt starts again at the
// first page.
struct IamPage {
  std::vector<std::string> names;
  bool is_truncated = false;
  std::optional<std::string> marker;
};

struct AttachedPolicy {
  // Either field is empty when its element was missing from that member; the entry itself is still
  // kept in the page.
  std::optional<std::string> policy_name;
  std::optional<std::string> policy_arn;
};

struct AttachedPoliciesPage {
  std::vector<AttachedPolicy> policies;
  bool is_truncated = false;
  std::optional<std::string> marker;
};

struct IamPolicy {
  std::optional<std::string> policy_name;
  std::optional<std::string> arn;
  // The version id to give get_policy_version for the document in force.
  std::optional<std::string> default_version_id;
};

struct IamPolicyVersion {
  std::optional<std::string> document;  // percent-encoded as IAM returns it
  std::optional<std::string> version_id;
};

// Plain strings, unlike the optionals of the managed-policy structs: an element missing from the
// answer shows up as "".
struct InlinePolicy {
  std::string policy_name;
  std::string policy_document;  // percent-encoded as IAM returns it
};

enum class IamPrincipalKind { role, user };

class IamClient {
 public:
  // Leaves core_ empty; assign a client built from a ClientConfig before making calls.
  IamClient() = default;
  explicit IamClient(ClientConfig config);

  // A failed call carries the AwsError. With an optional T there are three outcomes to check: an
  // error, a success without a value, and a success with one.
  template <class T>
  using Result = support::awaitable<std::expected<T, AwsError>>;

  // Optional results are absent when the answer lacks the element.
  Result<std::optional<IamPolicy>> get_policy(std::string policy_arn, support::CancellationToken cancel = {}) const;
  Result<std::optional<IamPolicyVersion>> get_policy_version(std::string policy_arn, std::string version_id,
                                                             support::CancellationToken cancel = {}) const;
  Result<InlinePolicy> get_role_policy(std::string role_name, std::string policy_name,
                                       support::CancellationToken cancel = {}) const;
  Result<InlinePolicy> get_user_policy(std::string user_name, std::string policy_name,
                                       support::CancellationToken cancel = {}) const;
  Result<IamPage> list_role_policies(std::string role_name, std::optional<std::string> marker = std::nullopt,
                                     support::CancellationToken cancel = {}) const;
  Result<IamPage> list_user_policies(std::string user_name, std::optional<std::string> marker = std::nullopt,
                                     support::CancellationToken cancel = {}) const;
  Result<AttachedPoliciesPage> list_attached_role_policies(std::string role_name,
                                                           std::optional<std::string> marker = std::nullopt,
                                                           support::CancellationToken cancel = {}) const;
  Result<AttachedPoliciesPage> list_attached_user_policies(std::string user_name,
                                                           std::optional<std::string> marker = std::nullopt,
                                                           support::CancellationToken cancel = {}) const;
  Result<IamPage> list_account_aliases(std::optional<std::string> marker = std::nullopt,
                                       support::CancellationToken cancel = {}) const;

  // Returns a reference to the member, so copy the pointer if it must outlast this client.
  const ServiceClientPtr& core() const { return core_; }

 private:
  // Copies of an IamClient share this one ServiceClient.
  ServiceClientPtr core_;
};

}  // namespace ombrel::aws
