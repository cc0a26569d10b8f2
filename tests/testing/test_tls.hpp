#pragma once
// Throw-away TLS material for loopback HTTPS tests, made with the openssl command line: a CA of its
// own and a server certificate for 127.0.0.1 (and localhost) signed by it, both valid for two days.
// Keys are EC P-256. A client that trusts ca_file() accepts the server; one that does not, refuses.
//
//   TempDir folder;
//   TestTls tls(folder.path());   // ca.pem, ca.key, server.pem, server.key (and openssl's
//                                 // working files) in the folder
#include <filesystem>

namespace ombrel::testing {

class TestTls {
 public:
  // Creates the folder when needed. Throws std::runtime_error with openssl's complaint when a step
  // fails.
  explicit TestTls(const std::filesystem::path& folder);

  const std::filesystem::path& ca_file() const { return ca_file_; }      // the CA's certificate (PEM)
  const std::filesystem::path& cert_file() const { return cert_file_; }  // the server's certificate (PEM)
  const std::filesystem::path& key_file() const { return key_file_; }    // the server's private key (PEM)

 private:
  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
};

}  // namespace ombrel::testing
