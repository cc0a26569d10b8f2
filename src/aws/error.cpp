/*
 * Builds AWS errors and turns them into text for messages. The two factory functions fill in the
 * form, its fixed phrase and one cause, which chain_text later joins into a single line.
 * clean_peer_text is separate: callers apply it to outside text before putting it into a message.
 */
#include "aws/error.hpp"

namespace ombrel::aws {

std::string AwsError::short_description() const {
  switch (form) {
    case AwsErrorForm::construction: return "failed to construct request";
    case AwsErrorForm::timeout: return "request has timed out";
    case AwsErrorForm::dispatch: return "dispatch failure";
    case AwsErrorForm::response: return "response error";
    case AwsErrorForm::service: return "service error";
  }
  return "service error";
}

std::string AwsError::chain_text() const {
  std::string text = display;
  // The search covers the text built so far, so a cause quoted by a nearer one is skipped:
  // "dispatch failure" with causes "connect: refused" and "refused" gives "dispatch failure:
  // connect: refused".
  for (const auto& cause : causes) {
    if (cause.empty() || text.find(cause) != std::string::npos) continue;
    text += ": " + cause;
  }
  return text;
}

std::string clean_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Includes the bounds check, so a sequence cut off at the end of the text counts as malformed
  // instead of being read past.
  auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char first = byte(i);
    if (first < 0x80) {
      if (first == '\t' || first == '\n' || first == '\r') out.push_back(' ');
      else if (first >= 0x20 && first != 0x7F) out.push_back(static_cast<char>(first));
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here (shortest form, no surrogates), else 0.
    std::size_t length = 0;
    if (first >= 0xC2 && first <= 0xDF && continuation(i + 1)) {
      length = 2;
    } else if (first >= 0xE0 && first <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
      unsigned char second = byte(i + 1);
      bool ok = (first != 0xE0 || second >= 0xA0) && (first != 0xED || second <= 0x9F);
      length = ok ? 3 : 0;
    } else if (first >= 0xF0 && first <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
      unsigned char second = byte(i + 1);
      // F0 followed by less than 90 would be an overlong form, and F4 followed by more than 8F
      // would exceed U+10FFFF.
      bool ok = (first != 0xF0 || second >= 0x90) && (first != 0xF4 || second <= 0x8F);
      length = ok ? 4 : 0;
    }
    if (length == 0) {
      out += "\uFFFD";
      // Only one byte is skipped, so valid text after a bad byte survives: C3 41 becomes U+FFFD
      // and then "A".
      ++i;
      continue;
    }
    // U+0080 to U+009F (the C1 controls) are C2 80 to C2 9F.
    bool c1 = first == 0xC2 && byte(i + 1) <= 0x9F;
    if (!c1) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

AwsError construction_error(std::string cause) {
  AwsError error;
  // The form must be set before display, because short_description reads it and the default form
  // is dispatch.
  error.form = AwsErrorForm::construction;
  error.display = error.short_description();
  error.causes.push_back(std::move(cause));
  return error;
}

AwsError response_error(std::string cause, long http_status) {
  AwsError error;
  error.form = AwsErrorForm::response;
  error.display = error.short_description();
  error.causes.push_back(std::move(cause));
  error.http_status = http_status;
  return error;
}

}  // namespace ombrel::aws
