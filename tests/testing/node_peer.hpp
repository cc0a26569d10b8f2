#pragma once
// One of the Node peers of tests/peers, run by the pinned Node 22 on a free port of 127.0.0.1.
// Construction starts `node --no-warnings <script> <args...>` in tests/peers and waits for its
// first line, "listening <url>"; destruction stops it. If the test process dies, the peer sees its
// standard input close and exits by itself.
//
//   NodePeer peer("update_server.mjs", {"--root", root.string()}, "the update server");
//   peer.url();   // "https://127.0.0.1:<port>"
#include <sys/types.h>
#include <string>
#include <vector>

namespace ombrel::testing {

class NodePeer {
 public:
  // `script` is a file name under tests/peers; `description` names the peer in error messages
  // ("the emulator"). Throws std::runtime_error when the peer cannot be started (peers not
  // installed: run scripts/setup) or does not report its address.
  NodePeer(const std::string& script, const std::vector<std::string>& args, const std::string& description);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // What the peer printed after "listening ", e.g. "http://127.0.0.1:40123".
  const std::string& url() const { return url_; }
  unsigned short port() const { return port_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
  unsigned short port_ = 0;
};

}  // namespace ombrel::testing
