// The HTTP front over Boost.Beast and Asio: the only translation unit that
// includes them.
//
// The design is simple: one io_context runs on the server's threads; every
// accepted connection gets a strand of its own and a Connection object that
// owns its socket (plain or TLS), read buffer, parser, response and one
// deadline timer. A connection runs one exchange at a time:
//
//   awaiting request -> reading (header, then body) -> handling -> writing
//     -> awaiting request again (keep-alive) or closing
//
// Requests that a client pipelines stay in the read buffer until the one
// before them has been answered, so answers leave in order. While the
// handler works there is no operation pending on the socket; the handler's
// respond() posts the response onto the connection's strand from whatever
// thread it runs on. A work guard keeps the io_context running meanwhile.
//
// Limits: the header is read with a size limit (431); the body limit is
// checked against Content-Length as soon as the header is in (413 before
// any of the body is read), and the parser enforces it on chunked bodies.
// One deadline covers the whole request: when it passes, the pending read
// is cancelled (the socket stays open) and 408 goes out if any byte of the
// request had arrived, otherwise the idle connection is closed. A response
// must be taken within the same time, or the connection is closed. After a
// refusal the connection is closed lingering: the write side is shut, and
// whatever the client still sends is read and dropped for a short while, so
// the client reads the refusal instead of a reset.
//
// Every socket is marked close-on-exec, so worker processes started by the
// gateway never hold a client's connection open.
#include "http_server.h"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "call_loop.h"
#include "common/error.h"

namespace vnl::gateway {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using error_code = boost::system::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kFramingTooLarge =
    "the request's header, chunk extensions and trailer together pass the header limit";
// How long a closing connection reads and drops what the client still sends.
constexpr auto kLingerTime = std::chrono::seconds(2);

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Date header's value, RFC 9110 IMF-fixdate.
std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 64> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text.data(), n);
}

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::shared_ptr<ssl::context> make_tls_context(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
  error_code ec;
  context->use_certificate_chain_file(files.certificate_chain, ec);
  if (ec) {
    throw tls_error("Cannot use the certificate file '" + files.certificate_chain +
                    "': " + ec.message());
  }
  context->use_private_key_file(files.private_key, ssl::context::pem, ec);
  if (ec) {
    throw tls_error("Cannot use the private key file '" + files.private_key + "': " + ec.message());
  }
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw tls_error("The private key file '" + files.private_key +
                    "' does not match the certificate file '" + files.certificate_chain + "'");
  }
  return context;
}

// What the server keeps of each live connection, for stop_accepting().
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection if it waits for a request that has not begun;
  // otherwise it closes after its current exchange. Any thread.
  virtual void drain() = 0;
};

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (same_text_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

// The methods of RFC 9110 and PATCH; any other is not implemented.
constexpr std::string_view kKnownMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                              "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::size_t count_of(const HttpRequest& request, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(request.headers.begin(), request.headers.end(),
                    [&](const HttpHeader& h) { return same_text_ignoring_case(h.name, name); }));
}

// The transfer codings of every Transfer-Encoding field, in order, empty
// list elements left out.
std::vector<std::string_view> transfer_codings(const HttpRequest& request) {
  std::vector<std::string_view> codings;
  for (const HttpHeader& h : request.headers) {
    if (!same_text_ignoring_case(h.name, "Transfer-Encoding")) continue;
    std::string_view list = h.value;
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = without_blanks(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings;
}

std::optional<RequestFault> framing_fault(const HttpRequest& request) {
  if (count_of(request, "Transfer-Encoding") == 0) return std::nullopt;
  const auto malformed = [](std::string detail) {
    return RequestFault{HttpRefusal::kMalformed, std::move(detail)};
  };
  if (request.version < 11) return malformed("an HTTP/1.0 request cannot carry Transfer-Encoding");
  if (count_of(request, "Content-Length") > 0) {
    return malformed("the request carries both Transfer-Encoding and Content-Length");
  }
  const std::vector<std::string_view> codings = transfer_codings(request);
  if (codings.empty() || !same_text_ignoring_case(codings.back(), "chunked")) {
    return malformed("the request's transfer codings do not end in chunked");
  }
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (same_text_ignoring_case(codings[i], "chunked")) {
      return malformed("the request applies the chunked transfer coding twice");
    }
  }
  if (codings.size() > 1) {
    return RequestFault{HttpRefusal::kNotImplemented,
                        "the transfer coding '" + std::string(codings.front().substr(0, 64)) +
                            "' is not implemented"};
  }
  return std::nullopt;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         same_text_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<RequestFault> take_absolute_form(HttpRequest& request) {
  std::string_view target = request.target;
  std::size_t scheme = 0;
  for (const std::string_view prefix : {"http://", "https://"}) {
    if (starts_with_ignoring_case(target, prefix)) scheme = prefix.size();
  }
  if (scheme == 0) return std::nullopt;
  target.remove_prefix(scheme);
  const std::size_t end = std::min(target.find('/'), target.find('?'));
  const std::string_view authority = target.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return RequestFault{HttpRefusal::kMalformed,
                        "the request target's authority is empty or holds user information"};
  }
  std::string rest(end == std::string_view::npos ? std::string_view() : target.substr(end));
  if (rest.empty() || rest.front() == '?') rest.insert(0, "/");
  bool host = false;
  for (HttpHeader& h : request.headers) {
    if (same_text_ignoring_case(h.name, "Host")) {
      h.value = std::string(authority);
      host = true;
    }
  }
  if (!host) request.headers.push_back({"Host", std::string(authority)});
  request.target = std::move(rest);
  return std::nullopt;
}

std::optional<RequestFault> request_fault(const HttpRequest& request) {
  if (std::find(std::begin(kKnownMethods), std::end(kKnownMethods), request.method) ==
      std::end(kKnownMethods)) {
    return RequestFault{HttpRefusal::kNotImplemented,
                        "the method '" + request.method.substr(0, 64) + "' is not implemented"};
  }
  const std::size_t hosts = count_of(request, "Host");
  if (hosts > 1) return RequestFault{HttpRefusal::kMalformed, "the request has more than one Host"};
  if (hosts == 0 && request.version >= 11) {
    return RequestFault{HttpRefusal::kMalformed, "an HTTP/1.1 request must name its Host"};
  }
  if (count_of(request, "Authorization") > 1) {
    return RequestFault{HttpRefusal::kMalformed,
                        "the request has more than one Authorization header"};
  }
  return framing_fault(request);
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o)
      : options(std::move(o)), body_limit(options.body_limit), acceptor(ioc) {}

  void report(std::string_view message) const {
    if (options.report) options.report(message);
  }

  std::shared_ptr<ssl::context> tls_context() {
    const std::lock_guard lock(tls_mutex);
    return tls;
  }

  void add(ConnectionBase* connection, std::weak_ptr<ConnectionBase> owner) {
    const std::lock_guard lock(connections_mutex);
    connections.emplace(connection, std::move(owner));
  }
  void remove(ConnectionBase* connection) {
    const std::lock_guard lock(connections_mutex);
    connections.erase(connection);
    connections_changed.notify_all();
  }

  void accept();

  const HttpServerOptions options;
  HttpHandler* handler = nullptr;  // set by start(), before any connection
  std::atomic<std::uint64_t> body_limit;
  std::atomic<bool> draining{false};  // written by the controlling thread

  std::mutex tls_mutex;  // guards tls
  std::shared_ptr<ssl::context> tls;

  // Declared before the io_context: connections leave it as the io_context
  // destroys them.
  std::mutex connections_mutex;  // guards connections
  std::condition_variable connections_changed;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;  // used on its own strand only, after start()
  std::optional<net::steady_timer> accept_retry;
  int accept_failures = 0;  // in a row; the acceptor's strand
  std::vector<std::thread> threads;
  bool stopped = false;  // controlling thread
};

namespace {

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Connection(HttpServer::Impl& server, tcp::socket socket, std::shared_ptr<ssl::context> tls)
      : server_(server),
        tls_(std::move(tls)),
        stream_(make_stream(std::move(socket))),
        deadline_(stream_.get_executor()) {}

  ~Connection() override { server_.remove(this); }

  void start() {
    server_.add(this, this->weak_from_this());
    error_code ec;
    const tcp::endpoint peer = socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
    if constexpr (kTls) {
      arm_deadline([](Connection& c) { c.close_now(); });
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const error_code& e) {
                                if (e) return self->close_now();
                                self->await_request();
                              });
    } else {
      await_request();
    }
  }

  void drain() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kReading && !self->request_begun()) {
        error_code ignored;
        self->socket().cancel(ignored);
      }
    });
  }

 private:
  enum class State { kReading, kHandling, kWriting, kClosing };

  Stream make_stream(tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls_);
    } else {
      return socket;
    }
  }

  tcp::socket& socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  bool request_begun() const { return (parser_ && parser_->got_some()) || buffer_.size() > 0; }

  // One deadline at a time; a new one replaces the former. `on_expiry` runs
  // on the strand when the deadline passes while still current: a wait that
  // completed just before it was replaced finds its number outdated.
  template <class OnExpiry>
  void arm_deadline(OnExpiry on_expiry, std::chrono::milliseconds after = {}) {
    if (after.count() == 0) after = server_.options.read_timeout;
    const std::uint64_t number = ++deadline_number_;
    deadline_.expires_after(after);
    deadline_.async_wait(
        [self = this->shared_from_this(), on_expiry, number](const error_code& ec) {
          if (ec || number != self->deadline_number_) return;
          on_expiry(*self);
        });
  }
  void disarm_deadline() {
    ++deadline_number_;
    deadline_.cancel();
  }

  void await_request() {
    if (server_.draining && buffer_.size() == 0) return close_graceful();
    state_ = State::kReading;
    timed_out_ = false;
    parser_.emplace();
    parser_->header_limit(server_.options.header_limit);
    // The body limit is checked once the header is in (an empty optional
    // would compare above every length, so: no limit is the largest one).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->on_chunk_header(on_chunk_header_);
    framing_bytes_ = 0;
    header_fields_ = 0;
    // Everything the buffer holds beyond what the parser has taken is one
    // header, one chunk line or the trailer, each within the header limit,
    // and the body goes to the message as it is parsed: the buffer never
    // needs more than this.
    buffer_.max_size(std::max<std::size_t>(
        buffer_.size(), server_.options.header_limit + server_.body_limit.load()));
    request_ = HttpRequest{};
    request_.received = std::chrono::steady_clock::now();
    arm_deadline([](Connection& c) {
      c.timed_out_ = true;
      error_code ignored;
      c.socket().cancel(ignored);
    });
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const error_code& ec, std::size_t header_bytes) {
          self->on_header(ec, header_bytes);
        });
  }

  void on_header(const error_code& ec, std::size_t header_bytes) {
    if (ec) return read_failed(ec);
    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    request_.version = message.version();
    request_.remote_address = remote_;
    request_.loop = loop_;
    for (const auto& field : message) {
      request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    framing_bytes_ = header_bytes;
    header_fields_ = request_.headers.size();
    if (auto fault = request_fault(request_)) return refuse(fault->refusal, fault->detail);
    if (auto fault = take_absolute_form(request_)) return refuse(fault->refusal, fault->detail);
    const std::uint64_t limit = server_.body_limit.load();
    if (const auto length = parser_->content_length(); length && *length > limit) {
      return refuse(HttpRefusal::kBodyTooLarge, "");
    }
    parser_->body_limit(limit);
    parser_->eager(true);  // each read parses all it can of the body

    const auto expect = request_.header("Expect");
    if (!parser_->is_done() && request_.version >= 11 && expect &&
        same_text_ignoring_case(*expect, "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](const error_code& e, std::size_t) {
                         if (e) return self->read_failed(e);
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  // Reads the body piece by piece: what a piece leaves unparsed in the
  // buffer is an unfinished chunk line or trailer, which may not outgrow
  // the header limit.
  void read_body() {
    if (parser_->is_done()) return body_read();
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                            if (ec) return self->read_failed(ec);
                            if (!self->parser_->is_done() &&
                                self->buffer_.size() > self->server_.options.header_limit) {
                              return self->refuse(HttpRefusal::kHeadersTooLarge, kFramingTooLarge);
                            }
                            self->read_body();
                          });
  }

  void body_read() {
    // The trailer's fields follow the header's in the message.
    const auto& message = parser_->get();
    std::size_t field = 0;
    for (const auto& trailer : message) {
      if (field++ < header_fields_) continue;
      framing_bytes_ += trailer.name_string().size() + trailer.value().size() + 4;
    }
    if (framing_bytes_ > server_.options.header_limit) {
      return refuse(HttpRefusal::kHeadersTooLarge, kFramingTooLarge);
    }
    request_.body = std::move(parser_->get().body());
    keep_alive_ = parser_->keep_alive();
    dispatch();
  }

  // Chunk extensions count against the header limit, with the header.
  void on_chunk_header(std::uint64_t, beast::string_view extensions, error_code& ec) {
    framing_bytes_ += extensions.size();
    if (framing_bytes_ > server_.options.header_limit) ec = http::error::header_limit;
  }

  void read_failed(const error_code& ec) {
    const bool begun = request_begun();
    if (timed_out_) return begun ? refuse(HttpRefusal::kTooSlow, "") : close_now();
    // The body goes to the message as it is parsed: what fills the buffer
    // is an unfinished chunk line or trailer.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(HttpRefusal::kHeadersTooLarge, parser_ && parser_->is_header_done()
                                                       ? kFramingTooLarge
                                                       : "the request's header is too large");
    }
    if (ec == http::error::body_limit) return refuse(HttpRefusal::kBodyTooLarge, "");
    const bool parse_fault =
        ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_fault && begun) {
      return refuse(HttpRefusal::kMalformed,
                    "the request is not well-formed HTTP/1.1: " + ec.message());
    }
    close_now();
  }

  void dispatch() {
    state_ = State::kHandling;
    disarm_deadline();
    head_ = request_.method == "HEAD";
    HttpRespond respond = [self = this->shared_from_this()](HttpResponse response) {
      // A completion that runs on this connection's strand (a pooled call's
      // reply) writes at once; any other thread, or the handler itself
      // before it has returned, goes through the strand. in_handler_ is
      // the strand's own: read only on it.
      const auto* strand = self->stream_.get_executor().template target<Strand>();
      if (strand != nullptr && strand->running_in_this_thread() && !self->in_handler_) {
        return self->write(std::move(response), false);
      }
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->write(std::move(response), false);
      });
    };
    try {
      in_handler_ = true;
      server_.handler->handle(std::move(request_), std::move(respond));
      in_handler_ = false;
    } catch (const std::exception& e) {
      in_handler_ = false;
      server_.report(std::string("the request handler failed: ") + e.what());
      refuse(HttpRefusal::kHandlerFailed, "");
    }
  }

  void refuse(HttpRefusal refusal, std::string_view detail) {
    state_ = State::kHandling;
    HttpResponse response;
    try {
      response = server_.handler->refuse(refusal, detail, request_);
    } catch (const std::exception& e) {
      server_.report(std::string("the refusal handler failed: ") + e.what());
      response.status = 500;
    }
    write(std::move(response), true);
  }

  void write(HttpResponse response, bool refusal) {
    if (state_ != State::kHandling) return;  // answered already
    state_ = State::kWriting;
    refusal_ = refusal;
    response_ = {};
    response_.version(request_.version == 10 ? 10 : 11);
    response_.result(static_cast<unsigned>(response.status));
    for (HttpHeader& h : response.headers) response_.insert(h.name, h.value);
    response_.set(http::field::date, http_date());
    if (head_ && !refusal) {
      response_.content_length(response.body.size());
    } else {
      response_.body() = std::move(response.body);
      response_.prepare_payload();
    }
    response_.keep_alive(keep_alive_ && !refusal && !server_.draining);
    arm_deadline([](Connection& c) { c.close_now(); });
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec) return self->close_now();
                        if (self->refusal_) return self->close_lingering();
                        if (!self->response_.keep_alive()) return self->close_graceful();
                        self->await_request();
                      });
  }

  // Ends a connection whose exchanges are complete: TLS says goodbye first.
  void close_graceful() {
    state_ = State::kClosing;
    if constexpr (kTls) {
      arm_deadline([](Connection& c) { c.close_now(); }, std::chrono::milliseconds(2000));
      stream_.async_shutdown(
          [self = this->shared_from_this()](const error_code&) { self->close_lingering(); });
    } else {
      close_lingering();
    }
  }

  // Shuts the write side and drops what the client still sends until it
  // closes or the linger time has passed.
  void close_lingering() {
    state_ = State::kClosing;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    arm_deadline([](Connection& c) { c.close_now(); },
                 std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    drop_input();
  }

  void drop_input() {
    socket().async_read_some(net::buffer(discard_),
                             [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                               if (ec) return self->close_now();
                               self->drop_input();
                             });
  }

  void close_now() {
    state_ = State::kClosing;
    error_code ignored;
    socket().close(ignored);
    disarm_deadline();
  }

  HttpServer::Impl& server_;
  std::shared_ptr<ssl::context> tls_;  // outlives stream_, which refers to it
  Stream stream_;
  net::steady_timer deadline_;
  std::uint64_t deadline_number_ = 0;  // the current deadline's
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The parser keeps a reference to it.
  std::function<void(std::uint64_t, beast::string_view, error_code&)> on_chunk_header_ =
      [this](std::uint64_t size, beast::string_view extensions, error_code& ec) {
        on_chunk_header(size, extensions, ec);
      };
  std::size_t framing_bytes_ = 0;  // the header's, chunk extensions' and trailer's bytes
  std::size_t header_fields_ = 0;  // fields of the header; the trailer's follow
  http::response<http::string_body> response_;
  HttpRequest request_;
  std::string remote_;
  std::array<char, 16 * 1024> discard_{};
  State state_ = State::kReading;
  bool keep_alive_ = false;
  bool head_ = false;
  bool refusal_ = false;
  bool timed_out_ = false;
  bool in_handler_ = false;  // handle() runs: respond() must not write before it returns
  // The strand, for the calls whose waits run on it.
  std::shared_ptr<const CallLoop> loop_ =
      std::make_shared<const CallLoop>(CallLoop{stream_.get_executor()});
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](const error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: told once, then tried again after a
      // pause that grows while the fault lasts, rather than spin.
      if (accept_failures++ == 0) {
        report("accepting a connection failed: " + ec.message() +
               "; trying again with growing pauses");
      }
      const int doubling = std::min(accept_failures - 1, 4);
      accept_retry->expires_after(std::chrono::milliseconds(100) * (1 << doubling));
      accept_retry->async_wait([this](const error_code& e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    if (accept_failures > 0) {
      report("accepting connections again after " + std::to_string(accept_failures) +
             " failed attempt(s)");
      accept_failures = 0;
    }
    close_on_exec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (auto context = tls_context()) {
      std::make_shared<Connection<ssl::stream<tcp::socket>>>(*this, std::move(socket),
                                                             std::move(context))
          ->start();
    } else {
      std::make_shared<Connection<tcp::socket>>(*this, std::move(socket), nullptr)->start();
    }
    accept();
  });
}

HttpServer::HttpServer(HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  if (s.options.tls) s.tls = make_tls_context(*s.options.tls);

  const std::string where = s.options.address + ":" + std::to_string(s.options.port);
  error_code ec;
  tcp::endpoint endpoint;
  const net::ip::address address = net::ip::make_address(s.options.address, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, s.options.port);
  } else {
    tcp::resolver resolver(s.ioc);
    const auto results = resolver.resolve(s.options.address, std::to_string(s.options.port), ec);
    if (ec || results.empty()) {
      throw os_failure("Cannot listen on " + where + ": " +
                       (ec ? ec.message() : std::string("no such address")));
    }
    endpoint = results.begin()->endpoint();
  }
  // The acceptor moves to a strand of its own; every later use is there.
  s.acceptor = tcp::acceptor(net::make_strand(s.ioc));
  s.accept_retry.emplace(s.acceptor.get_executor());
  const auto check = [&](const error_code& e) {
    if (e) throw os_failure("Cannot listen on " + where + ": " + e.message());
  };
  s.acceptor.open(endpoint.protocol(), ec);
  check(ec);
  close_on_exec(s.acceptor.native_handle());
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  check(ec);
  s.acceptor.bind(endpoint, ec);
  check(ec);
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  check(ec);
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool HttpServer::tls() const { return impl_->options.tls.has_value(); }

void HttpServer::start(HttpHandler& handler) {
  Impl& s = *impl_;
  s.handler = &handler;
  s.work.emplace(s.ioc.get_executor());
  net::post(s.acceptor.get_executor(), [&s] { s.accept(); });
  const int threads = std::max(1, s.options.threads);
  for (int i = 0; i < threads; ++i) {
    s.threads.emplace_back([&s] {
      while (true) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          s.report(std::string("an HTTP handler failed: ") + e.what());
        }
      }
    });
  }
}

void HttpServer::set_body_limit(std::uint64_t limit) { impl_->body_limit = limit; }

void HttpServer::reload_tls(const TlsFiles& files) {
  auto context = make_tls_context(files);
  const std::lock_guard lock(impl_->tls_mutex);
  impl_->tls = std::move(context);
}

void HttpServer::stop_accepting() {
  Impl& s = *impl_;
  s.draining = true;
  const auto close_acceptor = [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry->cancel();
  };
  if (s.threads.empty()) {
    close_acceptor();
  } else {
    std::promise<void> closed;
    net::post(s.acceptor.get_executor(), [&] {
      close_acceptor();
      closed.set_value();
    });
    closed.get_future().wait();
  }

  std::vector<std::shared_ptr<ConnectionBase>> live;
  {
    const std::lock_guard lock(s.connections_mutex);
    for (auto& [pointer, owner] : s.connections) {
      if (auto connection = owner.lock()) live.push_back(std::move(connection));
    }
  }
  for (const auto& connection : live) connection->drain();
}

bool HttpServer::wait_connections_closed(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lock(s.connections_mutex);
  return s.connections_changed.wait_for(lock, limit, [&s] { return s.connections.empty(); });
}

void HttpServer::stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  s.work.reset();
  s.ioc.stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
}

}  // namespace vnl::gateway
