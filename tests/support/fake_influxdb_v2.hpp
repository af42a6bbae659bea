// A fake InfluxDB 2.x server for tests and benchmarks, written from the published HTTP API,
// because no 2.x server can be installed here. It listens on a free loopback port and serves
// just what the service uses:
//   POST /api/v2/orgs      {"name"}                                    201, 422 conflict
//   GET  /api/v2/orgs?org= {"orgs": [...]}                             200, 404 not found
//   POST /api/v2/buckets   {"orgID", "name", "retentionRules"}         201, 404, 422 conflict
//   POST /api/v2/write?org=&bucket=&precision=  line protocol          204, 404, 400, 422
// Every request must carry "Authorization: Token <token>" (else 401 "unauthorized access").
// Errors are JSON bodies {"code": ..., "message": ...} with the real API's codes. A write is
// parsed completely first (400 "invalid" and nothing stored on a malformed line); points with a
// field whose type differs from what the bucket holds for that measurement are dropped and the
// rest stored (422 "unprocessable entity", a partial write). Points are kept as the server keeps
// them: one per measurement, tag set and time, a later write of the same point replacing its
// fields. A gzip-compressed body ("Content-Encoding: gzip") is inflated before it is read (by
// cpp-httplib, built with zlib), unless RefuseGzip makes the server refuse such writes.
// FailNext makes the next requests fail regardless. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/line_protocol_reader.hpp"

namespace skelmor::testing {

class FakeInfluxdbV2 {
 public:
  explicit FakeInfluxdbV2(std::string token = "fake-token");
  ~FakeInfluxdbV2();
  FakeInfluxdbV2(const FakeInfluxdbV2&) = delete;
  FakeInfluxdbV2& operator=(const FakeInfluxdbV2&) = delete;

  // Listens on a free loopback port until Stop (or destruction).
  void Start();
  void Stop();

  // "http://127.0.0.1:<port>"
  std::string Url() const;
  const std::string& Token() const { return token_; }

  // Organisation names, sorted.
  std::vector<std::string> Organizations() const;
  // The buckets of organisation `org` (by name) and their expiry in seconds (0: never).
  std::map<std::string, std::int64_t> Buckets(std::string_view org) const;
  // The points of a bucket, ordered by measurement, tags and time.
  std::vector<LinePoint> Points(std::string_view org, std::string_view bucket) const;
  // Requests received on /api/v2/write, whatever their outcome.
  std::size_t WriteRequests() const;
  // The Content-Encoding of each request received on /api/v2/write, in order ("" for none).
  std::vector<std::string> WriteEncodings() const;

  // From now on, writes with "Content-Encoding: gzip" are answered with `status` and
  // {"code": code, "message": message} (after the token check) and store nothing.
  void RefuseGzip(int status = 415, std::string code = "unsupported media type",
                  std::string message = "Content-Encoding gzip is not supported");

  // The next `count` requests (of any kind, after the token check) are answered with `status`
  // and {"code": code, "message": message}, and change nothing.
  void FailNext(std::size_t count, int status, std::string code, std::string message);

 private:
  struct State;
  class Server;

  const std::string token_;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace skelmor::testing
