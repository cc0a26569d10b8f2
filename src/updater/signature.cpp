/*
 * Checks a downloaded package against a minisign signature. The key and the signature texts are
 * each decoded from Base64, split into lines, and decoded again into fixed-size fields.
 * verify_package then compares key ids, verifies the signature over the package or its hash,
 * verifies the global signature over the trusted comment, and only then reads the version from
 * that comment. The first check that fails ends the work with its own message.
 */
#include "updater/signature.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "support/base64.hpp"

namespace ombrel::updater {
namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, kKeyIdSize> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdSize> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The lines of a minisign file, without their line ends; empty lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. For example, "a\r\nb\n\n"
  // gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no line end, so nothing is left to cut.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Copies exactly N bytes without a check, so callers must have made sure that `from` holds at
// least that many.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

std::expected<PublicKey, std::string> read_public_key(std::string_view encoded) {
  auto text = support::base64_decode(encoded);
  if (!text) return std::unexpected("the update key is not Base64");
  const auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("the update key is not a minisign public key");
  }
  auto raw = support::base64_decode(lines[1]);
  // The decoded line is 2 + 8 + 32 = 42 bytes: algorithm, key id, key. This exact size is what
  // makes the copies below stay in bounds.
  if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed")) {
    return std::unexpected("the update key is not an Ed25519 minisign key");
  }
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, kKeyIdSize));
  copy_into(key.key, std::string_view(*raw).substr(2 + kKeyIdSize));
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view encoded) {
  auto text = support::base64_decode(encoded);
  if (!text) return std::unexpected("the package signature is not Base64");
  const auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("the package signature is not a minisign signature");
  }
  auto raw = support::base64_decode(lines[1]);
  // Here the size is 2 + 8 + 64 = 74 bytes.
  if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_BYTES) {
    return std::unexpected("the package signature line is malformed");
  }
  Signature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The two algorithm marks differ only in the case of the second letter: "ED" signs a hash of the
  // package, "Ed" the package itself.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected("the package signature uses an unknown algorithm");
  }
  copy_into(signature.key_id, std::string_view(*raw).substr(2, kKeyIdSize));
  copy_into(signature.signature, std::string_view(*raw).substr(2 + kKeyIdSize));
  // Kept without its prefix, since the global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = support::base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the package signature's global signature is malformed");
  }
  copy_into(signature.global_signature, *global);
  return signature;
}

bool verify(const std::array<unsigned char, crypto_sign_BYTES>& signature, std::string_view message,
            const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

// Whether the space-separated words of `comment` include "version:<version>".
bool names_version(std::string_view comment, std::string_view version) {
  // Whole words are compared, so for version 1.2.4 the word "version:1.2.40" does not match.
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return false;
}

}  // namespace

std::expected<void, std::string> verify_package(std::string_view public_key, std::string_view signature_text,
                                                std::string_view package, std::string_view version) {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a failure
  // and repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  auto key = read_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto signature = read_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  // The ids only tell which key was used; this gives a clearer message than a failed signature
  // would. The proof is the verification below.
  if (signature->key_id != key->key_id) return std::unexpected("the package was signed with another key");

  std::string digest;
  std::string_view message = package;
  if (signature->prehashed) {
    // The maximum is 64 bytes, the BLAKE2b-512 length that the prehashed form signs; the hash is
    // unkeyed.
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
    // `message` views `digest`, which is declared outside this block so that it lives until the
    // verification.
    message = digest;
  }
  if (!verify(signature->signature, message, *key)) return std::unexpected("the package signature does not match");

  // The signed bytes are the 64 signature bytes followed directly by the comment, which ties the
  // comment to this one package signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  signed_comment += signature->trusted_comment;
  if (!verify(signature->global_signature, signed_comment, *key)) {
    return std::unexpected("the signature's trusted comment does not match");
  }
  // Must come after the global check, because until then the comment's text is unproven. It stops
  // a validly signed package of another version from being passed off as this one.
  if (!names_version(signature->trusted_comment, version)) {
    return std::unexpected("the package signature is for another version");
  }
  return {};
}

}  // namespace ombrel::updater
