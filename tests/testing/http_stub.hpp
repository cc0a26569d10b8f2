#pragma once
// A loopback HTTP/1.1 server for tests: binds 127.0.0.1 on a free port, answers every request with
// the handler's response (optionally after a delay, never, or by closing the connection), records
// what it received, and stops by itself when destroyed. Stands in for the AWS endpoints the emulator lacks.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::testing {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;
  std::string target;  // as on the request line: path and query, still encoded
  std::string path;    // the target before '?'
  std::string query;   // the target after '?', without it
  StubHeaders headers;
  std::string body;
  // 1 for the first request on its connection, 2 for the next one on the same connection, ...
  std::size_t connection_use = 1;

  // First value of a header, names compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // A form field of an application/x-www-form-urlencoded body (or the query), percent-decoded.
  std::optional<std::string> form_value(std::string_view name) const;
};

struct StubResponse {
  StubResponse() = default;
  StubResponse(int status_, std::string body_ = {}, StubHeaders headers_ = {})
      : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}
  // Never answers: the connection stays open and silent until the stub stops.
  static StubResponse stalled() {
    StubResponse response;
    response.stall = true;
    return response;
  }
  // Closes the connection at once without answering.
  static StubResponse hang_up() {
    StubResponse response;
    response.hang_up_at_once = true;
    return response;
  }

  int status = 200;
  StubHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool stall = false;                  // never answer; the connection stays open until the stub stops
  bool hang_up_at_once = false;        // close the connection without answering
  bool close_after = false;            // close the connection after writing (with a Content-Length
                                       // header larger than the body: a body that breaks off)
  bool without_length = false;         // send no Content-Length: the body ends when the connection closes
  std::chrono::milliseconds trickle{0};  // write the body one byte at a time, this long apart
  // Keeps the answer back while this gives true (asked every millisecond, on the stub's thread);
  // other connections are served meanwhile.
  std::function<bool()> hold_while;
};

// An answer in the SQS JSON protocol (a result, or an error with its "__type").
inline StubResponse sqs_json_response(int status, std::string body) {
  return StubResponse(status, std::move(body), {{"Content-Type", "application/x-amz-json-1.0"}});
}

class HttpStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  explicit HttpStub(Handler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  unsigned short port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  void set_handler(Handler handler);
  std::vector<StubRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::testing
