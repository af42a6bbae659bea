// One kept-alive HTTP connection to a time-series server, shared by the InfluxDB back ends.
//
// The connection is opened on first use and reused (HTTP keep-alive) for every later request.
// Calls may come from several threads: an Exchange holds the connection, and its lock, for as
// long as it lives, so a caller can build a request in the reused buffer, send it and read the
// answer without interference. Credentials (HTTP Basic user and password, or an Authorization
// header such as a token) are sent as headers only: never in a URL, a log line or an error text.
// Environment proxy settings are ignored.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"

namespace skelmor::storage {

struct HttpConnectionConfig {
  std::string address;   // http:// or https:// URL of the server, e.g. http://localhost:8086
  std::string username;  // HTTP Basic authentication when not empty
  std::string password;
  std::string authorization;  // value of an Authorization header when not empty ("Token ...")
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // whole request
};

enum class ContentType { Form, Text, Json };

struct HttpReply {
  long status = 0;
  std::string_view body;  // valid until the next request of the same Exchange, or its end
};

// `body` without trailing line feeds, carriage returns and spaces.
std::string_view TrimmedBody(std::string_view body);

class HttpConnection {
 public:
  // Fails when the address cannot be parsed or its scheme is not http or https, with
  // `parse address "<address>": <reason>` or "unsupported protocol scheme: <scheme>"
  // (InvalidInput).
  [[nodiscard]] static brix::Result<std::unique_ptr<HttpConnection>> New(
      HttpConnectionConfig config);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The address without a trailing slash, query or fragment.
  const std::string& BaseUrl() const { return baseUrl_; }

  // The connection for one caller; requests of other callers wait until it ends.
  class Exchange {
   public:
    // The request buffer, reused between exchanges.
    std::string& Body() { return connection_->requestBody_; }
    // `text` URL-encoded for a query string.
    std::string Escape(std::string_view text);
    // Sends `body` to `url` with `type` (form fields, line protocol text or JSON); the error is
    // the transfer's own text, Unreachable (the server did not answer).
    [[nodiscard]] brix::Result<HttpReply> Post(const std::string& url, ContentType type,
                                               std::string_view body);
    [[nodiscard]] brix::Result<HttpReply> Get(const std::string& url);

   private:
    friend class HttpConnection;
    Exchange(HttpConnection& connection, std::unique_lock<std::mutex> lock)
        : connection_(&connection), lock_(std::move(lock)) {}

    HttpConnection* connection_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the connection; it is opened by the exchange's first request.
  Exchange Begin() { return Exchange(*this, std::unique_lock(mu_)); }
  // Drops the connection; the next request opens a new one.
  void Close();

 private:
  struct Handle;
  HttpConnection(HttpConnectionConfig config, std::string baseUrl);

  // Opens the handle unless it is open; called with mu_ held.
  [[nodiscard]] brix::Result<void> open();
  // Runs the request set up on the handle; called with mu_ held after open().
  [[nodiscard]] brix::Result<HttpReply> perform();

  const HttpConnectionConfig config_;
  const std::string baseUrl_;

  std::mutex mu_;
  std::unique_ptr<Handle> handle_;  // guarded by mu_; null until first use and after Close
  std::string requestBody_;         // guarded by mu_; reused between requests
  std::string responseBody_;        // guarded by mu_; reused between requests
};

}  // namespace skelmor::storage
