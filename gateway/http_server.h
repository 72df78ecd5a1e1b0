// The HTTP(S) front: accepts connections, reads HTTP/1.1 requests within
// limits (header size 431, body size 413 before the body is read, time 408),
// hands each whole request to an HttpHandler and writes its response;
// keep-alive, one request at a time per connection (pipelined requests wait
// in the buffer), TLS through OpenSSL or plain HTTP. One io_context runs on
// `threads` threads; each connection lives on a strand of its own.
//
// This header holds plain types only, so the handler side compiles and is
// tested without the HTTP library; the server's code lives in
// http_server.cpp. The HttpServer's member functions are called from one
// controlling thread (the composition root); the handler runs on the
// server's threads, and `respond` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vnl::gateway {

struct CallLoop;  // call_loop.h

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // as received: "GET", "POST", ...
  std::string target;  // as received: "/demo/hello?x=1"
  unsigned version = 11;
  std::vector<HttpHeader> headers;
  std::string body;
  std::string remote_address;                        // the peer's IP address
  std::chrono::steady_clock::time_point received{};  // when its first byte was awaited
  // The connection's strand, where respond() writes at once (call_loop.h).
  std::shared_ptr<const CallLoop> loop;

  // The value of the first header of that name (compared without regard to
  // case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers;  // Content-Length, Date and Connection are the server's
  std::string body;
};

// The server's own refusals, answered before a request reaches handle().
enum class HttpRefusal {
  kMalformed,        // 400: not HTTP/1.x that the parser accepts, or ambiguous framing
  kTooSlow,          // 408: the request did not arrive within the read time limit
  kBodyTooLarge,     // 413
  kHeadersTooLarge,  // 431: the header, chunk extensions and trailer past the header limit
  kNotImplemented,   // 501: a method or transfer coding the server does not implement
  kHandlerFailed,    // 500: handle() threw
};

// Why a request whose header has been read is refused before its body is
// read: its framing is ambiguous or unsupported (Transfer-Encoding that does
// not end in chunked, or beside Content-Length, or in HTTP/1.0; a coding
// other than chunked), it names its host or its credentials more than once
// (or an HTTP/1.1 request no host), or its method is not one the server
// knows. `detail` names the cause for the client.
struct RequestFault {
  HttpRefusal refusal;
  std::string detail;
};
std::optional<RequestFault> request_fault(const HttpRequest& request);

// An absolute-form target ("http://host:8080/a/b?x=1") becomes the origin
// form ("/a/b?x=1"), and its authority the value of Host; any other target
// stays. A fault when the authority is empty or holds user information.
std::optional<RequestFault> take_absolute_form(HttpRequest& request);

// Delivers the response to the request it was given for; call it exactly
// once, from any thread, before the HttpServer is destroyed.
using HttpRespond = std::function<void(HttpResponse)>;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;

  // Answers `request` through `respond`, now or later. Runs on a server
  // thread and must not block.
  virtual void handle(HttpRequest request, HttpRespond respond) = 0;

  // The answer to a request the server refuses; `request` holds what was
  // read of it (method, target and headers once the header was read), and
  // `detail` why, for the client. The connection is closed after it.
  virtual HttpResponse refuse(HttpRefusal refusal, std::string_view detail,
                              const HttpRequest& request) = 0;
};

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port; port() tells which
  int threads = 2;
  std::optional<TlsFiles> tls;  // nothing: plain HTTP
  std::uint64_t body_limit = 1 << 20;
  std::uint32_t header_limit = 16 * 1024;
  // The longest a connection may take to deliver one request (header and
  // body), and to take one response; also how long an idle keep-alive
  // connection is kept.
  std::chrono::milliseconds read_timeout{30'000};
  // Where the server reports faults of its own (accept failures).
  std::function<void(std::string_view)> report;
};

class HttpServer {
 public:
  // Loads the TLS files, binds and listens; nothing is accepted before
  // start(). Fails with "TLSError" naming the file that cannot be used, or
  // "OSError" naming the address that cannot be bound.
  explicit HttpServer(HttpServerOptions options);
  // Stops, as stop() does.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port it listens on.
  std::uint16_t port() const;
  bool tls() const;

  // Starts accepting, on the server's threads; `handler` answers every
  // request and must outlive the server. Once only.
  void start(HttpHandler& handler);

  // A new limit for request bodies, for requests read from now on.
  void set_body_limit(std::uint64_t limit);
  // New certificate and key for connections accepted from now on. Fails as
  // the constructor does and then keeps the former ones.
  void reload_tls(const TlsFiles& files);

  // Closes the listening socket and the connections that wait for a request;
  // a request being read or answered is finished, and its connection closed
  // after the response.
  void stop_accepting();
  // Waits until every connection has ended or `limit` has passed; true when
  // none is left.
  bool wait_connections_closed(std::chrono::milliseconds limit);
  // Ends every connection and joins the threads.
  void stop();

  struct Impl;  // in http_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vnl::gateway
