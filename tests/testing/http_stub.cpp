/*
 * Serves HTTP on a single background thread that runs an io_context. An accept loop starts one
 * coroutine per connection, which reads a request, records it, asks the handler for a response,
 * writes that as its flags say, and goes round again for the next request. Waiting is done with
 * timers, so a held or delayed answer leaves other connections running, whereas a handler that
 * blocks stops them all. The mutex covers the handler and the recorded requests, which test
 * threads reach too; the set of sockets is used by the coroutines alone and needs no lock.
 */
#include "testing/http_stub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>

namespace ombrel::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `tolower` is undefined for negative values, which a plain `char` above 127 may have,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Bb+c" into "a+b c": %2B is 2 * 16 + 11 = 43, the code of '+'. A '%' without two hex
// digits after it is kept as it stands, so "100%" comes out unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> StubRequest::form_value(std::string_view name) const {
  // The body is searched first, so a field found in both places takes its value from there.
  for (std::string_view source : {std::string_view(body), std::string_view(query)}) {
    std::size_t start = 0;
    // The bound is inclusive, and `end + 1` steps past it after the last piece: "a=1&b" has length
    // 5, gives the pieces at 0 and 4, and then `start` is 6. A field without '=', like `b` here,
    // is present with an empty value, which differs from the nullopt of a missing one.
    while (start <= source.size()) {
      auto end = source.find('&', start);
      if (end == std::string_view::npos) end = source.size();
      auto piece = source.substr(start, end - start);
      auto eq = piece.find('=');
      if (form_decode(piece.substr(0, eq)) == name)
        return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      start = end + 1;
    }
  }
  return std::nullopt;
}

struct HttpStub::Impl {
  // Declared first so that it is destroyed last: the acceptor and the sockets belong to it.
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::thread thread;
  mutable std::mutex mutex;
  Handler handler;
  std::vector<StubRequest> requests;
  std::set<std::shared_ptr<tcp::socket>> sockets;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(context);
      co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sockets.insert(socket);
      asio::co_spawn(context, serve(socket), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    // Lives as long as the connection, not the request: a read may bring in more than the header,
    // and those bytes are the start of the body or of the next request.
    asio::streambuf buffer;
    for (std::size_t use = 1;; ++use) {
      boost::system::error_code ec;
      std::size_t header_size =
          co_await asio::async_read_until(*socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      // Also the ordinary end of a kept connection, when the client closes it between requests.
      if (ec) break;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + header_size);
      buffer.consume(header_size);

      StubRequest request;
      request.connection_use = use;
      std::string_view rest = head;
      auto line_end = rest.find("\r\n");
      std::string_view request_line = rest.substr(0, line_end);
      rest.remove_prefix(line_end + 2);
      // In "GET /q?a=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
      // characters from position 4.
      auto first_space = request_line.find(' ');
      auto last_space = request_line.rfind(' ');
      request.method = std::string(request_line.substr(0, first_space));
      request.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
      auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
      while (!rest.empty()) {
        line_end = rest.find("\r\n");
        auto line = rest.substr(0, line_end);
        rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 2);
        auto colon = line.find(':');
        // The blank line that ends the header arrives here as an empty line and is skipped like
        // any other without a colon.
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
      }
      std::size_t length = 0;
      if (auto value = request.header("content-length")) length = std::stoul(*value);
      // Reads only what is still missing: with a Content-Length of 100 and 40 bytes already
      // buffered, 60 more. The check also keeps the unsigned subtraction from wrapping when the
      // buffer holds more than this body.
      if (buffer.size() < length) {
        co_await asio::async_read(*socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);

      // The handler is copied under the lock and called outside it, so it may itself call
      // `requests()` or `set_handler()` without deadlock. The request is recorded first, so the
      // handler finds it in `requests()` too.
      Handler current;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        current = handler;
      }
      StubResponse response = current ? current(request) : StubResponse(404, "no handler");
      if (response.hang_up_at_once) break;
      if (response.stall) {
        // Hold the connection open and silent; the stub's shutdown closes it.
        asio::steady_timer timer(context, std::chrono::hours(24));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      // Comes before the delay, so `delay` only starts to run once the answer is no longer held.
      while (response.hold_while && response.hold_while()) {
        asio::steady_timer timer(context, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (ec) break;
      if (response.delay.count() > 0) {
        asio::steady_timer timer(context, response.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason(response.status)) + "\r\n";
      bool has_length = false;
      for (const auto& [name, value] : response.headers) {
        // A length given by the handler is sent as it is, even when it does not match the body:
        // 100 announced over a 10-byte body, with `close_after`, breaks off after 10.
        if (iequals(name, "content-length")) has_length = true;
        out += name + ": " + value + "\r\n";
      }
      if (response.without_length) {
        out += "Connection: close\r\n";
      } else if (!has_length) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      }
      out += "\r\n";
      // An answer to HEAD keeps its headers, the length included, but carries no body. A trickled
      // body is left for the loop below, so its header goes out at once.
      if (request.method != "HEAD" && response.trickle.count() == 0) out += response.body;
      co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && request.method != "HEAD" && response.trickle.count() > 0) {
        // The pause comes before each byte, so 10 bytes at 50 ms take about half a second.
        for (char byte : response.body) {
          asio::steady_timer timer(context, response.trickle);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec)
            co_await asio::async_write(*socket, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
      }
      // Without a length, closing is the only sign of where the body ends, so such a connection
      // can't be used again.
      if (ec || response.close_after || response.without_length) break;
    }
    // Every way out of the loop ends here, so a hang-up is simply a close with nothing written.
    sockets.erase(socket);
    boost::system::error_code ignored;
    socket->close(ignored);
  }
};

HttpStub::HttpStub(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose a free port, which `port()` reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because `run()` returns at once when the context has no
  // work. The socket already listens by then, so a client can connect as soon as the constructor
  // returns.
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

HttpStub::~HttpStub() {
  // `stop()` makes `run()` return without waiting for stalled or held connections, but a handler
  // in progress is still waited for by the join. The join must come before the `Impl` is freed, as
  // the thread uses it, and so the stub can't be destroyed from its own handler.
  impl_->context.stop();
  impl_->thread.join();
}

unsigned short HttpStub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpStub::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void HttpStub::set_handler(Handler handler) {
  // A request already being handled keeps the copy it took; the new handler serves the ones
  // recorded after this.
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpStub::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

}  // namespace ombrel::testing
