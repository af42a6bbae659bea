/*
 * Sends InfluxDB 2.x API calls over one HTTP connection and turns the answers into results. Each
 * call first checks that the connection object was created, begins an exchange on it, and sends
 * its request. A transfer failure is passed on as it is, while an answer outside 2xx goes through
 * a shared step that extracts the server's message. The JSON calls for creating organisations and
 * buckets share one POST helper; lookup and write build their own URLs.
 */
#include "storage/influxdb_v2/http_client.hpp"

#include <nlohmann/json.hpp>

#include "storage/line_protocol.hpp"
#include "storage/write_refusal.hpp"

namespace skelmor::storage {
namespace {

using Json = nlohmann::json;

bool succeeded(const HttpReply& reply) { return reply.status >= 200 && reply.status < 300; }

// The JSON text of `value`; a name that is not UTF-8 cannot be sent in JSON and fails.
brix::Result<std::string> jsonText(const Json& value) {
  // dump throws on invalid UTF-8 by default; catching it here keeps the failure a returned error
  // like the others.
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return brix::Fail("{}", e.what());
  }
}

}  // namespace

// A failed creation is stored in `http_` rather than raised, so every request method must test it
// before dereferencing.
InfluxV2Client::InfluxV2Client(InfluxV2ClientConfig config)
    : http_(HttpConnection::New(HttpConnectionConfig{.address = std::move(config.address),
                                                     .authorization = "Token " + config.token,
                                                     .timeout = config.timeout,
                                                     .compression = config.compression})) {}

void InfluxV2Client::Close() {
  // The first dereference opens the result, the second the pointer in it; without a connection
  // there is nothing to close.
  if (http_) (*http_)->Close();
}

brix::Error InfluxV2Client::replyError(const HttpReply& reply) {
  // The API answers {"code": "...", "message": "..."}; the message is the server's text.
  Json answer = Json::parse(reply.body, nullptr, false);
  // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value, fails
  // this test and falls through to the plain text.
  if (answer.is_object()) {
    auto message = answer.find("message");
    if (message != answer.end() && message->is_string() && !message->get<std::string>().empty()) {
      return AnswerError(reply.status, message->get<std::string>());
    }
  }
  if (std::string_view text = TrimmedBody(reply.body); !text.empty()) {
    return AnswerError(reply.status, std::string(text));
  }
  // With neither a message nor body text, the status code is all that is left to report.
  return brix::Error::New(StatusKind(reply.status), "received status code {} from server",
                          reply.status);
}

brix::Result<void> InfluxV2Client::postJson(std::string_view path, const nlohmann::json& request) {
  if (!http_) return std::unexpected(http_.error());
  auto body = jsonText(request);
  if (!body) return std::unexpected(body.error());
  auto exchange = (*http_)->Begin();
  auto reply = exchange.Post((*http_)->BaseUrl() + std::string(path), ContentType::Json, *body);
  if (!reply) return std::unexpected(reply.error());
  if (!succeeded(*reply)) return std::unexpected(replyError(*reply));
  return {};
}

brix::Result<void> InfluxV2Client::CreateOrganization(std::string_view name) {
  return postJson("/api/v2/orgs", Json{{"name", name}});
}

brix::Result<std::string> InfluxV2Client::FindOrganizationID(std::string_view name) {
  if (!http_) return std::unexpected(http_.error());
  auto exchange = (*http_)->Begin();
  // The name is escaped because characters such as & or a space would otherwise change the query
  // string.
  auto reply = exchange.Get((*http_)->BaseUrl() + "/api/v2/orgs?org=" + exchange.Escape(name));
  if (!reply) return std::unexpected(reply.error());
  if (!succeeded(*reply)) return std::unexpected(replyError(*reply));
  Json answer = Json::parse(reply->body, nullptr, false);
  if (answer.is_object() && answer.contains("orgs") && answer["orgs"].is_array()) {
    for (const Json& org : answer["orgs"]) {
      // The name is compared again, so an entry with another name is never taken. The contains
      // tests come before the lookups because [] on a const object requires the key to exist.
      if (org.is_object() && org.contains("name") && org["name"] == name && org.contains("id") &&
          org["id"].is_string()) {
        return org["id"].get<std::string>();
      }
    }
  }
  // A successful answer that is not the expected JSON also ends here, as not found.
  return brix::Fail("organization name \"{}\" not found", name);
}

brix::Result<void> InfluxV2Client::CreateBucket(std::string_view orgID, std::string_view name,
                                                std::int64_t expireSeconds) {
  // One rule; its type is left to the server's default (expiry).
  return postJson("/api/v2/buckets",
                  Json{{"orgID", orgID},
                       {"name", name},
                       {"retentionRules", Json::array({{{"everySeconds", expireSeconds}}})}});
}

brix::Result<void> InfluxV2Client::Write(std::string_view org, std::string_view bucket,
                                         std::string_view precision,
                                         std::span<const Point> points) {
  if (!http_) return std::unexpected(http_.error());
  auto exchange = (*http_)->Begin();
  const std::string url = (*http_)->BaseUrl() + "/api/v2/write?org=" + exchange.Escape(org) +
                          "&bucket=" + exchange.Escape(bucket) +
                          "&precision=" + exchange.Escape(precision);
  std::string& body = exchange.Body();
  // The buffer belongs to the exchange and the lines are appended to it, so leftover text would be
  // sent along with the new points.
  body.clear();
  // The precision must be the one named in the URL, or the server would misread the time stamps.
  AppendLineProtocol(body, points, precision);
  auto reply = exchange.PostLines(url, body);
  if (!reply) return std::unexpected(reply.error());
  if (!succeeded(*reply)) return std::unexpected(replyError(*reply));
  return {};
}

}  // namespace skelmor::storage
