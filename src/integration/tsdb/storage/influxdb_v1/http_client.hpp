// The HTTP client of the InfluxDB 1.x API: InfluxQL statements to /query and line-protocol
// batches to /write.
//
// One connection is kept open and reused (HTTP keep-alive) for every call. Calls may come from
// several threads; they take turns on the connection under `mu_`. User name and password, when
// a user name is set, are sent as HTTP Basic authentication headers only: never in a URL, never
// in a log line or an error text. Environment proxy settings are ignored.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "integration/tsdb/storage/point.hpp"
#include "integration/tsdb/storage/query_response.hpp"

namespace skelmor::storage {

struct InfluxV1ClientConfig {
  std::string address;  // http:// or https:// URL of the server, e.g. http://localhost:8086
  std::string username;
  std::string password;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // whole request
};

class InfluxV1Client {
 public:
  // Fails when the address cannot be parsed or its scheme is not http or https.
  [[nodiscard]] static brix::Result<std::unique_ptr<InfluxV1Client>> New(InfluxV1ClientConfig config);
  ~InfluxV1Client();
  InfluxV1Client(const InfluxV1Client&) = delete;
  InfluxV1Client& operator=(const InfluxV1Client&) = delete;

  // Runs `statement` against `database` (none when empty); `precision` ("s", "ms", ...) is the
  // unit of the time column, RFC 3339 texts when empty. A decoded answer is returned even when it
  // reports an error; transport failures and undecodable answers are errors.
  [[nodiscard]] brix::Result<QueryResponse> Query(std::string_view statement,
                                                  std::string_view database,
                                                  std::string_view precision);
  // Writes the batch as line protocol to its database and retention policy; the error text is
  // the server's own message.
  [[nodiscard]] brix::Result<void> Write(const PointBatch& batch);
  // Drops the connection; the next call opens a new one.
  void Close();

 private:
  struct Handle;
  InfluxV1Client(InfluxV1ClientConfig config, std::string queryUrl, std::string writeUrl);

  struct Reply {
    long status = 0;
    std::string_view body;  // valid until the next call
  };
  // Opens the connection handle unless it is open; called with mu_ held.
  [[nodiscard]] brix::Result<void> open();
  // POSTs `body` to `url`; called with mu_ held after open().
  [[nodiscard]] brix::Result<Reply> post(const std::string& url, std::string_view body, bool form);
  std::string escape(std::string_view text);  // URL-encoding; called with mu_ held

  const InfluxV1ClientConfig config_;
  const std::string queryUrl_;
  const std::string writeUrl_;

  std::mutex mu_;
  std::unique_ptr<Handle> handle_;  // guarded by mu_; null until first use and after Close
  std::string requestBody_;         // guarded by mu_; reused between calls
  std::string responseBody_;        // guarded by mu_; reused between calls
};

}  // namespace skelmor::storage
