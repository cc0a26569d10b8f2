/*
 * Starts the Node file server with fresh TLS files and steers it through the folder it serves.
 * Files put there become its answers, a marker file makes one of them stall, and the log found
 * there tells what was requested.
 */
#include "testing/update_server.hpp"

#include <fstream>
#include <stdexcept>

namespace ombrel::testing {
namespace {

void write(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// Members are built in declaration order: certificates and root exist before the peer starts, and
// the peer stops before their folders are removed.
UpdateServer::UpdateServer()
    : tls_(tls_dir_.path()),
      own_root_(std::in_place),
      root_(own_root_->path()),
      peer_("update_server.mjs",
            {"--cert", tls_.cert_file().string(), "--key", tls_.key_file().string(), "--root", root_.string()},
            "the update server") {}

// own_root_ stays empty here, so destruction leaves the caller's folder in place.
UpdateServer::UpdateServer(const std::filesystem::path& root)
    : tls_(tls_dir_.path()),
      root_(root),
      peer_("update_server.mjs",
            {"--cert", tls_.cert_file().string(), "--key", tls_.key_file().string(), "--root", root_.string()},
            "the update server") {}

void UpdateServer::put(const std::string& name, const std::string& content) const { write(root_ / name, content); }

void UpdateServer::stall(const std::string& name) const { write(root_ / (name + ".stall"), ""); }

std::vector<std::string> UpdateServer::requests() const {
  std::vector<std::string> lines;
  // Without a log file the loop reads nothing and the list is empty.
  std::ifstream in(root_ / "requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ombrel::testing
