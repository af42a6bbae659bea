// The HTTP client of the InfluxDB 1.x API: InfluxQL statements to /query and line-protocol
// batches to /write.
//
// One connection is kept open and reused for every call (http_connection.hpp); calls may come
// from several threads and take turns on it. User name and password, when a user name is set,
// are sent as HTTP Basic authentication headers only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "storage/http_connection.hpp"
#include "storage/point.hpp"
#include "storage/query_response.hpp"

namespace skelmor::storage {

class InfluxV1Client {
 public:
  // Fails when the address cannot be parsed or its scheme is not http or https.
  [[nodiscard]] static brix::Result<std::unique_ptr<InfluxV1Client>> New(
      HttpConnectionConfig config);

  // Runs `statement` against `database` (none when empty); `precision` ("s", "ms", ...) is the
  // unit of the time column, RFC 3339 texts when empty. A decoded answer is returned even when it
  // reports an error; transport failures and undecodable answers are errors.
  [[nodiscard]] brix::Result<QueryResponse> Query(std::string_view statement,
                                                  std::string_view database,
                                                  std::string_view precision);
  // Writes the batch as line protocol to its database and retention policy, gzip-compressed by
  // the connection's WriteCompression (HttpConnection::PostLines); the error text is the server's
  // own message, of the kind AnswerError gives it (write_refusal.hpp).
  [[nodiscard]] brix::Result<void> Write(const PointBatch& batch);
  // Drops the connection; the next call opens a new one.
  void Close() { http_->Close(); }

 private:
  explicit InfluxV1Client(std::unique_ptr<HttpConnection> http);

  const std::unique_ptr<HttpConnection> http_;
  const std::string queryUrl_;
  const std::string writeUrl_;
};

}  // namespace skelmor::storage
