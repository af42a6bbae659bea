// The HTTP client of the InfluxDB 2.x API: organisations, buckets and line-protocol writes.
//
// One connection is kept open and reused for every call (http_connection.hpp); calls may come
// from several threads and take turns on it. The token is sent as the "Authorization: Token"
// header only. A failed call's error is the server's own message (the "message" of its JSON
// error answer, of the kind AnswerError in write_refusal.hpp gives it), or the transfer's text
// when the server did not answer (Unreachable; InvalidInput for an address that cannot be used).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "storage/http_connection.hpp"
#include "storage/point.hpp"

namespace skelmor::storage {

struct InfluxV2ClientConfig {
  std::string address;  // http:// or https:// URL of the server, e.g. http://localhost:8086
  std::string token;
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;  // whole request
  WriteCompression compression = WriteCompression::Automatic;  // of Write bodies
};

class InfluxV2Client {
 public:
  // Never fails: an address that cannot be used makes every call fail with the reason
  // (`parse address "<address>": ...`, "unsupported protocol scheme: <scheme>").
  explicit InfluxV2Client(InfluxV2ClientConfig config);

  [[nodiscard]] brix::Result<void> CreateOrganization(std::string_view name);
  // The id of the organisation named `name`.
  [[nodiscard]] brix::Result<std::string> FindOrganizationID(std::string_view name);
  // A bucket of organisation `orgID` whose data expires after `expireSeconds`.
  [[nodiscard]] brix::Result<void> CreateBucket(std::string_view orgID, std::string_view name,
                                                std::int64_t expireSeconds);
  // Writes `points` as line protocol in one request to bucket `bucket` of organisation `org`
  // (by name), time stamps in `precision`: "ns", "us", "ms" or "s"; gzip-compressed by the
  // configured WriteCompression (HttpConnection::PostLines).
  [[nodiscard]] brix::Result<void> Write(std::string_view org, std::string_view bucket,
                                         std::string_view precision, std::span<const Point> points);
  // Drops the connection; the next call opens a new one.
  void Close();

 private:
  // POSTs `request` to `path` of the server; success on any 2xx answer.
  [[nodiscard]] brix::Result<void> postJson(std::string_view path, const nlohmann::json& request);
  // The error of an answer that is not a success.
  static brix::Error replyError(const HttpReply& reply);

  const brix::Result<std::unique_ptr<HttpConnection>> http_;
};

}  // namespace skelmor::storage
