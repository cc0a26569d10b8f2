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
#include <string>
#include <sys/types.h>

namespace ombrel::testing {

class Emulator {
 public:
  // Throws std::runtime_error when the emulator cannot be started (peers not installed: run
  // scripts/setup).
  Emulator();
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  std::string url() const { return url_; }
  unsigned short port() const { return port_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
  unsigned short port_ = 0;
};

}  // namespace ombrel::testing
