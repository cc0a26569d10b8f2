/*
 * Sends one AWS Query call and hands back its parsed XML. query_call form-encodes the action,
 * version and parameters, sends them through the shared client core, then finds the result element
 * by names built from the action. child_text and member_texts read fields out of such an element.
 */
#include "aws/query_protocol.hpp"

#include "aws/sigv4.hpp"
#include "support/result.hpp"

namespace ombrel::aws {

// An element that is present but empty gives "", not nullopt.
std::optional<std::string> child_text(pugi::xml_node node, const char* name) {
  auto child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.text().as_string());
}

// A missing list gives an empty vector, because a null pugixml node has no children.
std::vector<std::string> member_texts(pugi::xml_node node, const char* name) {
  std::vector<std::string> out;
  for (auto member : node.child(name).children("member")) out.emplace_back(member.text().as_string());
  return out;
}

support::awaitable<std::expected<QueryAnswer, AwsError>> query_call(const ServiceClientPtr& core, std::string action,
                                                                    std::string version, QueryParams params,
                                                                    support::CancellationToken cancel) {
  if (!core) co_return std::unexpected(construction_error("the client is not configured"));
  OperationRequest request;
  request.name = action;
  request.method = "POST";
  request.path = "/";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // Encoding keeps a '&' or '=' inside a value from starting another parameter.
  request.body = "Action=" + uri_encode(action) + "&Version=" + uri_encode(version);
  for (const auto& [key, value] : params) request.body += "&" + uri_encode(key) + "=" + uri_encode(value);
  OMBREL_CO_TRY(auto response, co_await core->send(std::move(request), parse_xml_error, std::move(cancel)));
  QueryAnswer answer;
  // The result node points into this document, so it stays usable only while the document is
  // alive.
  answer.document = std::make_shared<pugi::xml_document>();
  auto parsed = answer.document->load_buffer(response.body.data(), response.body.size());
  if (!parsed)
    co_return std::unexpected(response_error(std::string("the response is not XML: ") + parsed.description(),
                                             response.status));
  // For the action "ListUsers" the root must be ListUsersResponse, and the result is
  // ListUsersResult.
  auto root = answer.document->child((action + "Response").c_str());
  if (!root)
    co_return std::unexpected(response_error("the response has no " + action + "Response element", response.status));
  answer.result = root.child((action + "Result").c_str());
  co_return answer;
}

}  // namespace ombrel::aws
