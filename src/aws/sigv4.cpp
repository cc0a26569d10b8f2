/*
 * Signs AWS requests in place, either with an Authorization header or with query parameters. Both
 * public entry points lead to sign, which fixes the timestamp and scope, settles the headers and
 * payload hash, and has canonicalize build the text that is hashed and then signed with a derived
 * key. Everything to be signed must be in the request or query before canonicalize runs, and the
 * signature is added after it. The canonical query is used only for signing; the URL keeps its
 * existing query text.
 */
#include "aws/sigv4.hpp"

#include "aws/url.hpp"
#include "support/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <vector>

namespace ombrel::aws {
namespace {

// The same name goes into the string to sign and into the header or query parameter that announces
// it, so these must stay equal.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Writes the high half of each byte first, so 0x0F becomes "0f". Lower case matters because the
// hex hash of the canonical request is itself part of the signed text.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
  return out;
}

// Returns the raw 32-byte digest, not hex, because signing_key feeds each result in as the next
// key. The explicit size keeps zero bytes inside the digest.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
  // which a plain char above 0x7F could yield.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims and folds every run of white space (line breaks of folded headers included) to one space.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (is_space(c)) {
      // The space is only noted here and written when another character follows, so leading and
      // trailing white space vanish: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// "%2F" becomes '/'. A '%' without two hex digits after it is copied as it stands, so "%4" and
// "%zz" come through unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = support::hex_digit_value(text[i + 1]);
      int lo = support::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Resolves the path segment by segment: "/a/./b/../c//" becomes "/a/c/". A ".." with nothing left
// to remove is ignored, and an empty path gives "/".
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segments[i]);
  }
  // A trailing slash, "." or ".." leaves a slash at the end, so "/a/b/.." gives "/a/". With no
  // segments left, out is already "/" and a second slash would be wrong.
  if (!segments.empty() && (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/.."))) out.push_back('/');
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Decodes names and values so that canonical_query encodes them exactly once; otherwise "%20"
// would turn into "%2520". Empty pieces are skipped, and a bare "acl" becomes a name with an empty
// value, later written "acl=".
Params split_query(std::string_view query) {
  Params params;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        params.emplace_back(percent_decode(piece), "");
      else
        params.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return params;
}

std::string canonical_query(const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [key, value] : params) encoded.emplace_back(uri_encode(key), uri_encode(value));
  // Sorting must follow encoding, since the order is that of the encoded text: ':' comes after '0'
  // as a raw byte, but "%3A" comes before "0". Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [key, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += key + "=" + value;
  }
  return out;
}

// Headers left out of the signature: Authorization carries the signature itself, and the others
// may be set or changed in transit. canonicalize and the query branch of sign must both use this
// test, or their signed header lists would differ.
bool is_unsigned_header(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" || lower_name == "expect" ||
         lower_name == "x-amzn-trace-id" || lower_name == "connection" || lower_name == "transfer-encoding";
}

// Removes every header of that name whatever its case; lower_name must already be lower case.
void remove_header(Headers& headers, std::string_view lower_name) {
  std::erase_if(headers, [&](const auto& header) { return lower(header.first) == lower_name; });
}

// Gives UTC text such as "20240131T120000Z", as the trailing Z requires. sign takes the first
// eight characters as the date of the scope.
std::string amz_date(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

struct Canonical {
  std::string signed_headers;
  std::string canonical_request;
};

// Builds the canonical request: method, path, query, headers, signed header names and payload
// hash, in that fixed order. The map gives the headers and the name list the same sorted order.
Canonical canonicalize(const Request& request, const Url& url, const Params& query, const SigningParams& params,
                       const std::string& payload_hash) {
  std::map<std::string, std::string> headers;  // sorted by lower-case name
  for (const auto& [name, value] : request.headers) {
    auto key = lower(name);
    if (is_unsigned_header(key)) continue;
    auto folded = canonical_header_value(value);
    auto [it, inserted] = headers.emplace(key, folded);
    // Repeated headers become one line, with values joined by commas in request order: "a" and "b"
    // give "a,b".
    if (!inserted) it->second += "," + folded;
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }
  std::string path = params.normalize_path ? normalize_path(url.path) : url.path;
  // canonical_headers already ends with a line break, so the one after it in the format produces
  // the blank line the signature format requires.
  std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, canonical_query(query),
                                      canonical_headers, signed_headers, payload_hash);
  return {signed_headers, canonical};
}

// Each HMAC result is the key of the next, narrowing the secret to one date, region and service.
// The order and inputs must match the scope string built in sign.
std::string signing_key(const Credentials& credentials, std::string_view date, const SigningParams& params) {
  auto k_date = hmac("AWS4" + credentials.secret_access_key, date);
  auto k_region = hmac(k_date, params.region);
  auto k_service = hmac(k_region, params.service);
  return hmac(k_service, "aws4_request");
}

// Without expires the signature goes into headers; with it, into the query.
std::expected<SigningDetails, SigningError> sign(Request& request, const Credentials& credentials,
                                                 const SigningParams& params,
                                                 std::optional<std::chrono::seconds> expires) {
  // Parsing comes first, so a bad URL returns an error before the request has been changed.
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(SigningError{"cannot sign request: " + url.error()});
  std::string timestamp = amz_date(params.time);
  std::string date = timestamp.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);

  // Clearing earlier signing headers lets the same request be signed again, for instance with a
  // new time, without duplicates. In query signing they stay out, as the date and token travel in
  // the URL.
  for (auto name : {"authorization", "x-amz-date", "x-amz-security-token"}) remove_header(request.headers, name);
  if (!find_header(request.headers, "host")) request.headers.emplace(request.headers.begin(), "Host", url->authority());

  std::string payload_hash;
  // A hash supplied by the caller is signed as given, without hashing the body. When the header is
  // to be added here, any supplied one is replaced by the computed hash.
  if (auto given = find_header(request.headers, "x-amz-content-sha256"); given && !params.add_content_sha256_header) {
    payload_hash = *given;
  } else {
    payload_hash = sha256_hex(request.body);
    if (params.add_content_sha256_header) {
      remove_header(request.headers, "x-amz-content-sha256");
      request.headers.emplace_back("X-Amz-Content-SHA256", payload_hash);
    }
  }

  Params query = split_query(url->query);
  SigningDetails details;
  if (!expires) {
    // Date and token have to be added before canonicalize so that the signature covers them.
    request.headers.emplace_back("X-Amz-Date", timestamp);
    if (credentials.session_token) request.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
    auto canonical = canonicalize(request, *url, query, params, payload_hash);
    details.canonical_request = canonical.canonical_request;
    details.string_to_sign =
        fmt::format("{}\n{}\n{}\n{}", kAlgorithm, timestamp, scope, sha256_hex(details.canonical_request));
    // 32 is the size of a SHA-256 digest. The temporary string returned by hmac lives until the
    // end of this full expression, so the pointer into it holds.
    details.signature = to_hex(reinterpret_cast<const unsigned char*>(
                                   hmac(signing_key(credentials, date, params), details.string_to_sign).data()),
                               32);
    request.headers.emplace_back(
        "Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                     credentials.access_key_id, scope, canonical.signed_headers, details.signature));
    return details;
  }

  // Query signing: the signed headers are named in the query, so compute them first.
  std::string signed_headers;
  {
    // The map sorts the names and drops duplicates, giving the same list canonicalize builds from
    // these headers.
    std::map<std::string, int> names;
    for (const auto& header : request.headers) {
      auto key = lower(header.first);
      if (!is_unsigned_header(key)) names.emplace(key, 0);
    }
    for (const auto& [name, unused] : names) {
      if (!signed_headers.empty()) signed_headers.push_back(';');
      signed_headers += name;
    }
  }
  Params added = {{"X-Amz-Algorithm", std::string(kAlgorithm)},
                  {"X-Amz-Credential", credentials.access_key_id + "/" + scope},
                  {"X-Amz-Date", timestamp},
                  {"X-Amz-SignedHeaders", signed_headers},
                  {"X-Amz-Expires", std::to_string(expires->count())}};
  if (credentials.session_token) added.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  // The signing parameters are themselves signed, so they join the query before it is
  // canonicalized.
  query.insert(query.end(), added.begin(), added.end());
  auto canonical = canonicalize(request, *url, query, params, payload_hash);
  details.canonical_request = canonical.canonical_request;
  details.string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, timestamp, scope, sha256_hex(details.canonical_request));
  details.signature = to_hex(reinterpret_cast<const unsigned char*>(
                                 hmac(signing_key(credentials, date, params), details.string_to_sign).data()),
                             32);
  // The caller's query text is kept as it was, and only the added parameters are encoded here.
  std::string new_query = url->query;
  for (const auto& [key, value] : added) {
    if (!new_query.empty()) new_query.push_back('&');
    new_query += uri_encode(key) + "=" + uri_encode(value);
  }
  // The signature goes last and is not part of the signed text.
  new_query += "&X-Amz-Signature=" + details.signature;
  request.url = url->origin() + url->path + "?" + new_query;
  return details;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps both digit indexes within 0 to 15: a space becomes "%20" and
  // the byte 0xE9 "%E9".
  for (unsigned char c : text) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

// Empty input still has a digest, so a request without a body gets a payload hash too.
std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
  return to_hex(out, size);
}

std::expected<SigningDetails, SigningError> sign_request(Request& request, const Credentials& credentials,
                                                         const SigningParams& params) {
  return sign(request, credentials, params, std::nullopt);
}

// The lifetime is written in whole seconds, so one hour becomes X-Amz-Expires=3600, counted from
// params.time.
std::expected<SigningDetails, SigningError> presign_request(Request& request, const Credentials& credentials,
                                                            const SigningParams& params, std::chrono::seconds expires) {
  return sign(request, credentials, params, expires);
}

}  // namespace ombrel::aws
