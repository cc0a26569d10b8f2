#pragma once
// The loopback HTTPS file server of the updater tests (tests/peers/update_server.mjs) with its own
// throw-away CA. Construction makes the TLS material, starts the server and waits until it listens;
// destruction stops it.
//
//   UpdateServer server;
//   server.put("latest.json", R"({"version":"1.2.0"})");
//   server.url() + "/latest.json";     // "https://127.0.0.1:<port>/latest.json"
//   server.ca_file();                  // trust this CA, and only it
//   server.stall("ombrel-1.2.0.tar");  // headers and 1024 bytes of it, then silence
//   server.requests();                 // {"/latest.json", ...}
#include "testing/node_peer.hpp"
#include "testing/paths.hpp"
#include "testing/test_tls.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::testing {

class UpdateServer {
 public:
  // Serves a fresh empty folder of its own. Throws std::runtime_error when the certificates cannot
  // be made or the server cannot be started.
  UpdateServer();
  // Serves an existing folder, which outlives the server.
  explicit UpdateServer(const std::filesystem::path& root);
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url() const { return peer_.url(); }  // "https://127.0.0.1:<port>", no trailing '/'
  unsigned short port() const { return peer_.port(); }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& ca_file() const { return tls_.ca_file(); }

  // Writes root()/name (folders included) with these bytes.
  void put(const std::string& name, const std::string& content) const;
  // From now on, the answer for `name` stops after its headers and first 1024 bytes
  // (creates root()/name.stall).
  void stall(const std::string& name) const;
  // The path of every request so far, in order, as the client sent it (query included).
  std::vector<std::string> requests() const;

 private:
  TempDir tls_dir_;
  TestTls tls_;
  std::optional<TempDir> own_root_;
  std::filesystem::path root_;
  NodePeer peer_;
};

}  // namespace ombrel::testing
