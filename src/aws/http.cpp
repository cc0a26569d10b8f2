#include "aws/http.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <curl/curl.h>

#include "support/byte_size.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

namespace ombrel::aws {
namespace {

namespace asio = boost::asio;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One transfer: the easy handle and its buffers, shared by the awaiting coroutine and the transfer
// thread. It holds no asio object, so whichever side lets go last may destroy it.
struct Transfer {
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  // How much of request_body a request that may not be repeated has handed to libcurl (on_read).
  std::size_t body_read = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Written only by the transfer thread until `finished` is set.
  Response response;
  std::optional<std::size_t> max_body_bytes;
  std::size_t max_response_bytes = 0;
  std::size_t max_error_bytes = 0;
  std::optional<std::string> oversized;  // why the body was refused, once it passed its limit

  std::mutex mutex;
  bool finished = false;
  std::expected<Response, HttpError> result = std::unexpected(HttpError{});
  // The awaiting side's wake-up channel; cleared (under the mutex) before that side lets it go.
  Channel* waiter = nullptr;
};

using TransferPtr = std::shared_ptr<Transfer>;

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  bool success = status >= 200 && status < 300;
  std::size_t held = transfer->response.body.size();
  if (success && transfer->max_body_bytes) {
    std::size_t limit = *transfer->max_body_bytes;
    std::size_t room = limit - std::min(limit, held);
    if (bytes > room) {
      transfer->response.body.append(data, room);
      transfer->response.body_truncated = true;
      return 0;  // ends the transfer; completion treats it as a finished, truncated response
    }
  } else {
    std::size_t limit = success ? transfer->max_response_bytes : transfer->max_error_bytes;
    if (bytes > limit - std::min(limit, held)) {
      transfer->oversized =
          (success ? "response body exceeds " : "error response body exceeds ") + support::byte_size_text(limit);
      return 0;  // ends the transfer; completion reports the refusal
    }
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

// The body of a request that may not be repeated. There is no seek callback: once libcurl has read
// the body it cannot read it again, so a transfer that would send the request a second time fails
// with CURLE_SEND_FAIL_REWIND.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = std::min(size * count, transfer->request_body.size() - transfer->body_read);
  std::copy_n(transfer->request_body.data() + transfer->body_read, length, buffer);
  transfer->body_read += length;
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue or a proxy's CONNECT answer): keep only the last.
    transfer->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
  return size * count;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    default:
      return HttpErrorKind::other;
  }
}

class CurlHttpClient final : public HttpClient, public std::enable_shared_from_this<CurlHttpClient> {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(options) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }

  ~CurlHttpClient() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  support::awaitable<std::expected<Response, HttpError>> send(Request request,
                                                              support::CancellationToken cancel) override {
    auto executor = co_await asio::this_coro::executor;
    auto transfer = std::make_shared<Transfer>();
    if (auto error = prepare(*transfer, request)) co_return std::unexpected(std::move(*error));
    if (cancel.is_cancelled())
      co_return std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled", false, 0});

    auto self = shared_from_this();
    // Lives in this coroutine's frame. If the frame is destroyed while suspended (its io_context
    // shuts down), the destructor detaches the channel and abandons the transfer.
    struct Waiter {
      Waiter(support::Executor executor, TransferPtr transfer, std::shared_ptr<CurlHttpClient> client)
          : channel(std::move(executor), 1), transfer(std::move(transfer)), client(std::move(client)) {
        std::lock_guard lock(this->transfer->mutex);
        this->transfer->waiter = &channel;
      }
      ~Waiter() {
        bool finished;
        {
          std::lock_guard lock(transfer->mutex);
          transfer->waiter = nullptr;
          finished = transfer->finished;
        }
        if (!finished) client->abort(transfer);
      }
      Channel channel;
      TransferPtr transfer;
      std::shared_ptr<CurlHttpClient> client;
    };
    Waiter waiter(executor, transfer, self);

    std::weak_ptr<Transfer> weak = transfer;
    auto registration = cancel.on_cancel([self, weak] {
      if (auto t = weak.lock()) self->abort(t);
    });
    submit(transfer);

    boost::system::error_code ec;
    co_await waiter.channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    registration.reset();
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->finished) co_return std::move(transfer->result);
    }
    // The wait itself was cancelled (the awaiting operation was abandoned); the waiter's
    // destructor drops the transfer.
    co_return std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled", false, 0});
  }

 private:
  struct Command {
    TransferPtr transfer;
    bool add = true;
  };

  std::optional<HttpError> prepare(Transfer& t, Request& request) {
    t.easy = curl_easy_init();
    if (!t.easy) return HttpError{HttpErrorKind::other, "could not create an HTTP transfer", false};
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    auto connect = request.connect_timeout.value_or(options_.connect_timeout);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    // Abandon a transfer that moves less than one byte per second for the read timeout.
    auto read_seconds = std::max<long>(1, static_cast<long>(options_.read_timeout.count() / 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, read_seconds);
    // And one that keeps moving, but for longer than the whole exchange may take.
    auto total = request.timeout.value_or(options_.total_timeout);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total.count())));
    t.max_body_bytes = request.max_body_bytes;
    t.max_response_bytes = request.max_response_bytes.value_or(options_.max_response_bytes);
    t.max_error_bytes = options_.max_error_bytes;

    if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET" && request.method != "HEAD" && (!request.body.empty() || request.method == "POST")) {
      t.request_body = std::move(request.body);
      const auto size = static_cast<curl_off_t>(t.request_body.size());
      if (request.repeatable) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
      } else {
        curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        if (request.method == "POST") {
          curl_easy_setopt(e, CURLOPT_POST, 1L);
          curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else {
          curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
          curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
        }
      }
    }
    // libcurl sends a request again when a reused connection closes unanswered; a bodyless one
    // needs no rewind for that, so only a connection of its own keeps it from going twice.
    if (!request.repeatable && t.request_body.empty()) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    for (const auto& [name, value] : request.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    return std::nullopt;
  }

  void submit(const TransferPtr& transfer) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back({transfer, true});
    }
    curl_multi_wakeup(multi_);
  }

  void abort(const TransferPtr& transfer) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back({transfer, false});
    }
    curl_multi_wakeup(multi_);
  }

  static void finish(const TransferPtr& t, std::expected<Response, HttpError> result) {
    std::lock_guard lock(t->mutex);
    if (t->finished) return;
    t->finished = true;
    t->result = std::move(result);
    // Signalled under the mutex so the awaiting side cannot destroy the channel meanwhile.
    if (t->waiter) t->waiter->try_send(boost::system::error_code{});
  }

  // Whether any of the request may have left: libcurl has written some of it, or has read some of
  // a body it could not read again.
  static bool request_was_sent(const Transfer& t) {
    long request_size = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &request_size);
    return request_size > 0 || t.body_read > 0;
  }

  void complete(const TransferPtr& t, CURLcode code) {
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->response.body_truncated)) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
      finish(t, std::move(t->response));
      return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_WRITE_ERROR && t->oversized) {
      finish(t, std::unexpected(HttpError{HttpErrorKind::too_large, *t->oversized, true, status}));
      return;
    }
    if (code == CURLE_SEND_FAIL_REWIND) {
      // Only a request that may not be repeated has a body libcurl cannot read again, and libcurl
      // wanted it again because the connection closed after the request went out, unanswered.
      finish(t, std::unexpected(HttpError{HttpErrorKind::other,
                                          "the connection closed without an answer after the request was sent; "
                                          "it is not sent again, since it is not safe to repeat",
                                          true, status}));
      return;
    }
    std::string text = curl_easy_strerror(code);
    if (t->error_buffer[0] != '\0') text += std::string(": ") + t->error_buffer;
    finish(t, std::unexpected(HttpError{kind_of(code), std::move(text), request_was_sent(*t), status}));
  }

  void run() {
    std::vector<TransferPtr> active;
    for (;;) {
      std::deque<Command> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        commands.swap(commands_);
      }
      for (auto& command : commands) {
        auto found = std::find(active.begin(), active.end(), command.transfer);
        if (command.add) {
          if (found != active.end()) continue;
          bool already_finished;
          {
            std::lock_guard lock(command.transfer->mutex);
            already_finished = command.transfer->finished;
          }
          if (already_finished) continue;
          if (curl_multi_add_handle(multi_, command.transfer->easy) != CURLM_OK) {
            finish(command.transfer,
                   std::unexpected(HttpError{HttpErrorKind::other, "could not start the HTTP transfer", false, 0}));
            continue;
          }
          active.push_back(command.transfer);
        } else {
          if (found != active.end()) {
            bool sent = request_was_sent(*command.transfer);
            curl_multi_remove_handle(multi_, command.transfer->easy);
            active.erase(found);
            finish(command.transfer,
                   std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled", sent, 0}));
          } else {
            // Not started yet (or already done): mark it so a later add is skipped.
            finish(command.transfer,
                   std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled", false, 0}));
          }
        }
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        auto found =
            std::find_if(active.begin(), active.end(), [easy](const TransferPtr& t) { return t->easy == easy; });
        curl_multi_remove_handle(multi_, easy);
        if (found == active.end()) continue;
        auto transfer = *found;
        active.erase(found);
        complete(transfer, code);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& transfer : active) {
      curl_multi_remove_handle(multi_, transfer->easy);
      finish(transfer, std::unexpected(HttpError{HttpErrorKind::cancelled, "HTTP client stopped", false, 0}));
    }
  }

  HttpClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
};

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpClientPtr make_http_client(HttpClientOptions options) { return std::make_shared<CurlHttpClient>(options); }

HttpClientPtr shared_http_client() {
  static HttpClientPtr client = make_http_client();
  return client;
}

}  // namespace ombrel::aws
