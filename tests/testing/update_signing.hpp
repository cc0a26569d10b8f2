#pragma once
// A throw-away update signing key for tests, producing the texts the updater reads: the Base64 of a
// minisign public key file and the Base64 of a .minisig file for a package.
#include <string>
#include <string_view>

namespace ombrel::testing {

class UpdateSigningKey {
 public:
  UpdateSigningKey();  // a fresh Ed25519 key pair with a random key id

  // The build setting's form: Base64 of "untrusted comment: …\n<Base64 of Ed|keyid|key>\n".
  std::string public_key() const;

  // The update manifest's form of a signature of `package`: Base64 of the four .minisig lines.
  // `prehashed` signs the BLAKE2b-512 of the package (algorithm "ED"), otherwise the package itself
  // ("Ed"). The trusted comment is the given text, signed with the signature.
  std::string sign(std::string_view package, std::string_view trusted_comment, bool prehashed = true) const;

  // The same, with the trusted comment naming `version` the way a release's signature does.
  std::string sign_release(std::string_view package, std::string_view version) const {
    return sign(package, "timestamp:1765000000 file:ombrel version:" + std::string(version));
  }

 private:
  std::string key_id_;       // 8 bytes
  std::string public_key_;   // 32 bytes
  std::string secret_key_;   // 64 bytes
};

}  // namespace ombrel::testing
