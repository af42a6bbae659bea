/*
 * Answers the organization, bucket and write requests of an InfluxDB 2.x client from memory, over
 * a cpp-httplib server on a thread of its own. Each request passes through the wrapper made in
 * Start, which takes the lock, checks the token and any injected failure, and then calls a handler
 * of State. A write is parsed into points, checked against the bucket's field types and merged
 * into its series, which Points later reads back under the same lock. State belongs to the fake
 * and not to the running server, so stored data and counters survive Stop and a new Start.
 */
#include "support/fake_influxdb_v2.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "support/child_process.hpp"

namespace skelmor::testing {
// The stored model has a name of its own rather than internal linkage, since the server's state
// holds it (and a unity build would see that as a header's type using an anonymous namespace).
namespace fake_v2 {

// The points of one measurement and tag set, by time.
struct Series {
  // write() takes an empty measurement as the sign that the series was just created.
  std::string measurement;
  std::map<std::string, std::string> tags;
  // Time in nanoseconds -> field -> value; one entry per time is what makes later writes of the
  // same point merge.
  std::map<std::int64_t, std::map<std::string, LineFieldValue>> points;
};

struct Bucket {
  std::string id;
  // Stays 0 when the bucket is created without a retention rule.
  std::int64_t everySeconds = 0;
  // measurement -> field -> type name, as the first point that wrote the field made it
  std::map<std::string, std::map<std::string, std::string_view>> fieldTypes;
  std::unordered_map<std::string, Series> series;  // by seriesKey
};

struct Organization {
  std::string id;
  std::map<std::string, Bucket> buckets;  // by name
};

}  // namespace fake_v2

namespace {

using Json = nlohmann::json;
using fake_v2::Bucket;
using fake_v2::Organization;
using fake_v2::Series;

// Measurement and tags in one text, each part prefixed by its length so no text can pass for
// another.
std::string seriesKey(const LinePoint& point) {
  // Measurement cpu with the tag host=a gives "3:cpu4:host1:a". The tags come from a sorted map,
  // so their order in the written line makes no difference.
  std::string key = fmt::format("{}:{}", point.measurement.size(), point.measurement);
  for (const auto& [k, v] : point.tags)
    fmt::format_to(std::back_inserter(key), "{}:{}{}:{}", k.size(), k, v.size(), v);
  return key;
}

// Nanoseconds in one unit of the precision parameter; a missing parameter means nanoseconds. 0
// marks an unknown unit, which write() must refuse before it uses the value.
std::int64_t nanosPerUnit(std::string_view precision) {
  if (precision.empty() || precision == "ns") return 1;
  if (precision == "us") return 1'000;
  if (precision == "ms") return 1'000'000;
  if (precision == "s") return 1'000'000'000;
  return 0;
}

void answer(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  res.set_content(Json{{"code", code}, {"message", message}}.dump(),
                  "application/json; charset=utf-8");
}

void answerJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The text of member `key` of a JSON object; empty when missing or not a text.
std::string textMember(const Json& object, const char* key) {
  // Malformed JSON arrives here as a discarded value, because the callers parse with exceptions
  // off. It is no object, so it reads as an empty text and the caller's own checks answer it.
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The data and the request handlers that work on it. The handlers do not lock: they expect mu to
// be held by the wrapper in Start, and must not take it again, since std::mutex is not recursive.
struct FakeInfluxdbV2::State {
  struct Refusal {
    int status;
    std::string code, message;
  };

  mutable std::mutex mu;
  std::map<std::string, Organization> orgs;  // by name; guarded by mu
  std::size_t writeRequests = 0;             // guarded by mu
  std::vector<std::string> writeEncodings;   // guarded by mu
  // While this is empty, gzip writes are handled like the others.
  std::optional<Refusal> gzipRefusal;        // guarded by mu
  std::size_t failuresLeft = 0;              // guarded by mu
  int failStatus = 500;                      // guarded by mu
  std::string failCode, failMessage;         // guarded by mu
  std::uint64_t lastId = 0;                  // guarded by mu

  // The factor is odd, so multiplying modulo 2^64 gives a different id for each count. The first
  // is 9e3779b97f4a7c15, the second 3c6ef372fe94f82a. No id is empty, which createBucket relies
  // on.
  std::string newId() { return fmt::format("{:016x}", ++lastId * 0x9e3779b97f4a7c15ull); }

  // The injected failure, if one is due; called with mu held.
  bool failing(httplib::Response& res) {
    if (failuresLeft == 0) return false;
    // Counted down per answered request: after FailNext with a count of 2, two requests fail and
    // the third reaches its handler.
    --failuresLeft;
    answer(res, failStatus, failCode, failMessage);
    return true;
  }

  void createOrg(const httplib::Request& req, httplib::Response& res) {
    const std::string name = textMember(Json::parse(req.body, nullptr, false), "name");
    if (name.empty()) return answer(res, 400, "invalid", "org name is empty");
    if (orgs.contains(name)) {
      return answer(res, 422, "conflict",
                    fmt::format("organization with name {} already exists", name));
    }
    Organization& org = orgs[name];
    org.id = newId();
    answerJson(res, 201, Json{{"id", org.id}, {"name", name}});
  }

  void findOrgs(const httplib::Request& req, httplib::Response& res) {
    Json list = Json::array();
    // A name that is asked for but unknown gives 404, not an empty list; without the parameter,
    // all organizations are listed in name order.
    if (req.has_param("org")) {
      const std::string name = req.get_param_value("org");
      auto found = orgs.find(name);
      if (found == orgs.end()) {
        return answer(res, 404, "not found",
                      fmt::format("organization name \"{}\" not found", name));
      }
      list.push_back(Json{{"id", found->second.id}, {"name", name}});
    } else {
      for (const auto& [name, org] : orgs) list.push_back(Json{{"id", org.id}, {"name", name}});
    }
    answerJson(res, 200, Json{{"orgs", list}});
  }

  void createBucket(const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    const std::string orgID = textMember(body, "orgID");
    const std::string name = textMember(body, "name");
    Organization* org = nullptr;
    // Organizations are stored by name but the request gives an id, so they are searched one by
    // one.
    for (auto& [orgName, candidate] : orgs) {
      if (candidate.id == orgID) org = &candidate;
    }
    if (!org) return answer(res, 404, "not found", "organization not found");
    if (name.empty()) return answer(res, 400, "invalid", "bucket name is empty");
    if (org->buckets.contains(name)) {
      return answer(res, 422, "conflict", fmt::format("bucket with name {} already exists", name));
    }
    std::int64_t everySeconds = 0;
    // value() throws on anything but an object. Such a body never gets this far: its orgID reads
    // as empty, no organization has an empty id, and the 404 above has answered it.
    Json rules = body.value("retentionRules", Json::array());
    if (!rules.is_array()) return answer(res, 400, "invalid", "retentionRules must be a list");
    for (const Json& rule : rules) {
      // The order of the tests matters: members may be looked up only in an object, and reading a
      // missing key of a const object is undefined. A rule without a type is accepted.
      const bool typeOk = !rule.is_object() || !rule.contains("type") || rule["type"] == "expire";
      if (!rule.is_object() || !typeOk || !rule.contains("everySeconds") ||
          !rule["everySeconds"].is_number_integer() ||
          rule["everySeconds"].get<std::int64_t>() < 0) {
        return answer(res, 400, "invalid", "invalid retention rule");
      }
      // With several rules the last one sets the expiry.
      everySeconds = rule["everySeconds"].get<std::int64_t>();
    }
    // The bucket is added only after all checks, so a refused request leaves nothing behind.
    Bucket& bucket = org->buckets[name];
    bucket.id = newId();
    bucket.everySeconds = everySeconds;
    answerJson(
        res, 201,
        Json{{"id", bucket.id}, {"orgID", org->id}, {"name", name}, {"retentionRules", rules}});
  }

  void write(const httplib::Request& req, httplib::Response& res) {
    // This comes before the organization and bucket checks, so a refused gzip write gets this
    // answer even when its target does not exist.
    if (gzipRefusal && req.get_header_value("Content-Encoding") == "gzip") {
      return answer(res, gzipRefusal->status, gzipRefusal->code, gzipRefusal->message);
    }
    const std::string orgName = req.get_param_value("org");
    const std::string bucketName = req.get_param_value("bucket");
    if (orgName.empty()) return answer(res, 400, "invalid", "Please provide either orgID or org");
    auto org = orgs.find(orgName);
    if (org == orgs.end()) {
      return answer(res, 404, "not found",
                    fmt::format("organization name \"{}\" not found", orgName));
    }
    if (bucketName.empty()) return answer(res, 400, "invalid", "Please provide bucket");
    auto bucket = org->second.buckets.find(bucketName);
    if (bucket == org->second.buckets.end()) {
      return answer(res, 404, "not found", fmt::format("bucket \"{}\" not found", bucketName));
    }
    const std::int64_t unit = nanosPerUnit(req.get_param_value("precision"));
    if (unit == 0) {
      return answer(res, 400, "invalid",
                    "invalid precision; valid precision units are ns, us, ms, and s");
    }
    // The clock is read once per request, so all its lines are parsed against the same time.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto points = ReadLineProtocol(req.body, unit, now.count());
    if (!points) return answer(res, 400, "invalid", points.error().Text());
    std::size_t dropped = 0;
    std::string conflict;
    for (LinePoint& point : *points) {
      // Types are learned point by point, so lines of one request can conflict with each other. If
      // the first line writes v as a number and the second writes it as a string, the first is
      // stored and the second dropped, even in a new bucket.
      auto& types = bucket->second.fieldTypes[point.measurement];
      std::string pointConflict;
      // All fields are compared before any is stored, so a dropped point leaves neither values nor
      // field types behind.
      for (const auto& [key, value] : point.fields) {
        auto known = types.find(key);
        if (known != types.end() && known->second != LineFieldTypeName(value)) {
          pointConflict = fmt::format(
              "input field \"{}\" on measurement \"{}\" is type {}, already exists as type {}", key,
              point.measurement, LineFieldTypeName(value), known->second);
          break;
        }
      }
      if (!pointConflict.empty()) {
        // The answer describes the first conflict only, while dropped counts each point left out.
        if (conflict.empty()) conflict = pointConflict;
        ++dropped;
        continue;
      }
      // emplace leaves a known type as it is. The names are kept as views beyond this request, so
      // LineFieldTypeName must return text that lives as long as the bucket.
      for (const auto& [key, value] : point.fields) types.emplace(key, LineFieldTypeName(value));
      // The key must be built before the tags are moved out of the point below.
      Series& series = bucket->second.series[seriesKey(point)];
      if (series.measurement.empty()) {
        series.measurement = point.measurement;
        series.tags = std::move(point.tags);
      }
      auto& fields = series.points[point.timeNs];
      // Merges field by field: a=1,b=2 followed by b=3 at the same time leaves a=1,b=3.
      for (auto& [key, value] : point.fields) fields[key] = std::move(value);
    }
    // The points without a conflict are already stored at this stage and stay stored.
    if (dropped > 0) {
      return answer(res, 422, "unprocessable entity",
                    fmt::format("failure writing points to database: partial write: field type "
                                "conflict: {} dropped={}",
                                conflict, dropped));
    }
    res.status = 204;
  }
};

// Holds what exists only between Start and Stop. The thread is declared last and so destroyed
// first, which joins it while the http object it runs on still exists.
class FakeInfluxdbV2::Server {
 public:
  httplib::Server http;
  int port = 0;
  std::jthread thread;
};

FakeInfluxdbV2::FakeInfluxdbV2(std::string token)
    : token_(std::move(token)), state_(std::make_shared<State>()) {}

FakeInfluxdbV2::~FakeInfluxdbV2() { Stop(); }

void FakeInfluxdbV2::Start() {
  if (server_) return;
  // Kept in a local variable until it is running, so server_ is set only after a successful start
  // and Url refuses to answer before that.
  auto server = std::make_unique<Server>();
  // Wraps a State handler in the steps common to all routes. The wrapper holds its own copies of
  // the state pointer and the expected header, so it does not depend on this object.
  auto route = [state = state_, auth = "Token " + token_](auto handler, bool isWrite = false) {
    return [state, auth, handler, isWrite](const httplib::Request& req, httplib::Response& res) {
      // Held until the handler returns, so requests arriving on several worker threads are handled
      // one at a time.
      std::lock_guard lock(state->mu);
      // Writes are counted before the token check, so refused ones count too. An injected failure
      // is used up only after that check, so a request with a wrong token leaves it for the next
      // one.
      if (isWrite) {
        ++state->writeRequests;
        state->writeEncodings.push_back(req.get_header_value("Content-Encoding"));
      }
      if (req.get_header_value("Authorization") != auth) {
        return answer(res, 401, "unauthorized", "unauthorized access");
      }
      if (state->failing(res)) return;
      (state.get()->*handler)(req, res);
    };
  };
  server->http.Post("/api/v2/orgs", route(&State::createOrg));
  server->http.Get("/api/v2/orgs", route(&State::findOrgs));
  server->http.Post("/api/v2/buckets", route(&State::createBucket));
  server->http.Post("/api/v2/write", route(&State::write, true));
  // One client keeps one connection for all its requests, as the service does.
  server->http.set_keep_alive_max_count(1'000'000);
  // Headers and body leave in separate writes: without this each answer waits for a delayed ACK.
  server->http.set_tcp_nodelay(true);
  server->port = server->http.bind_to_any_port("127.0.0.1");
  if (server->port <= 0) throw std::runtime_error("fake InfluxDB 2.x server: cannot bind");
  // Moving the unique_ptr into server_ later does not move the Server itself, so this pointer
  // stays valid for the thread.
  Server* raw = server.get();
  server->thread = std::jthread([raw] { raw->http.listen_after_bind(); });
  // stop() before the accept loop runs would be lost.
  if (!Eventually([raw] { return raw->http.is_running(); })) {
    throw std::runtime_error("fake InfluxDB 2.x server did not start");
  }
  server_ = std::move(server);
}

void FakeInfluxdbV2::Stop() {
  if (!server_) return;
  // stop() makes the listening call return; without it the join would wait forever. A later Start
  // may get another port, so callers must ask for Url again.
  server_->http.stop();
  server_->thread.join();
  server_.reset();
}

std::string FakeInfluxdbV2::Url() const {
  if (!server_) throw std::logic_error("fake InfluxDB 2.x server is not started");
  return "http://127.0.0.1:" + std::to_string(server_->port);
}

std::vector<std::string> FakeInfluxdbV2::Organizations() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& [name, org] : state_->orgs) names.push_back(name);
  return names;
}

std::map<std::string, std::int64_t> FakeInfluxdbV2::Buckets(std::string_view org) const {
  std::lock_guard lock(state_->mu);
  std::map<std::string, std::int64_t> buckets;
  // The map is searched by std::string, hence the copy. An unknown organization gives the same
  // empty result as one without buckets.
  auto found = state_->orgs.find(std::string(org));
  if (found == state_->orgs.end()) return buckets;
  for (const auto& [name, bucket] : found->second.buckets) buckets[name] = bucket.everySeconds;
  return buckets;
}

std::vector<LinePoint> FakeInfluxdbV2::Points(std::string_view org, std::string_view bucket) const {
  std::lock_guard lock(state_->mu);
  std::vector<LinePoint> points;
  auto foundOrg = state_->orgs.find(std::string(org));
  if (foundOrg == state_->orgs.end()) return points;
  auto foundBucket = foundOrg->second.buckets.find(std::string(bucket));
  if (foundBucket == foundOrg->second.buckets.end()) return points;
  for (const auto& [key, series] : foundBucket->second.series) {
    for (const auto& [time, fields] : series.points) {
      // Copies are returned, so the caller can use them without the lock while writes go on.
      points.push_back(LinePoint{.measurement = series.measurement,
                                 .tags = series.tags,
                                 .fields = fields,
                                 .timeNs = time});
    }
  }
  // The series come from an unordered map, so the order has to be made here. No two points share
  // measurement, tags and time, which leaves no ties and makes the result repeatable.
  std::sort(points.begin(), points.end(), [](const LinePoint& a, const LinePoint& b) {
    return std::tie(a.measurement, a.tags, a.timeNs) < std::tie(b.measurement, b.tags, b.timeNs);
  });
  return points;
}

std::size_t FakeInfluxdbV2::WriteRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->writeRequests;
}

std::vector<std::string> FakeInfluxdbV2::WriteEncodings() const {
  std::lock_guard lock(state_->mu);
  return state_->writeEncodings;
}

void FakeInfluxdbV2::RefuseGzip(int status, std::string code, std::string message) {
  std::lock_guard lock(state_->mu);
  // Stays in force for the life of the fake, across restarts; another call replaces it.
  state_->gzipRefusal = State::Refusal{status, std::move(code), std::move(message)};
}

void FakeInfluxdbV2::FailNext(std::size_t count, int status, std::string code,
                              std::string message) {
  std::lock_guard lock(state_->mu);
  // Replaces what is left of an earlier call instead of adding to it; a count of 0 cancels the
  // remaining failures.
  state_->failuresLeft = count;
  state_->failStatus = status;
  state_->failCode = std::move(code);
  state_->failMessage = std::move(message);
}

}  // namespace skelmor::testing
