#pragma once
// The AWS Query protocol shared by IAM and STS: a form-encoded POST of Action, Version and the
// parameters, answered with XML whose result sits in <ActionResponse><ActionResult>.
#include "aws/client.hpp"

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::aws {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The parsed answer; `result` is the <ActionResult> element (empty when the answer has none).
struct QueryAnswer {
  std::shared_ptr<pugi::xml_document> document;
  pugi::xml_node result;
};

support::awaitable<std::expected<QueryAnswer, AwsError>> query_call(const ServiceClientPtr& core, std::string action,
                                                                    std::string version, QueryParams params,
                                                                    support::CancellationToken cancel);

// Text of a child element, absent when the element is missing.
std::optional<std::string> child_text(pugi::xml_node node, const char* name);
// The texts of <name><member>...</member>...</name>.
std::vector<std::string> member_texts(pugi::xml_node node, const char* name);

}  // namespace ombrel::aws
