// skelmorctl run as a child process: against the service binary on a real broker and influxd
// (list, stop/start, a query table, an error reply), against a broker without a service
// (timeout) and against a stand-in that answers the stats command in the agreed form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "brixlib/message.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "integration/metadata/registry_fixture.hpp"
#include "integration/service/service_fixture.hpp"
#include "support/child_process.hpp"
#include "support/influxdb_server.hpp"
#include "support/mosquitto_broker.hpp"

namespace skelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Registered while globals initialise, so the environment is in place before any test body runs;
// GoogleTest owns the object, and the pointer exists just to hold the call's result.
[[maybe_unused]] auto* const kServers =
    ::testing::AddGlobalTestEnvironment(NewServiceEnvironment());
[[maybe_unused]] auto* const kInfluxdb =
    ::testing::AddGlobalTestEnvironment(new InfluxdbEnvironment);

// Passed to the installed process in SetUp and repeated as literal text in the expected list rows.
// Its 14 characters also set the width of the DATABASE column there, so a new name means new table
// text.
constexpr const char* kDatabase = "skelmorctl_e2e";
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skelmor/ad:1";

struct CtlRun {
  // Stays -1 until a run has finished, which none of the exit codes checked here (0 to 4) can be
  // confused with.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs skelmorctl with `args`; its standard output and standard error are kept apart. The child
// sees local time as UTC, so the expected tables can name their times.
CtlRun runCtl(const TempDir& dir, std::vector<std::string> args,
              std::chrono::milliseconds limit = 30s) {
  // Numbers the output files across all tests of this binary, so several runs sharing one
  // directory don't overwrite each other's output. The counter is unguarded: call this from one
  // thread.
  static int runs = 0;
  ++runs;
  const auto errFile = dir.Path() / ("ctl-err-" + std::to_string(runs) + ".txt");
  const auto outFile = dir.Path() / ("ctl-out-" + std::to_string(runs) + ".txt");
  // The shell takes the word after the script as $0 (the binary) and the next as $1 (the error
  // file). After the shift, "$@" holds just the caller's arguments, so {"stop", "1"} runs the
  // binary with stop 1. The quotes keep an argument with spaces, such as a query statement, in one
  // piece. exec replaces the shell, so the exit status and any signal belong to skelmorctl itself.
  std::vector<std::string> argv = {"/bin/sh", "-c", R"(err=$1; shift; exec "$0" "$@" 2>"$err")",
                                   SKELMORCTL_BINARY, errFile.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ::setenv("TZ", "UTC", 1);
  // TZ has to be set before this launch for the child to inherit it. It stays set in the test
  // process too.
  ChildProcess child(argv, outFile);
  CtlRun run;
  // No status within the limit means the child is still running; it is then stopped, and the
  // status from that is reported instead of hanging the test.
  auto status = child.WaitExit(limit);
  if (!status) status = child.Stop(1s);
  run.status = *status;
  // Both files are read after the child has ended, so the texts are complete.
  run.out = child.ReadLog();
  run.err = ReadFile(errFile);
  return run;
}

// Formats seconds since the epoch as skelmorctl prints them under TZ=UTC: 0 gives "1970-01-01
// 00:00:00". The result is 19 characters, the width of the time column in the expected tables.
std::string utcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Gives each test its own service run with one collecting process that writes to kDatabase. SetUp
// ends by filling broker_, which ctl() needs.
class SkelmorctlServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Must come before start(), so that the service finds its process configuration when it boots.
    installCollectingProcesses(InfluxdbEnvironment::Server().Url(), kDatabase);
    service_ = start();
    // Commands sent before the service is connected would go unanswered. If this fails, the test
    // body is skipped but TearDown still runs and stops the service.
    ASSERT_TRUE(Eventually(
        [&] {
          return service_.ReadLog().find("Connected to broker ID=sk_api_") != std::string::npos;
        },
        30s))
        << service_.ReadLog();
    broker_ = {"-b", RegistryEnvironment::Broker().Uri()};
  }
  // A clean shutdown is part of every test using this fixture: SIGTERM must lead to exit code 0
  // within 15 seconds, and a service that is still running fails the comparison as well.
  void TearDown() override {
    service_.Signal(SIGTERM);
    EXPECT_EQ(service_.WaitExit(15s), 0) << service_.ReadLog();
  }

  // Puts the broker option ahead of the command and its arguments: {"--json", "list"} becomes -b,
  // the URI, --json, list.
  CtlRun ctl(std::vector<std::string> args) {
    args.insert(args.begin(), broker_.begin(), broker_.end());
    return runCtl(work_, args);
  }

  ChildProcess service_;
  std::vector<std::string> broker_;
};

// The steps share one service and build on each other: each expects the process state that the
// previous one left, so they can't be reordered freely.
TEST_F(SkelmorctlServiceTest, ListStopAndStartShowAndChangeTheProcessState) {
  const std::string header =
      "ID  NAME     STATE    STORAGE   DATABASE        PROFILE  AUTOSTART  SAVE EVERY (ms)\n"
      "──  ───────  ───────  ────────  ──────────────  ───────  ─────────  ───────────────\n";
  // Pads the state to seven characters, the length of both RUNNING and STOPPED, so the columns
  // line up with the header in either state.
  auto row = [](const char* state) {
    return fmt::format(
        " 1  Default  {:<7}  influxdb  skelmorctl_e2e  raw      yes                   1000\n",
        state);
  };
  // Declared outside the lambda so that the last attempt remains available to the failure message
  // and the checks below.
  CtlRun list;
  // Being connected to the broker doesn't mean the process is running yet, so the list is
  // requested again until it shows RUNNING.
  ASSERT_TRUE(Eventually(
      [&] {
        list = ctl({"list"});
        return list.out.find("RUNNING") != std::string::npos;
      },
      20s, 200ms))
      << list.out << list.err << service_.ReadLog();
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, header + row("RUNNING"));
  EXPECT_EQ(list.err, "");

  // The list that follows is not retried: by the time stop reports ok, the new state must already
  // be visible.
  CtlRun stop = ctl({"stop", "1"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "process 1: stop ok\n");
  EXPECT_EQ(ctl({"list"}).out, header + row("STOPPED"));

  // A stopped process cannot be stopped: the service's report says so.
  CtlRun again = ctl({"stop", "1"});
  EXPECT_EQ(again.status, 4);
  EXPECT_THAT(again.err, StartsWith("skelmorctl: stop: error reply: "));
  // The wording after the prefix is left open, but the diagnostic must be a single line.
  EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
  EXPECT_EQ(again.out, "");

  CtlRun started = ctl({"start", "1"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "process 1: start ok\n");
  EXPECT_EQ(ctl({"list"}).out, header + row("RUNNING"));

  // restart: stop and start; a process that was not running is started.
  CtlRun restarted = ctl({"restart", "1"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "process 1: restart ok\n");
  EXPECT_EQ(ctl({"list"}).out, header + row("RUNNING"));
  // Must succeed, or the restart below would act on a running process and no longer cover the
  // stopped case.
  ASSERT_EQ(ctl({"stop", "1"}).status, 0);
  EXPECT_EQ(ctl({"restart", "1"}).status, 0);
  EXPECT_EQ(ctl({"list"}).out, header + row("RUNNING"));

  CtlRun unknown = ctl({"stop", "9"});
  EXPECT_EQ(unknown.status, 4);
  EXPECT_EQ(unknown.err, "skelmorctl: stop: error reply: unknown process id=9\n");

  CtlRun json = ctl({"--json", "list"});
  EXPECT_EQ(json.status, 0);
  auto parsed = nlohmann::json::parse(json.out);
  // Fatal on a wrong count, because the checks below read element 0.
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["ID"], 1);
  EXPECT_EQ(parsed[0]["Config"]["InfluxPassword"], "");
  EXPECT_EQ(parsed[0]["State"], "RUNNING");
}

TEST_F(SkelmorctlServiceTest, QueryAndPointsPrintTablesAndAnErrorReplyIsStatusFour) {
  auto publisher = StartedTransport(RegistryEnvironment::Broker(), "skelmorctl-meter");
  // The reading is published once and not repeated, so the process has to be started before it is
  // sent.
  ASSERT_TRUE(Eventually(
      [&] { return service_.ReadLog().find("<boot> Process ID=1 started") != std::string::npos; },
      30s))
      << service_.ReadLog();
  auto reading = brix::NewMessage("evt.meter.report", "meter_elec", "float", 1234.5,
                                  brix::Props{{"unit", "W"}}, std::nullopt, nullptr);
  ASSERT_TRUE(
      publisher->PublishToTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", *reading)
          .has_value());
  publisher->Stop();

  const std::string statement = R"(SELECT "value","unit" FROM "gen_raw"."electricity_meter_power")";
  CtlRun raw;
  // The point reaches the database some time after publishing (the process saves every 1000 ms),
  // so the query is repeated until the value appears.
  ASSERT_TRUE(Eventually(
      [&] {
        raw = ctl({"--json", "query", "1", statement});
        return raw.out.find("1234.5") != std::string::npos;
      },
      20s, 300ms))
      << raw.out << raw.err << service_.ReadLog();
  auto response = nlohmann::json::parse(raw.out);
  // The first column of a row is its time, here in seconds. Taking it from the answer lets the
  // expected tables name the exact time without the test knowing when the point was stamped.
  const std::int64_t stored = response["Results"][0]["Series"][0]["values"][0][0];

  // The value column is nine wide, as its heading "value (W)", and right-aligned: 1234.5 takes six
  // characters, so three of padding and the two-space gap make the five spaces before it.
  const std::string table =
      "electricity_meter_power\n"
      "time (local)         value (W)  unit\n"
      "───────────────────  ─────────  ────\n" +
      utcText(stored) + "     1234.5  W\n";
  CtlRun query = ctl({"query", "1", statement});
  EXPECT_EQ(query.status, 0) << query.err;
  EXPECT_EQ(query.out, table);

  // The unit column isn't shown here, yet the heading still carries the W.
  CtlRun points =
      ctl({"points", "--measurement", "electricity_meter_power", "--last", "1h", "--device", "1"});
  EXPECT_EQ(points.status, 0) << points.err;
  EXPECT_EQ(points.out,
            "electricity_meter_power\n"
            "time (local)         value (W)\n"
            "───────────────────  ─────────\n" +
                utcText(stored) + "     1234.5\n");

  // The service refuses an empty range with an error reply.
  CtlRun peaks = ctl({"energy-peaks", "--device", "1", "--from", "2026-12-15T10:00:00Z", "--to",
                      "2026-12-15T10:00:00Z", "--count", "2"});
  EXPECT_EQ(peaks.status, 4);
  EXPECT_EQ(peaks.err, "skelmorctl: energy-peaks: error reply: Invalid from and to: from >= to\n");
  EXPECT_EQ(peaks.out, "");

  // --last goes as the two instants it spans, and the service takes them: it answers with what
  // it found for the meter (no energy is stored here), not about the range. Beside --from it is
  // refused before anything is sent.
  const struct {
    // Status 4 in the first two cases proves that the request reached the service; status 2 in the
    // last is a usage error found by skelmorctl itself.
    std::vector<std::string> args;
    int status;
    std::string err;
  } kLastCases[] = {
      {{"missing", "--device", "1", "--last", "2h"},
       4,
       "skelmorctl: missing: error reply: No measurements: all_missing\n"},
      {{"energy-peaks", "--device", "1", "--last", "2h", "--count", "2"},
       4,
       "skelmorctl: energy-peaks: error reply: No measurements: all_missing\n"},
      {{"missing", "--device", "1", "--last", "2h", "--from", "2026-12-15"},
       2,
       "skelmorctl: missing: --last or --from/--to, not both (see skelmorctl missing --help)\n"},
  };
  for (const auto& c : kLastCases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.status));
    CtlRun last = ctl(c.args);
    EXPECT_EQ(last.status, c.status);
    EXPECT_EQ(last.err, c.err);
    EXPECT_EQ(last.out, "");
  }
}

TEST(SkelmorctlTest, NoServiceOnTheBrokerIsNoAnswerAndNoBrokerIsAFailure) {
  TempDir dir;
  MosquittoBroker broker;
  broker.Start();
  const auto began = std::chrono::steady_clock::now();
  CtlRun run = runCtl(dir, {"-b", broker.Uri(), "--timeout", "1s", "list"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "skelmorctl: list: no answer from the service within 1s\n");
  EXPECT_EQ(run.out, "");
  // Shows that the 1s timeout ended the run and not runCtl's own 30s limit, with slack for a slow
  // machine.
  EXPECT_LT(took, 10s);

  // Nothing listens on this port, so the connection itself fails: status 1, unlike the status 3 of
  // a reachable broker where nobody answers.
  const std::string nobody = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  CtlRun refused = runCtl(dir, {"-b", nobody, "--timeout", "1s", "list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, StartsWith("skelmorctl: list: cannot connect to broker " + nobody));

  // The broker is reachable here, so the bad process ID is the sole cause of the failure.
  CtlRun usage = runCtl(dir, {"-b", broker.Uri(), "stop", "one"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "skelmorctl: stop: invalid process ID \"one\" (see skelmorctl stop --help)\n");

  // Help needs no broker option, exits with 0 and goes to standard output.
  CtlRun help = runCtl(dir, {"stats", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: skelmorctl [options] stats [--every DUR [--count N]]"));
  EXPECT_THAT(help.out, HasSubstr("  3  no answer from the service within the timeout\n"));
  EXPECT_THAT(help.out, HasSubstr("  4  the service answered with an error\n"));
}

// Answers "cmd.tsdb.get_stats" on the command topic as the service does, with `report`.
class StatsResponder {
 public:
  // The handler is installed before subscribing, so no request can arrive without one.
  StatsResponder(const MosquittoBroker& broker, nlohmann::ordered_json report)
      : report_(std::move(report)), transport_(StartedTransport(broker, "stats-stand-in")) {
    transport_->SetMessageHandler([this](std::string_view, const brix::Address&,
                                         const brix::BrixMessagePtr& msg, std::string_view) {
      // Other commands on the topic are neither answered nor counted.
      if (msg->Service != "skelmor" || msg->Interface != "cmd.tsdb.get_stats") return;
      ++requests_;
      auto reply = brix::NewMessage("evt.tsdb.stats_report", "skelmor", "object", report_,
                                    std::nullopt, std::nullopt, msg.get());
      EXPECT_TRUE(transport_->RespondToRequest(*msg, *reply).has_value());
    });
    EXPECT_TRUE(transport_->Subscribe(kCommandTopic).has_value());
  }
  // Stops the transport while report_ and requests_ still exist, since the handler reaches both
  // through this.
  ~StatsResponder() { transport_->Stop(); }
  int Requests() const { return requests_; }

 private:
  nlohmann::ordered_json report_;
  // Atomic because the handler can run on the transport's thread while the test reads the count.
  std::atomic<int> requests_{0};
  std::shared_ptr<brix::MqttTransport> transport_;
};

TEST(SkelmorctlTest, StatsShowsTheAgreedReportAndPollsEveryInterval) {
  TempDir dir;
  MosquittoBroker broker;
  broker.Start();
  // The ordered type keeps the keys as written here; plain nlohmann::json would sort them. The
  // JSON comparison below depends on that order.
  const auto report = nlohmann::ordered_json::parse(R"({
    "uptime_s": 3725, "rss_kb": 5120,
    "processes": [{
      "id": 1, "name": "Default", "state": "RUNNING",
      "received": 1200, "filtered_out": 300, "decode_failures": 2, "transform_errors": 1,
      "points_written": {"gen_raw": 0, "gen_default": 880, "gen_year": 10},
      "points_aggregated": 0,
      "points_dropped": {"queue_overflow": 0, "aggregator_overflow": 0, "batch_attempts": 0,
                         "waiting_bound": 0, "parse_error": 0, "field_type_conflict": 0,
                         "missing_policy": 0, "spool_full": 5, "spool_damaged": 1},
      "batches_written": 12, "last_write_latency_ms": 3.2, "max_write_latency_ms": 41.0,
      "queue_depth": 0, "last_point_time": "2026-12-15T10:00:00.000Z",
      "points_spooled": 340, "points_replayed": 300, "spool_bytes": 24576}]})");
  // Created after the broker and therefore destroyed before it, so its transport stops while the
  // broker is still up.
  StatsResponder responder(broker, report);

  CtlRun once = runCtl(dir, {"-b", broker.Uri(), "stats"});
  EXPECT_EQ(once.status, 0) << once.err;
  // The uptime drops its seconds: 3725 s is 1h 2m 5s and prints as "1h 2m". The latency 41.0 keeps
  // its decimal, and the last point's time loses its milliseconds.
  EXPECT_EQ(once.out,
            "uptime 1h 2m, memory (RSS) 5120 KiB\n"
            "COUNTER                                         1 Default\n"
            "────────────────────────────────────  ───────────────────\n"
            "state                                             RUNNING\n"
            "received (messages)                                  1200\n"
            "filtered out (messages)                               300\n"
            "decode failures (messages)                              2\n"
            "transform errors (messages)                             1\n"
            "written gen_raw (points)                                0\n"
            "written gen_default (points)                          880\n"
            "written gen_year (points)                              10\n"
            "aggregated (points)                                     0\n"
            "dropped queue_overflow (points)                         0\n"
            "dropped aggregator_overflow (points)                    0\n"
            "dropped batch_attempts (points)                         0\n"
            "dropped waiting_bound (points)                          0\n"
            "dropped parse_error (points)                            0\n"
            "dropped field_type_conflict (points)                    0\n"
            "dropped missing_policy (points)                         0\n"
            "dropped spool_full (points)                             5\n"
            "dropped spool_damaged (points)                          1\n"
            "batches written                                        12\n"
            "last write latency (ms)                               3.2\n"
            "max write latency (ms)                               41.0\n"
            "queue depth (messages)                                  0\n"
            "last point (local)                    2026-12-15 10:00:00\n"
            "spooled (points)                                      340\n"
            "replayed (points)                                     300\n"
            "spool size (bytes)                                  24576\n");

  CtlRun polled =
      runCtl(dir, {"-b", broker.Uri(), "--json", "stats", "--every", "100ms", "--count", "3"});
  EXPECT_EQ(polled.status, 0) << polled.err;
  EXPECT_EQ(polled.out, report.dump() + "\n" + report.dump() + "\n" + report.dump() + "\n");
  // One request from the single run plus three from the polled one: each printed report was
  // fetched anew, not repeated from the first answer.
  EXPECT_EQ(responder.Requests(), 4);
}

}  // namespace
}  // namespace skelmor::testing
