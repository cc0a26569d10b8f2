#pragma once
// The SQS/S3/STS emulator (tests/peers: fauxqs run by the pinned Node 22) on a free port of
// 127.0.0.1. Construction starts it and waits until it listens; destruction stops it. If the test
// process dies, the emulator sees its standard input close and exits by itself.
//
//   static ombrel::testing::Emulator emulator;   // or one per test suite
//   config.endpoint_url = emulator.url();        // "http://127.0.0.1:<port>"
//
// The emulator does not check signatures; any access key works. It scopes queues by the region of
// the request's signature.
#include "testing/node_peer.hpp"

#include <string>

namespace ombrel::testing {

class Emulator {
 public:
  // Throws std::runtime_error when the emulator cannot be started (peers not installed: run
  // scripts/setup).
  Emulator();
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  std::string url() const { return peer_.url(); }
  unsigned short port() const { return peer_.port(); }

 private:
  NodePeer peer_;
};

}  // namespace ombrel::testing
