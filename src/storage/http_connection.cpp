/*
 * Sends HTTP requests over one reused libcurl handle and can gzip line-protocol bodies. `New`
 * checks the address and builds the object without contacting the server. An exchange then takes
 * the lock, and each request goes through `open`, sets its own options on the handle and ends in
 * `perform`. A failed transfer drops the handle, so the request after it builds a new one. Handle,
 * compressor and both body buffers are shared between callers, so they may be used only while
 * `mu_` is held.
 */
#include "storage/http_connection.hpp"

#include <curl/curl.h>

#include "brixlib/log.hpp"

namespace skelmor::storage {
namespace {

// `curl_global_init` has to run before other libcurl calls; the once flag makes threads that
// create their first connections together wait for it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this for each piece of a response, so the piece is appended. Returning anything
// other than `size * count` would make libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct ServerUrl {
  std::string base;  // without a trailing slash, query or fragment
  std::string host;  // as in the URL: an IPv6 address in brackets
};

// The base URL and host of the server.
brix::Result<ServerUrl> serverUrl(const std::string& address) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return brix::Fail("parse address: out of memory");
  if (CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return brix::Fail(brix::ErrorKind::InvalidInput, "parse address {:?}: {}", address,
                      curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme ? scheme : "";
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") {
    return brix::Fail(brix::ErrorKind::InvalidInput, "unsupported protocol scheme: {}", schemeText);
  }
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* full = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0); rc != CURLUE_OK) {
    return brix::Fail(brix::ErrorKind::InvalidInput, "parse address {:?}: {}", address,
                      curl_url_strerror(rc));
  }
  ServerUrl server{.base = full};
  curl_free(full);
  while (server.base.ends_with('/')) server.base.pop_back();
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) server.host = host;
  curl_free(host);
  return server;
}

// Content-Type and Content-Encoding (when given), no "Expect: 100-continue" wait before larger
// bodies, and the authorization header when one is configured.
curl_slist* headerList(const char* contentType, const std::string& authorization,
                       const char* contentEncoding = nullptr) {
  // A name with nothing after the colon makes libcurl leave out its own header of that name. Later
  // steps run only while the list is non-null, so a null result means an entry could not be added,
  // and `open` reports it as a failure.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  if (list && contentType) list = curl_slist_append(list, contentType);
  if (list && contentEncoding) list = curl_slist_append(list, contentEncoding);
  if (list && !authorization.empty()) {
    list = curl_slist_append(list, ("Authorization: " + authorization).c_str());
  }
  return list;
}

}  // namespace

std::string_view TrimmedBody(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  return body;
}

// The connection: a curl easy handle with the options that stay the same for every request.
struct HttpConnection::Handle {
  CURL* curl = nullptr;
  curl_slist* formHeaders = nullptr;
  curl_slist* textHeaders = nullptr;
  curl_slist* jsonHeaders = nullptr;
  curl_slist* gzipTextHeaders = nullptr;
  curl_slist* getHeaders = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  Handle() = default;
  // A copy would free the same handle and lists a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // The handle goes first because it may still refer to one of the lists. An object abandoned
    // halfway through `open` is also cleaned up here: `curl` is checked, and `curl_slist_free_all`
    // accepts null.
    if (curl) curl_easy_cleanup(curl);
    for (curl_slist* list : {formHeaders, textHeaders, jsonHeaders, gzipTextHeaders, getHeaders}) {
      curl_slist_free_all(list);
    }
  }

  curl_slist* headersFor(ContentType type, bool gzipped) const {
    // `gzipped` wins over `type`. The one gzip list announces plain text, so only line protocol
    // may be sent with it.
    if (gzipped) return gzipTextHeaders;
    return type == ContentType::Form   ? formHeaders
           : type == ContentType::Json ? jsonHeaders
                                       : textHeaders;
  }
};

// `compressWrites_` is computed from the members `config_` and `host_`, as the parameters have
// been moved from. This relies on both being declared before it in the class.
HttpConnection::HttpConnection(HttpConnectionConfig config, std::string base, std::string host)
    : config_(std::move(config)),
      baseUrl_(std::move(base)),
      host_(std::move(host)),
      compressWrites_(CompressesWritesTo(config_.compression, host_)) {}

HttpConnection::~HttpConnection() = default;

brix::Result<std::unique_ptr<HttpConnection>> HttpConnection::New(HttpConnectionConfig config) {
  initCurlOnce();
  auto server = serverUrl(config.address);
  if (!server) return std::unexpected(server.error());
  // The constructor is private, so `std::make_unique` cannot call it.
  return std::unique_ptr<HttpConnection>(
      new HttpConnection(std::move(config), std::move(server->base), std::move(server->host)));
}

// Takes the lock itself, so a thread that still holds an `Exchange` must not call this or `Close`:
// the mutex is not recursive.
bool HttpConnection::CompressesWrites() {
  std::lock_guard lock(mu_);
  return compressWrites_;
}

void HttpConnection::Close() {
  std::lock_guard lock(mu_);
  handle_.reset();
}

brix::Result<void> HttpConnection::open() {
  if (handle_) return {};
  // Everything is built in `fresh` and reaches `handle_` only when complete. An early return frees
  // the parts and leaves `handle_` null, so the next request starts over.
  auto fresh = std::make_unique<Handle>();
  fresh->curl = curl_easy_init();
  // No request can be sent without a handle: to the caller the server is out of reach.
  if (!fresh->curl) return brix::Fail(brix::ErrorKind::Unreachable, "cannot create an HTTP client");
  CURL* curl = fresh->curl;
  // Keeps libcurl from using signals for timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl keeps the addresses of the error buffer and the response buffer. They stay valid
  // because `Handle` lives on the heap and an `HttpConnection` can be neither copied nor moved.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, fresh->errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &responseBody_);
  if (!config_.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.password.c_str());
  }
  const std::string& auth = config_.authorization;
  fresh->formHeaders = headerList("Content-Type: application/x-www-form-urlencoded", auth);
  fresh->textHeaders = headerList("Content-Type: text/plain; charset=utf-8", auth);
  fresh->jsonHeaders = headerList("Content-Type: application/json", auth);
  fresh->gzipTextHeaders =
      headerList("Content-Type: text/plain; charset=utf-8", auth, "Content-Encoding: gzip");
  fresh->getHeaders = headerList(nullptr, auth);
  if (!fresh->formHeaders || !fresh->textHeaders || !fresh->jsonHeaders ||
      !fresh->gzipTextHeaders || !fresh->getHeaders) {
    return brix::Fail(brix::ErrorKind::Unreachable, "cannot create an HTTP client");
  }
  handle_ = std::move(fresh);
  return {};
}

brix::Result<HttpReply> HttpConnection::perform() {
  CURL* curl = handle_->curl;
  responseBody_.clear();
  // libcurl can fail without writing a message. Clearing the buffer keeps an older message from
  // being reported and selects the general text for the error code instead.
  handle_->errorText[0] = '\0';
  if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
    // This has to be a copy, because `errorText` disappears with the handle when it is reset
    // below.
    std::string detail =
        handle_->errorText[0] != '\0' ? handle_->errorText : curl_easy_strerror(rc);
    // A failed transfer may leave the connection in any state: start afresh next time.
    handle_.reset();
    return brix::Fail(brix::ErrorKind::Unreachable, "{}", detail);
  }
  HttpReply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = responseBody_;
  return reply;
}

std::string HttpConnection::Exchange::Escape(std::string_view text) {
  // Escaping needs a handle, so this may be the call that creates it; no request is sent for it.
  if (!connection_->open()) return {};
  char* escaped =
      curl_easy_escape(connection_->handle_->curl, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

std::optional<std::string_view> HttpConnection::compress(std::string_view lines) {
  brix::Result<std::string_view> packed = brix::Fail("gzip: compressor not initiated");
  if (!gzip_) {
    auto writer = brix::GzipWriter::New(kWriteGzipLevel);
    if (writer) {
      gzip_.emplace(std::move(*writer));
    } else {
      packed = std::unexpected(writer.error());
    }
  }
  if (gzip_) packed = gzip_->Compress(lines);
  if (packed) return *packed;
  brix::log::Warn("<storage> Cannot compress writes to {}, writing them uncompressed: {}", host_,
                  packed.error());
  compressWrites_ = false;
  return std::nullopt;
}

void HttpConnection::stopCompressing(long status) {
  brix::log::Warn(
      "<storage> The store at {} refuses gzip-compressed writes (status {}), writing them "
      "uncompressed from now on",
      host_, status);
  compressWrites_ = false;
  // The compressor's few hundred KiB are of no further use to this connection.
  gzip_.reset();
}

brix::Result<HttpReply> HttpConnection::Exchange::Post(const std::string& url, ContentType type,
                                                       std::string_view body) {
  return post(url, type, false, body);
}

// Sends at most two requests. Compression leaves `lines` unchanged, so the same text can go out
// again after a refusal. A transfer failure or any other status comes back after the first
// request.
brix::Result<HttpReply> HttpConnection::Exchange::PostLines(const std::string& url,
                                                            std::string_view lines) {
  std::optional<std::string_view> packed;
  if (connection_->compressWrites_) packed = connection_->compress(lines);
  if (!packed) return post(url, ContentType::Text, false, lines);
  auto reply = post(url, ContentType::Text, true, *packed);
  if (!reply || !RefusesContentEncoding(reply->status, reply->body)) return reply;
  // From here on `packed` must not be read, as its compressor is released, nor the old reply's
  // body, as the next request clears the buffer it views.
  connection_->stopCompressing(reply->status);
  return post(url, ContentType::Text, false, lines);
}

brix::Result<HttpReply> HttpConnection::Exchange::post(const std::string& url, ContentType type,
                                                       bool gzipped, std::string_view body) {
  if (auto opened = connection_->open(); !opened) return std::unexpected(opened.error());
  // This reference must not be used after `perform`, which destroys the handle when a transfer
  // fails.
  Handle& handle = *connection_->handle_;
  curl_easy_setopt(handle.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.curl, CURLOPT_POST, 1L);
  curl_easy_setopt(handle.curl, CURLOPT_HTTPHEADER, handle.headersFor(type, gzipped));
  // libcurl does not copy the body, so it must stay alive until `perform` returns. The size is set
  // explicitly because a view need not end in a zero byte and gzip data may contain some.
  curl_easy_setopt(handle.curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return connection_->perform();
}

brix::Result<HttpReply> HttpConnection::Exchange::Get(const std::string& url) {
  if (auto opened = connection_->open(); !opened) return std::unexpected(opened.error());
  Handle& handle = *connection_->handle_;
  curl_easy_setopt(handle.curl, CURLOPT_URL, url.c_str());
  // Puts a handle last used for a POST back to GET.
  curl_easy_setopt(handle.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle.curl, CURLOPT_HTTPHEADER, handle.getHeaders);
  return connection_->perform();
}

}  // namespace skelmor::storage
