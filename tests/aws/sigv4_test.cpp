// Signs every request of the shared SigV4 test suite and compares the canonical request, the string
// to sign and the signature with the expected texts, for header and for query signing.
#include "aws/sigv4.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>

using ombrel::testing::read_file;

namespace ombrel::aws {
namespace {

// Reads a UTC timestamp such as 2015-08-30T12:36:00Z; the T and the Z are literal characters of
// the format and take no part in the value.
std::chrono::system_clock::time_point parse_time(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  // timegm takes the fields as UTC. mktime would apply the time zone of the machine, and the dates
  // in the string to sign would differ from one machine to the next.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Reads a raw HTTP request: request line, headers (folded lines continue the previous value), body.
Request parse_raw_request(const std::string& raw) {
  Request request;
  std::istringstream in(raw);
  std::string line;
  std::getline(in, line);
  auto first = line.find(' ');
  // The target lies between the first blank and the last " HTTP/", so it may hold blanks itself.
  // In "GET /a b HTTP/1.1" first is 3 and last is 8, which gives the four characters "/a b".
  auto last = line.rfind(" HTTP/");
  request.method = line.substr(0, first);
  std::string target = line.substr(first + 1, last - first - 1);
  std::string host;
  while (std::getline(in, line)) {
    // getline removes the line feed but leaves a carriage return. Without this step the blank line
    // that ends the headers would read as "\r" and the body would be parsed as headers.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // The line feed and the leading blank stay in the value, so the signer receives the folding
      // as it was written. A folded line needs a header before it, because back() on an empty list
      // is undefined.
      request.headers.back().second += "\n" + line;
      continue;
    }
    // The split is at the first colon, so a value keeps its own colons. Blanks after the colon are
    // kept as well.
    auto colon = line.find(':');
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    if (request.headers.back().first == "Host") host = request.headers.back().second;
  }
  std::stringstream body;
  // Takes the rest after the blank line byte for byte. If nothing is left, the insertion sets the
  // failbit and str() still returns an empty string.
  body << in.rdbuf();
  request.body = body.str();
  // Without a question mark substr(0, npos) yields the whole target as the path. Otherwise the
  // query keeps its "?" and is passed on unencoded: "/x y?a=b" becomes "/x%20y" followed by
  // "?a=b".
  auto question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? "" : target.substr(question);
  // The path goes on the wire encoded segment by segment, as the protocols send it.
  request.url = "http://" + host + uri_encode_path(path) + query;
  return request;
}

struct Case {
  std::string name;
  std::filesystem::path dir;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& entry :
       std::filesystem::directory_iterator(testing::source_dir() / "tests" / "aws" / "data" / "sigv4")) {
    if (entry.is_directory()) out.push_back({entry.path().filename().string(), entry.path()});
  }
  // Directory iteration has no specified order; sorting by name makes the cases run in the same
  // order everywhere.
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return out;
}

std::string strip_newline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(SigV4Suite, EveryCaseMatchesByteForByte) {
  auto all = cases();
  // Guards against a missing or partly copied data folder, where the loop would check little or
  // nothing and still pass.
  ASSERT_GE(all.size(), 30u);
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    auto context = nlohmann::json::parse(read_file(c.dir / "context.json"));
    Credentials credentials;
    credentials.access_key_id = context["credentials"]["access_key_id"];
    credentials.secret_access_key = context["credentials"]["secret_access_key"];
    // The flag is absent from contexts that don't need it and then counts as false. When set, the
    // request is signed without the token even though the context holds one.
    bool omit_token = context.value("omit_session_token", false);
    if (context["credentials"].contains("token") && !omit_token)
      credentials.session_token = context["credentials"]["token"].get<std::string>();
    SigningParams params;
    params.region = context["region"];
    params.service = context["service"];
    params.time = parse_time(context["timestamp"]);
    params.normalize_path = context["normalize"];
    params.add_content_sha256_header = context["sign_body"];

    auto request = parse_raw_request(read_file(c.dir / "request.txt"));
    // Signing adds headers to the request it is given, so the header form works on a copy and the
    // parsed request stays unsigned for the query form below.
    auto header_request = request;
    auto signed_header = sign_request(header_request, credentials, params);
    ASSERT_TRUE(signed_header.has_value());
    // The three texts build on one another: the string to sign contains the hash of the canonical
    // request, and the signature is computed from the string to sign. The first mismatch therefore
    // points to the step that went wrong.
    EXPECT_EQ(signed_header->canonical_request, strip_newline(read_file(c.dir / "header-canonical-request.txt")));
    EXPECT_EQ(signed_header->string_to_sign, strip_newline(read_file(c.dir / "header-string-to-sign.txt")));
    EXPECT_EQ(signed_header->signature, strip_newline(read_file(c.dir / "header-signature.txt")));
    auto authorization = find_header(header_request.headers, "authorization");
    ASSERT_TRUE(authorization.has_value());
    EXPECT_TRUE(authorization->ends_with("Signature=" + signed_header->signature));

    // The query texts are optional; a case without them is checked for header signing alone.
    if (std::filesystem::exists(c.dir / "query-signature.txt")) {
      auto query_request = request;
      auto query_params = params;
      query_params.add_content_sha256_header = false;
      auto signed_query = presign_request(query_request, credentials, query_params,
                                          std::chrono::seconds(context["expiration_in_seconds"].get<long>()));
      ASSERT_TRUE(signed_query.has_value());
      EXPECT_EQ(signed_query->canonical_request, strip_newline(read_file(c.dir / "query-canonical-request.txt")));
      EXPECT_EQ(signed_query->string_to_sign, strip_newline(read_file(c.dir / "query-string-to-sign.txt")));
      EXPECT_EQ(signed_query->signature, strip_newline(read_file(c.dir / "query-signature.txt")));
      // A presigned request carries its signature in the URL, not in an Authorization header.
      EXPECT_NE(query_request.url.find("X-Amz-Signature=" + signed_query->signature), std::string::npos);
    }
  }
}

TEST(SigV4, ResigningReplacesEarlierSignatureHeaders) {
  Credentials credentials{"AKID", "SECRET", std::string("TOKEN"), std::nullopt, "static-credentials"};
  Request request{
      "POST", "https://sqs.us-east-1.amazonaws.com/", {{"Content-Type", "application/x-amz-json-1.0"}}, "{}"};
  SigningParams params{"us-east-1", "sqs", std::chrono::system_clock::now(), true, false};
  ASSERT_TRUE(sign_request(request, credentials, params));
  // X-Amz-Date has a resolution of one second, so five seconds are enough to give the second
  // signing a different date and signature.
  params.time += std::chrono::seconds(5);
  ASSERT_TRUE(sign_request(request, credentials, params));
  int authorizations = 0, dates = 0, tokens = 0, hosts = 0;
  for (const auto& [name, value] : request.headers) {
    // Each comparison adds 0 or 1, so a header that was appended again instead of replaced shows
    // up as 2.
    authorizations += name == "Authorization";
    dates += name == "X-Amz-Date";
    tokens += name == "X-Amz-Security-Token";
    hosts += name == "Host";
  }
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(hosts, 1);
  // The header is stored as "Host" and found as "host", so the lookup must ignore case.
  EXPECT_EQ(find_header(request.headers, "host"), "sqs.us-east-1.amazonaws.com");
}

TEST(SigV4, UriEncodeKeepsUnreservedAndEncodesTheRest) {
  // A blank becomes %20, not "+", and a slash is encoded too. The path variant in the next check
  // leaves slashes alone, since they separate the segments.
  EXPECT_EQ(uri_encode("a b+c/d~e_f.g-h"), "a%20b%2Bc%2Fd~e_f.g-h");
  EXPECT_EQ(uri_encode_path("/bucket/2024/x y.json"), "/bucket/2024/x%20y.json");
  // These three bytes are the UTF-8 form of one character, U+1234. Encoding goes byte by byte with
  // upper-case hex digits.
  EXPECT_EQ(uri_encode("\xE1\x88\xB4"), "%E1%88%B4");
}

TEST(SigV4, RefusesAUrlWithoutHost) {
  Credentials credentials{"AKID", "SECRET", std::nullopt, std::nullopt, "static-credentials"};
  Request request{"GET", "not a url", {}, ""};
  // The failure has to arrive as an error in the result; an exception would fail the test.
  auto result = sign_request(request, credentials, SigningParams{"us-east-1", "sqs", {}, true, false});
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace ombrel::aws
