/*
 * Talks to an InfluxDB 1.x server over HTTP: statements are posted to /query as a form, batches to
 * /write as line protocol. Query and Write hold mu_ for the whole call, so calls on one client run
 * one after another and can share one curl handle and the request and response buffers. Both begin
 * with open(), which builds the handle if there is none; escape and post rely on that. Close and a
 * failed transfer drop the handle, and the next call builds a new one.
 */
#include "integration/tsdb/storage/influxdb_v1/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "integration/tsdb/storage/line_protocol.hpp"

namespace skelmor::storage {
namespace {

// libcurl wants its global set-up done before other use, and call_once keeps that to a single run
// when several threads create clients.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One response may arrive in several pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

// The base URL of the server without a trailing slash, query or fragment.
brix::Result<std::string> baseUrl(const std::string& address) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return brix::Fail("parse address: out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return brix::Fail("parse address {:?}: {}", address, curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme ? scheme : "";
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") {
    return brix::Fail("unsupported protocol scheme: {}", schemeText);
  }
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* full = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0); rc != CURLUE_OK) {
    return brix::Fail("parse address {:?}: {}", address, curl_url_strerror(rc));
  }
  std::string text = full;
  curl_free(full);
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

// The connection: a curl easy handle with the options that stay the same for every call.
struct InfluxV1Client::Handle {
  CURL* curl = nullptr;
  curl_slist* formHeaders = nullptr;
  curl_slist* textHeaders = nullptr;
  // curl writes into this buffer during transfers, so it must live as long as the handle and stay
  // at the same address.
  char errorText[CURL_ERROR_SIZE] = {};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // The easy handle goes first because it still refers to the header lists, which curl does not
    // copy.
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(formHeaders);
    curl_slist_free_all(textHeaders);
  }
};

InfluxV1Client::InfluxV1Client(InfluxV1ClientConfig config, std::string queryUrl, std::string writeUrl)
    : config_(std::move(config)), queryUrl_(std::move(queryUrl)), writeUrl_(std::move(writeUrl)) {}

// Defined here because deleting the handle needs the complete Handle type.
InfluxV1Client::~InfluxV1Client() = default;

// Only the address is checked; no connection is made, so an unreachable server first shows up in
// Query or Write.
brix::Result<std::unique_ptr<InfluxV1Client>> InfluxV1Client::New(InfluxV1ClientConfig config) {
  initCurlOnce();
  auto base = baseUrl(config.address);
  if (!base) return std::unexpected(base.error());
  return std::unique_ptr<InfluxV1Client>(
      new InfluxV1Client(std::move(config), *base + "/query", *base + "/write"));
}

// Waits for a running call to finish. The client stays usable, since the next Query or Write opens
// a new handle.
void InfluxV1Client::Close() {
  std::lock_guard lock(mu_);
  handle_.reset();
}

// The caller must hold mu_. The new handle is stored only once it is complete, so after a failure
// handle_ is still empty and the next call tries again.
brix::Result<void> InfluxV1Client::open() {
  if (handle_) return {};
  auto fresh = std::make_unique<Handle>();
  fresh->curl = curl_easy_init();
  if (!fresh->curl) return brix::Fail("cannot create an HTTP client");
  CURL* curl = fresh->curl;
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, fresh->errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &responseBody_);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  if (!config_.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.password.c_str());
  }
  // "Expect:" stops curl from waiting for a 100-continue answer before sending larger bodies.
  fresh->formHeaders = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  if (fresh->formHeaders) fresh->formHeaders = curl_slist_append(fresh->formHeaders, "Expect:");
  fresh->textHeaders = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
  if (fresh->textHeaders) fresh->textHeaders = curl_slist_append(fresh->textHeaders, "Expect:");
  if (!fresh->formHeaders || !fresh->textHeaders) return brix::Fail("cannot create an HTTP client");
  handle_ = std::move(fresh);
  return {};
}

// Percent-encodes a value so that it cannot break up the form or URL around it: "a b&c" becomes
// "a%20b%26c". Needs an open handle; a failure in curl yields an empty text.
std::string InfluxV1Client::escape(std::string_view text) {
  char* escaped = curl_easy_escape(handle_->curl, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

brix::Result<InfluxV1Client::Reply> InfluxV1Client::post(const std::string& url, std::string_view body,
                                                         bool form) {
  CURL* curl = handle_->curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, form ? handle_->formHeaders : handle_->textHeaders);
  // curl keeps only the pointer, so the body must stay unchanged until the transfer returns. The
  // explicit size below means the text needs no terminating null.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  responseBody_.clear();
  handle_->errorText[0] = '\0';
  if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
    // The detail is copied before the reset below, because the error buffer belongs to the handle.
    // curl's general text for the code stands in when the buffer is empty.
    std::string detail = handle_->errorText[0] != '\0' ? handle_->errorText : curl_easy_strerror(rc);
    // A failed transfer may leave the connection in any state: start afresh next time.
    handle_.reset();
    return brix::Fail("{}", detail);
  }
  Reply reply;
  // An HTTP error status is not a curl failure, so a 404 or 500 arrives here as a normal reply and
  // the callers judge it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = responseBody_;
  return reply;
}

// The body is decoded whatever the status. A 400 whose body carries an error text is returned as a
// successful Result, so callers must check the response's ErrorText too. A 500 with an undecodable
// body fails with the status and that body, and a non-200 status without an error text fails with
// the status alone.
brix::Result<QueryResponse> InfluxV1Client::Query(std::string_view statement, std::string_view database,
                                                  std::string_view precision) {
  std::lock_guard lock(mu_);
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  // Statement "SHOW DATABASES", database "m" and precision "ms" give
  // "q=SHOW%20DATABASES&db=m&epoch=ms".
  requestBody_ = "q=" + escape(statement);
  if (!database.empty()) requestBody_ += "&db=" + escape(database);
  if (!precision.empty()) requestBody_ += "&epoch=" + escape(precision);
  auto reply = post(queryUrl_, requestBody_, true);
  if (!reply) return std::unexpected(reply.error());
  auto response = DecodeQueryResponse(reply->body);
  if (!response) {
    if (reply->status != 200) {
      return brix::Fail("received status code {} from server: {}", reply->status, trimmed(reply->body));
    }
    return std::unexpected(response.error());
  }
  if (reply->status != 200 && response->ErrorText().empty()) {
    return brix::Fail("received status code {} from server", reply->status);
  }
  return std::move(*response);
}

brix::Result<void> InfluxV1Client::Write(const PointBatch& batch) {
  std::lock_guard lock(mu_);
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  std::string url = writeUrl_ + "?db=" + escape(batch.Database);
  if (!batch.RetentionPolicy.empty()) url += "&rp=" + escape(batch.RetentionPolicy);
  if (!batch.Precision.empty()) url += "&precision=" + escape(batch.Precision);
  if (!batch.WriteConsistency.empty()) url += "&consistency=" + escape(batch.WriteConsistency);
  requestBody_.clear();
  // The lines are written with the same precision that the URL names, so the server reads the
  // timestamps in the right unit. The text is appended, hence the clear above.
  AppendLineProtocol(requestBody_, batch.Points, batch.Precision);
  auto reply = post(url, requestBody_, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 204 || reply->status == 200) return {};
  // The server answers {"error":"..."}; its text is what callers classify failures by.
  if (auto answer = DecodeQueryResponse(reply->body); answer && !answer->Err.empty()) {
    return brix::Fail("{}", answer->Err);
  }
  // Without a decoded error the raw body serves as the text, so a 502 with "bad gateway\n" fails
  // with "bad gateway". Only an empty body falls back to the status code.
  if (std::string_view body = trimmed(reply->body); !body.empty()) return brix::Fail("{}", body);
  return brix::Fail("received status code {} from server", reply->status);
}

}  // namespace skelmor::storage
