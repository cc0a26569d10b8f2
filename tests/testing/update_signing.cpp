/*
 * Builds update keys and signatures in minisign's text form with libsodium, without touching any
 * file. The constructor must get libsodium running before it draws a random key id and an Ed25519
 * key pair. Signing and exporting the public key then just read that state, and both write the
 * same key id so a verifier can pair them. A signature uses the secret key twice: first on the
 * package or its hash, then on that first signature joined with the trusted comment.
 */
#include "testing/update_signing.hpp"

#include <sodium.h>

#include <stdexcept>

#include "support/base64.hpp"

namespace ombrel::testing {
namespace {

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string detached(std::string_view message, const std::string& secret_key) {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytes(message), message.size(),
                       bytes(secret_key));
  return signature;
}

}  // namespace

UpdateSigningKey::UpdateSigningKey()
    : key_id_(8, '\0'), public_key_(crypto_sign_PUBLICKEYBYTES, '\0'), secret_key_(crypto_sign_SECRETKEYBYTES, '\0') {
  // A repeated sodium_init returns 1, not an error, so several keys can be made in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  randombytes_buf(key_id_.data(), key_id_.size());
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key_.data()),
                      reinterpret_cast<unsigned char*>(secret_key_.data()));
}

std::string UpdateSigningKey::public_key() const {
  return support::base64_encode("untrusted comment: ombrel test update key\n" +
                                support::base64_encode("Ed" + key_id_ + public_key_) + "\n");
}

std::string UpdateSigningKey::sign(std::string_view package, std::string_view trusted_comment, bool prehashed) const {
  std::string message(package);
  if (prehashed) {
    // The buffer's 64 bytes also set the digest length. The hash reads `package`, since `message`
    // has just been overwritten.
    message.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(), bytes(package), package.size(),
                       nullptr, 0);
  }
  const std::string signature = detached(message, secret_key_);
  // Covers the 64 raw signature bytes and then the comment without its "trusted comment: " label,
  // so changing the comment breaks this signature but not the first.
  const std::string global = detached(signature + std::string(trusted_comment), secret_key_);
  const std::string text = "untrusted comment: signature from ombrel test key\n" +
                           support::base64_encode(std::string(prehashed ? "ED" : "Ed") + key_id_ + signature) + "\n" +
                           "trusted comment: " + std::string(trusted_comment) + "\n" + support::base64_encode(global) +
                           "\n";
  return support::base64_encode(text);
}

}  // namespace ombrel::testing
