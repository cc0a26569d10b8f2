#pragma once
// Base64: standard alphabet with padding (binary SQS attribute values) and URL-safe without
// padding (the message page cursor).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::support {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Decoders refuse characters outside their alphabet and impossible lengths with a short reason.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace ombrel::support
