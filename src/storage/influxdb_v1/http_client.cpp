/*
 * Builds the requests for `/query` and `/write`, sends each through an exchange and turns status
 * and body into an answer or an error. The exchange lives until the method returns, so no other
 * thread can overwrite the request buffer or the response text that the reply views.
 */
#include "storage/influxdb_v1/http_client.hpp"

#include "storage/line_protocol.hpp"
#include "storage/write_refusal.hpp"

namespace skelmor::storage {

// The URLs are read from `http_`, since the parameter has been moved from; `http_` must therefore
// stay declared before them.
InfluxV1Client::InfluxV1Client(std::unique_ptr<HttpConnection> http)
    : http_(std::move(http)),
      queryUrl_(http_->BaseUrl() + "/query"),
      writeUrl_(http_->BaseUrl() + "/write") {}

brix::Result<std::unique_ptr<InfluxV1Client>> InfluxV1Client::New(HttpConnectionConfig config) {
  auto http = HttpConnection::New(std::move(config));
  if (!http) return std::unexpected(http.error());
  return std::unique_ptr<InfluxV1Client>(new InfluxV1Client(std::move(*http)));
}

brix::Result<QueryResponse> InfluxV1Client::Query(std::string_view statement,
                                                  std::string_view database,
                                                  std::string_view precision) {
  auto exchange = http_->Begin();
  std::string& body = exchange.Body();
  body = "q=" + exchange.Escape(statement);
  if (!database.empty()) body += "&db=" + exchange.Escape(database);
  if (!precision.empty()) body += "&epoch=" + exchange.Escape(precision);
  auto reply = exchange.Post(queryUrl_, ContentType::Form, body);
  if (!reply) return std::unexpected(reply.error());
  auto response = DecodeQueryResponse(reply->body);
  if (!response) {
    // An undecodable answer with status 502 reports the status and the trimmed body; with status
    // 200 the decoder's own error is returned.
    if (reply->status != 200) {
      return brix::Fail(StatusKind(reply->status), "received status code {} from server: {}",
                        reply->status, TrimmedBody(reply->body));
    }
    return std::unexpected(response.error());
  }
  // When there is error text, the decoded answer is returned whatever its status, so callers must
  // check `ErrorText`.
  if (reply->status != 200 && response->ErrorText().empty()) {
    return brix::Fail(StatusKind(reply->status), "received status code {} from server",
                      reply->status);
  }
  return std::move(*response);
}

brix::Result<void> InfluxV1Client::Write(const PointBatch& batch) {
  auto exchange = http_->Begin();
  std::string url = writeUrl_ + "?db=" + exchange.Escape(batch.Database);
  if (!batch.RetentionPolicy.empty()) url += "&rp=" + exchange.Escape(batch.RetentionPolicy);
  if (!batch.Precision.empty()) url += "&precision=" + exchange.Escape(batch.Precision);
  if (!batch.WriteConsistency.empty())
    url += "&consistency=" + exchange.Escape(batch.WriteConsistency);
  std::string& body = exchange.Body();
  body.clear();
  // The same `Precision` goes into the URL and the line protocol, so that both name one unit for
  // the timestamps.
  AppendLineProtocol(body, batch.Points, batch.Precision);
  auto reply = exchange.PostLines(url, body);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 204 || reply->status == 200) return {};
  // The server answers {"error":"..."}; its text names the refusal.
  if (auto answer = DecodeQueryResponse(reply->body); answer && !answer->Err.empty()) {
    return brix::Fail(AnswerError(reply->status, answer->Err));
  }
  // Reached when the body gave no decoded error: its raw text is used next, and the status alone
  // when that is empty.
  if (std::string_view text = TrimmedBody(reply->body); !text.empty())
    return brix::Fail(AnswerError(reply->status, std::string(text)));
  return brix::Fail(StatusKind(reply->status), "received status code {} from server",
                    reply->status);
}

}  // namespace skelmor::storage
