// The spool through the service's main sequence: readings that arrive while influxd is away are
// kept on disk and stored once it is back, across a SIGKILL or a SIGTERM of the service, and a
// damaged spool file still lets the service start. The service runs with 100 ms writer pauses
// (short_pauses_main.cpp), a real broker and the site registry simulator, and an influxd of the
// test's own that the test stops and starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sync_client.hpp"
#include "service_fixture.hpp"
#include "spool/spool.hpp"
#include "stored_rows.hpp"
#include "support/influxdb_server.hpp"

namespace skelmor {
namespace {

namespace fs = std::filesystem;
namespace st = skelmor::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] auto* const kServers =
    ::testing::AddGlobalTestEnvironment(st::NewServiceEnvironment());

constexpr const char* kDatabase = "spool_e2e";
constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
constexpr const char* kAdminTopic = "pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1";
constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:spool_tester/ad:1";
constexpr const char* kSelectValues = R"(SELECT "value" FROM "gen_raw"."electricity_meter_power")";

// Power readings 1, 2, 3, ... every 20 ms on the main meter's topic, from a thread of its own,
// with the moment each was handed to the broker; `limit` of them, or until stopped.
class MeterPublisher {
 public:
  explicit MeterPublisher(int limit = INT_MAX) : limit_(limit) {}
  ~MeterPublisher() { Stop(); }

  void Start() {
    auto created = brix::NewMqttTransport(st::RegistryEnvironment::Broker().Uri(), "spool-meter",
                                          "", "", true, 1, 1, nullptr);
    ASSERT_TRUE(created.has_value());
    transport_ = std::move(*created);
    ASSERT_TRUE(transport_->Start(10s).has_value());
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    transport_->Stop();
  }
  // The readings sent before `moment`.
  std::set<std::string> SentBefore(Clock::time_point moment) const {
    std::lock_guard lock(mu_);
    std::set<std::string> values;
    for (const auto& [value, at] : sent_) {
      if (at < moment) values.insert(value);
    }
    return values;
  }
  std::set<std::string> Sent() const { return SentBefore(Clock::time_point::max()); }

 private:
  void run(std::stop_token stop) {
    for (int n = 1; n <= limit_ && !stop.stop_requested(); ++n) {
      auto reading = brix::NewMessage("evt.meter.report", "meter_elec", "float", double(n),
                                      brix::Props{{"unit", "W"}}, std::nullopt, nullptr);
      if (transport_->PublishToTopic(kMeterTopic, *reading)) {
        std::lock_guard lock(mu_);
        sent_.emplace_back(std::to_string(n), Clock::now());
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const int limit_;
  std::unique_ptr<brix::MqttTransport> transport_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> sent_;  // guarded by mu_
  std::jthread thread_;
};

class ServiceSpoolTest : public st::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    influxd_.Start();
    collectInBatchesOf(1);
    editConfig([](nlohmann::ordered_json& config) {
      config["log_level"] = "debug";  // says when the site is loaded
      config["spool_max_mb"] = 4;
    });
  }

  // A batch goes to the writer when full and every `saveIntervalMs`.
  void collectInBatchesOf(int batchMaxSize, int saveIntervalMs = 1000) {
    installCollectingProcesses(influxd_.Url(), kDatabase, [&](nlohmann::ordered_json& record) {
      record["BatchMaxSize"] = batchMaxSize;
      record["SaveInterval"] = saveIntervalMs;
    });
  }

  static std::size_t count(st::ChildProcess& service, std::string_view fragment) {
    const std::string log = service.ReadLog();
    std::size_t n = 0;
    for (auto at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) {
      ++n;
    }
    return n;
  }
  // The service collecting (the site loaded: every reading is of one series), readings arriving
  // for half a second, then influxd away until the process has spooled `batches` batches.
  st::ChildProcess startedIntoAnOutage(MeterPublisher& publisher, std::size_t batches) {
    st::ChildProcess service = start();
    EXPECT_TRUE(collectingWithSite(service)) << service.ReadLog();
    publisher.Start();
    std::this_thread::sleep_for(500ms);
    influxd_.Stop();
    EXPECT_TRUE(
        st::Eventually([&] { return count(service, "<tsdb> Spooled batch of") >= batches; }, 20s))
        << service.ReadLog();
    return service;
  }

  std::set<std::string> storedValues(const std::string& database = kDatabase) {
    std::set<std::string> values;
    for (const auto& row : st::StoredRows(influxd_.Url(), database, kSelectValues)) {
      if (row.size() == 2) values.insert(st::CellText(row[1]));
    }
    return values;
  }
  // Waits until every one of `values` is stored.
  bool stored(const std::set<std::string>& values, const std::string& database = kDatabase) {
    return st::Eventually(
        [&] {
          const auto have = storedValues(database);
          return std::includes(have.begin(), have.end(), values.begin(), values.end());
        },
        30s, 200ms);
  }

  // Process 1's entry of the stats report, once the Admin API answers.
  nlohmann::json processStats() {
    nlohmann::json stats;
    st::Eventually([&] { return (stats = askStats()) != nullptr; }, 15s, 200ms);
    return stats;
  }
  nlohmann::json askStats() {
    auto created = brix::NewMqttTransport(st::RegistryEnvironment::Broker().Uri(), "spool-admin",
                                          "", "", true, 1, 1, nullptr);
    if (!created || !(*created)->Start(10s)) return nullptr;
    std::shared_ptr<brix::MqttTransport> transport = std::move(*created);
    auto client = brix::NewSyncClient(transport);
    auto request = brix::NewMessage("cmd.tsdb.get_stats", "skelmor", "null", {}, std::nullopt,
                                    std::nullopt, nullptr);
    request->ResponseToTopic = kReplyTopic;
    auto reply = client->SendReqRespBrix(kAdminTopic, kReplyTopic, *request, 2s, true);
    client->Stop();
    transport->Stop();
    if (!reply) return nullptr;
    return nlohmann::json::parse((*reply)->ValueObj).at("processes").at(0);
  }

  fs::path spoolFile() const { return work_.Path() / "data" / "spool" / "1.db"; }
  // What the spool file holds now (opened after the service ended).
  std::size_t spooledBatches() {
    spool::DamageTally damaged;
    auto opened = spool::Spool::Open(spoolFile().string(), kSpoolBytes, damaged);
    EXPECT_TRUE(opened.has_value());
    return opened ? (*opened)->Batches() : 0;
  }

  static constexpr std::uint64_t kSpoolBytes = 4 << 20;

  st::InfluxdbServer influxd_;
};

TEST_F(ServiceSpoolTest, ReadingsOfAnOutageAreStoredOnceInfluxdIsBack) {
  MeterPublisher publisher;
  st::ChildProcess service = startedIntoAnOutage(publisher, 20);
  influxd_.Start();
  std::this_thread::sleep_for(500ms);
  publisher.Stop();

  ASSERT_TRUE(stored(publisher.Sent())) << service.ReadLog();
  EXPECT_EQ(storedValues(), publisher.Sent()) << "no reading stored that was not sent";
  ASSERT_TRUE(st::Eventually([&] {
    auto stats = processStats();
    return stats["points_spooled"] == stats["points_replayed"];
  })) << processStats().dump();
  const auto stats = processStats();
  EXPECT_GE(stats["points_spooled"].get<int>(), 20);
  EXPECT_EQ(stats["state"], "RUNNING");
  EXPECT_EQ(stats["points_dropped"]["batch_attempts"], 0);
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(spooledBatches(), 0u);
}

TEST_F(ServiceSpoolTest, SigkillDuringAnOutageLosesNoReadingSentASecondBefore) {
  MeterPublisher publisher;
  st::ChildProcess service = startedIntoAnOutage(publisher, 20);
  std::this_thread::sleep_for(1500ms);  // readings go on arriving, one spooled batch each
  const auto killed = Clock::now();
  service.Signal(SIGKILL);
  ASSERT_EQ(service.WaitExit(5s), 128 + SIGKILL);
  publisher.Stop();

  influxd_.Start();
  st::ChildProcess again = start();
  const auto due = publisher.SentBefore(killed - 1s);
  ASSERT_GE(due.size(), 20u);
  EXPECT_TRUE(stored(due)) << again.ReadLog();
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(ServiceSpoolTest, SigtermDuringAnOutageSpoolsTheRestWithinFiveSeconds) {
  // Full batches of 20 go to the writer, no flush comes: the last 10 readings wait in the open
  // batch for the stop.
  collectInBatchesOf(20, 600'000);
  MeterPublisher publisher(110);
  st::ChildProcess service = startedIntoAnOutage(publisher, 2);
  ASSERT_TRUE(st::Eventually([&] { return publisher.Sent().size() == 110; }));
  std::this_thread::sleep_for(300ms);  // the last readings reach the service

  const auto signalled = Clock::now();
  service.Signal(SIGTERM);
  ASSERT_EQ(service.WaitExit(10s), 0);
  const auto shutdown = Clock::now() - signalled;
  EXPECT_LT(shutdown, 5s);
  std::cout << "shutdown took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shutdown).count() << " ms\n";
  EXPECT_EQ(count(service,
                  "<tsdb> Spooled batch of 10 points for gen_raw procID=1: the process "
                  "stopped before it was written"),
            1u)
      << service.ReadLog();

  influxd_.Start();
  st::ChildProcess again = start();
  EXPECT_TRUE(stored(publisher.Sent())) << again.ReadLog();
  EXPECT_EQ(again.Stop(), 0);
}

// The readings of a spool left by an earlier run, point `i` of batch `b` worth base + 100 b + i.
// A note of random letters makes each batch take several pages of the file, as real batches of
// a few hundred points do, so that damage to the file costs some batches, not all.
std::vector<storage::PointBatch> spooledReadings(const std::string& database, int base) {
  const auto firstTime = std::chrono::system_clock::now() - 1h;
  std::mt19937 random(static_cast<unsigned>(base));
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<storage::PointBatch> batches;
  for (int b = 0; b < 12; ++b) {
    storage::PointBatch batch{.Database = database, .RetentionPolicy = "gen_raw"};
    for (int i = 0; i < 40; ++i) {
      std::string note;
      for (int j = 0; j < 200; ++j) note.push_back(static_cast<char>(letter(random)));
      auto point = storage::NewPoint("electricity_meter_power", {{"dev_id", "1"}},
                                     {{"value", double(base + 100 * b + i)}, {"note", note}},
                                     firstTime + std::chrono::seconds(100 * b + i));
      EXPECT_TRUE(point.has_value());
      batch.Points.push_back(std::move(*point));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// The values a spool file holds, read from a copy of it: what a service opening it replays.
std::set<std::string> valuesIn(const fs::path& file, spool::DamageTally& damaged) {
  st::TempDir scratch("skelmor-spool-copy");
  for (const std::string suffix : {"", "-wal"}) {
    if (fs::exists(file.string() + suffix)) {
      fs::copy_file(file.string() + suffix, scratch.Path().string() + "/copy.db" + suffix);
    }
  }
  auto opened = spool::Spool::Open(scratch.Path().string() + "/copy.db", 64 << 20, damaged);
  EXPECT_TRUE(opened.has_value());
  std::set<std::string> values;
  while (opened) {
    auto oldest = (*opened)->Oldest(damaged);
    if (!oldest || !*oldest) break;
    for (const auto& point : (*oldest)->batch.Points) {
      values.insert(fmt::format("{}", std::get<double>(point.Fields().at("value"))));
    }
    (void)(*opened)->Remove((*oldest)->id);
  }
  return values;
}

void flipMiddle(const fs::path& file) {
  std::string bytes = st::ReadFile(file);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) {
    bytes[i] = static_cast<char>(~bytes[i]);
  }
  st::WriteFile(file, bytes);
}

// A spool file damaged while the service was down: the service starts, stores what is intact and
// counts what was lost.
TEST_F(ServiceSpoolTest, DamagedSpoolFileStillStartsAndReplaysItsIntactBatches) {
  const struct {
    const char* name;
    void (*damage)(const fs::path& file);
  } kCases[] = {
      {"torn tail", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) * 2 / 3); }},
      {"flipped bytes", flipMiddle},
  };
  int base = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base += 10000;
    const std::string database = fmt::format("spool_damaged_{}", base);
    installCollectingProcesses(influxd_.Url(), database);
    fs::remove(work_.Path() / "data" / "proc" / "influxdb.json");  // the new defaults apply
    fs::remove_all(spoolFile().parent_path());
    {
      spool::DamageTally none;
      auto spool = spool::Spool::Open(spoolFile().string(), kSpoolBytes, none);
      ASSERT_TRUE(spool.has_value());
      for (const auto& batch : spooledReadings(database, base)) {
        ASSERT_TRUE((*spool)->Append(batch).has_value());
      }
    }
    c.damage(spoolFile());
    spool::DamageTally damaged;
    const std::set<std::string> intact = valuesIn(spoolFile(), damaged);
    ASSERT_GT(damaged.records, 0u);
    ASSERT_FALSE(intact.empty());

    st::ChildProcess service = start();
    ASSERT_TRUE(stored(intact, database)) << service.ReadLog();
    EXPECT_EQ(storedValues(database), intact);
    const auto stats = processStats();
    EXPECT_EQ(stats["points_replayed"], intact.size());
    EXPECT_EQ(stats["points_dropped"]["spool_damaged"], damaged.points);
    EXPECT_NE(service.ReadLog().find(
                  fmt::format("<tsdb> Spool of procID=1 held {} damaged", damaged.records)),
              std::string::npos)
        << service.ReadLog();
    EXPECT_EQ(service.Stop(), 0);
  }
}

}  // namespace
}  // namespace skelmor
