// One kept-alive HTTP connection to a time-series server, shared by the InfluxDB back ends.
//
// The connection is opened on first use and reused (HTTP keep-alive) for every later request.
// Calls may come from several threads: an Exchange holds the connection, and its lock, for as
// long as it lives, so a caller can build a request in the reused buffer, send it and read the
// answer without interference. Credentials (HTTP Basic user and password, or an Authorization
// header such as a token) are sent as headers only: never in a URL, a log line or an error text.
// Environment proxy settings are ignored.
//
// Line-protocol writes (PostLines) go gzip-compressed or plain by the configured WriteCompression
// (write_compression.hpp). A server that refuses the compressed body gets the same body plain at
// once, and every later write of the connection goes plain.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/compressor.hpp"
#include "brixlib/error.hpp"
#include "storage/write_compression.hpp"

namespace skelmor::storage {

// The time a whole request may take unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(30);

struct HttpConnectionConfig {
  std::string address;   // http:// or https:// URL of the server, e.g. http://localhost:8086
  std::string username;  // HTTP Basic authentication when not empty
  std::string password;
  std::string authorization;  // value of an Authorization header when not empty ("Token ...")
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;  // whole request
  WriteCompression compression = WriteCompression::Automatic;  // of PostLines bodies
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
  // Whether the next line-protocol write goes gzip-compressed.
  bool CompressesWrites();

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
    // Sends the line protocol `lines` to `url` as Post does, gzip-compressed while the connection
    // compresses writes. When the server refuses the compressed body (RefusesContentEncoding),
    // logs that once at warning level, sends `lines` again plain and from then on sends every
    // write plain; the reply is the plain request's. A body that cannot be compressed goes plain.
    [[nodiscard]] brix::Result<HttpReply> PostLines(const std::string& url, std::string_view lines);

   private:
    friend class HttpConnection;
    Exchange(HttpConnection& connection, std::unique_lock<std::mutex> lock)
        : connection_(&connection), lock_(std::move(lock)) {}

    [[nodiscard]] brix::Result<HttpReply> post(const std::string& url, ContentType type,
                                               bool gzipped, std::string_view body);

    HttpConnection* connection_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the connection; it is opened by the exchange's first request.
  Exchange Begin() { return Exchange(*this, std::unique_lock(mu_)); }
  // Drops the connection; the next request opens a new one.
  void Close();

 private:
  struct Handle;
  HttpConnection(HttpConnectionConfig config, std::string baseUrl, std::string host);

  // Opens the handle unless it is open; called with mu_ held.
  [[nodiscard]] brix::Result<void> open();
  // Runs the request set up on the handle; called with mu_ held after open().
  [[nodiscard]] brix::Result<HttpReply> perform();
  // `lines` gzip-compressed, valid until the next compression; nothing, with writes plain from now
  // on, when the compressor cannot be set up or fails. Called with mu_ held.
  std::optional<std::string_view> compress(std::string_view lines);
  // Logs the refusal and sends every later write plain; called with mu_ held.
  void stopCompressing(long status);

  const HttpConnectionConfig config_;
  const std::string baseUrl_;
  const std::string host_;  // of the address, for log lines: never its user information

  std::mutex mu_;
  std::unique_ptr<Handle> handle_;  // guarded by mu_; null until first use and after Close
  std::string requestBody_;         // guarded by mu_; reused between requests
  std::string responseBody_;        // guarded by mu_; reused between requests
  bool compressWrites_;             // guarded by mu_
  // Made by the first compressed write (a connection to a loopback store never pays for it), and
  // reused with its output buffer.
  std::optional<brix::GzipWriter> gzip_;  // guarded by mu_
};

}  // namespace skelmor::storage
