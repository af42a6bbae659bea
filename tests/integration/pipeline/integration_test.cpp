// The Integration against a real broker, with the site registry simulator as the hub core service
// (the shared metadata store loads its site from it) and in-memory storages behind the processes.
#include "pipeline/integration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "brixlib/object_decoder.hpp"
#include "model/configs.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/memory_spool.hpp"
#include "support/memory_storage.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/site_registry_simulator.hpp"

#ifndef SITE_REGISTRY_SIMULATOR
#define SITE_REGISTRY_SIMULATOR ""
#endif

namespace skelmor::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using skelmor::testing::ChildProcess;
using skelmor::testing::Eventually;
using skelmor::testing::LogCapture;
using skelmor::testing::MosquittoBroker;
using skelmor::testing::ReadFile;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;
using ConfigList = std::optional<std::vector<ProcessConfig>>;

// The end of the error for stopping a process that isn't running; "process ID=<n> " comes before
// it.
constexpr std::string_view kNotRunning = "isn't running, nothing to stop";

using skelmor::testing::RegistryEnvironment;
// Registered during static initialization, so it is in place before the tests run. gtest takes
// ownership of the environment, hence no delete; the pointer exists only to make the call happen.
[[maybe_unused]] auto* const kRegistry = ::testing::AddGlobalTestEnvironment(
    new RegistryEnvironment(SITE_REGISTRY_SIMULATOR, SAMPLE_SITE_FILE));

// A record as a user's file might hold it: client ID, profile and site ID are left out, so tests
// can see them filled in. The save interval of 200 is below the 1000 that a started process raises
// it to, which tells started records from untouched ones.
ProcessConfig record(IDt id, bool autostart) {
  return ProcessConfig{
      .ID = id,
      .Name = fmt::format("process {}", id),
      .MqttBrokerAddr = RegistryEnvironment::Broker().Uri(),
      .InfluxPassword = "db-secret",
      .InfluxDB = "historian",
      .SaveInterval = 200,
      .Filters = std::vector<Filter>{{.ID = 1, .IsAtomic = true}},
      .Selectors = std::vector<Selector>{{.ID = 1, .Topic = "pt:j1/mt:evt/rt:dev/#"}},
      .Autostart = autostart,
      .StorageType = "influxdb"};
}

// Callers pass a plain vector, which converts to a list that is present, even when it is empty.
void writeList(const fs::path& path, const ConfigList& list) {
  WriteFile(path, brix::EncodeJson(list).dump());
}

// A decoding error is recorded as a test failure but does not end the test. The list may be absent
// on return, so callers compare IDs before they dereference it.
ConfigList readList(const fs::path& path) {
  ConfigList list;
  auto decoded = brix::DecodeJson(ReadFile(path), list);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Text();
  return list;
}

// An absent list and an empty one both give no IDs. The order is kept, so comparisons check the
// order too.
std::vector<IDt> idsOf(const ConfigList& list) {
  std::vector<IDt> ids;
  if (list) {
    for (const auto& c : *list) ids.push_back(c.ID);
  }
  return ids;
}

std::vector<IDt> idsOf(const std::vector<std::shared_ptr<Process>>& processes) {
  std::vector<IDt> ids;
  for (const auto& p : processes) ids.push_back(p->Config().ID);
  return ids;
}

// regex_match must cover the whole string, so an empty ID, or one with anything after the digits,
// fails.
bool isClientID(const std::string& id) { return std::regex_match(id, std::regex("sklr_[0-9]+")); }

// Each test has its own work directory, log capture and storages, but the broker and the site
// registry simulator are shared through kRegistry. A test writes the process list, the defaults or
// both, then calls boot() for running processes or loadedOnly() for just the list.
class IntegrationTest : public ::testing::Test {
 protected:
  // Makes the folders but neither list file: which of them exist is what many tests vary. The hub
  // file supplies the site ID that ends up in the process records.
  void SetUp() override {
    fs::create_directories(work_.Path() / "data" / "proc");
    fs::create_directories(work_.Path() / "defaults");
    WriteFile(work_.Path() / "hub.json", R"({"site_id":"site-7"})");
    configs_.WorkDirectory = work_.Path().string();
    // Off unless a test turns it on, or the real disk usage of the machine could stop the
    // processes.
    configs_.DisableDiskMonitor = true;
  }

  // Built anew for each call because Boot takes the options by move in some tests, which then
  // adjust their own copy.
  IntegrationOptions options() {
    IntegrationOptions o;
    o.hubInfoPath = (work_.Path() / "hub.json").string();
    o.process.storageFactory =
        [](const ProcessConfig&) -> brix::Result<std::shared_ptr<storage::DataStorage>> {
      // A new storage for each call, so processes don't share written data.
      return std::make_shared<skelmor::testing::MemoryStorage>();
    };
    return o;
  }
  // Boot returns null when it fails. The check here doesn't end the test, so tests that go on to
  // use the result assert it again.
  std::unique_ptr<Integration> boot() {
    auto integration = Integration::Boot(configs_, options());
    EXPECT_NE(integration, nullptr);
    return integration;
  }
  // An Integration with the list loaded from the file but no process created.
  std::unique_ptr<Integration> loadedOnly() {
    // Init comes before LoadConfig, and nothing after it creates processes: Processes() stays
    // empty while the list can still be changed and saved.
    auto integration = std::make_unique<Integration>(work_.Path().string(), 85, true, options());
    integration->Init();
    EXPECT_TRUE(integration->LoadConfig().has_value());
    return integration;
  }

  // The list the integration loads at boot and writes back on each change.
  fs::path listFile() const { return work_.Path() / "data" / "proc" / "influxdb.json"; }
  // Source of the list on a first boot and on a reset, and of the template for an added process.
  fs::path defaultsFile() const { return work_.Path() / "defaults" / "influxdb.json"; }

  // The work directory is declared first, so it is destroyed last, after the log capture.
  TempDir work_;
  model::Configs configs_;
  LogCapture logs_{brix::log::Level::Info};
};

// With only a defaults file present, the boot has to create the list, fill in what the records
// lack and start just the process marked for autostart. Deinit then stops it and may be called
// again.
TEST_F(IntegrationTest, FirstBootCreatesTheFileFromTheDefaults) {
  writeList(defaultsFile(), std::vector{record(1, true), record(2, false)});
  auto integration = boot();
  ASSERT_NE(integration, nullptr);
  // The fixture never sets the limit; after the boot it reads 85.
  EXPECT_EQ(configs_.DiskMonitorShutdownLimit, 85);

  struct stat st {};
  ASSERT_EQ(::stat(listFile().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the list, since it holds
  // database passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // No temporary file may stay beside the list after a save.
  EXPECT_FALSE(fs::exists(listFile().string() + ".tmp"));
  ConfigList saved = readList(listFile());
  ASSERT_EQ(idsOf(saved), (std::vector<IDt>{1, 2}));
  // The defaults had no client IDs, so these were generated, and saved so that they last beyond
  // this run.
  EXPECT_TRUE(isClientID((*saved)[0].MqttClientID)) << (*saved)[0].MqttClientID;
  EXPECT_TRUE(isClientID((*saved)[1].MqttClientID)) << (*saved)[1].MqttClientID;

  auto processes = integration->Processes();
  ASSERT_EQ(idsOf(processes), (std::vector<IDt>{1, 2}));
  EXPECT_EQ(processes[0]->State(), kStateRunning);
  EXPECT_EQ(processes[1]->State(), kStateLoaded);
  // Processes share the integration's store rather than open their own, which is also why only one
  // store connection is logged below.
  EXPECT_EQ(processes[0]->MetadataStore(), integration->MetadataStore());
  EXPECT_EQ(processes[0]->Config().Profile, "optimized");
  EXPECT_EQ(processes[0]->Config().SiteId, "site-7");

  for (const char* line :
       {"info <tsdb> InfluxDB integration", "info Integration configuration is loaded from default",
        "info <tsdb> Initializing processes", "info <vmeta> Site id = site-7",
        "info <boot> Create process ID=1 config={ID:1 Name:process 1 ",
        "InfluxPassword:****** InfluxDB:historian", "info <boot> Process ID=1 initialized",
        "info <boot> Process ID=1 started", "info <boot> Create process ID=2 config={ID:2 "}) {
    EXPECT_TRUE(logs_.Contains(line)) << line;
  }
  EXPECT_EQ(logs_.Count("info Connected to broker ID=zent_mstore_"), 1u);
  // Searches everything captured, not only the line that shows the configuration with the password
  // masked.
  EXPECT_FALSE(logs_.Contains("db-secret"));

  integration->Deinit();
  // `processes` still holds the process objects, so their state can be read after Deinit.
  EXPECT_EQ(processes[0]->State(), kStateStopped);
  // Process 2 was never started. Stopping it gives an error, which is logged and doesn't keep
  // Deinit from finishing.
  EXPECT_TRUE(logs_.Contains(
      fmt::format("error Deinit stop process ID=2 err: process ID=2 {}", kNotRunning)));
  integration->Deinit();  // a second one does nothing
  EXPECT_EQ(logs_.Count("Deinit stop process"), 1u);
}

// The new ID is one above the highest in use: 1 and 3 give 4, and the gap at 2 is not filled. The
// first default record serves as template; its own ID 7 is not used, and the second record is
// ignored.
TEST_F(IntegrationTest, AddProcessTakesTheNextIdAndSavesWhatRunningProcessesChanged) {
  writeList(listFile(), std::vector{record(1, true), record(3, false)});
  ProcessConfig templ = record(7, true);
  templ.Name = "Template";
  writeList(defaultsFile(), std::vector{templ, record(8, true)});
  auto integration = boot();
  ASSERT_NE(integration, nullptr);

  AddedProcess added = integration->AddProcess();
  ASSERT_TRUE(added.status.has_value()) << added.status.error().Text();
  EXPECT_EQ(added.ID, 4);
  EXPECT_TRUE(logs_.Contains("info <tsdb> Adding new process ID=4"));
  auto process = integration->GetProcessByID(4);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->State(), kStateLoaded);
  EXPECT_EQ(process->Config().Name, "Template");
  // The template says autostart, but an added process is only loaded and waits to be started.
  EXPECT_FALSE(process->Config().Autostart);
  EXPECT_EQ(idsOf(integration->Processes()), (std::vector<IDt>{1, 3, 4}));

  ConfigList saved = readList(listFile());
  ASSERT_EQ(idsOf(saved), (std::vector<IDt>{1, 3, 4}));
  EXPECT_FALSE((*saved)[2].Autostart);
  EXPECT_TRUE(isClientID((*saved)[2].MqttClientID));
  // Process 1 raised its save interval when it started; the list shares its record.
  EXPECT_EQ((*saved)[0].SaveInterval, 1000);
  EXPECT_EQ((*saved)[0].SiteId, "site-7");
  // Process 3 never started, so its record keeps the interval it was written with.
  EXPECT_EQ((*saved)[1].SaveInterval, 200);
  // Memory and file must agree after a save.
  EXPECT_EQ(integration->ProcessConfigs(), saved);
}

// Removes a running process, a stopped one and an unknown ID in turn from the same integration.
TEST_F(IntegrationTest, RemoveProcessStopsRemovesAndSaves) {
  writeList(listFile(), std::vector{record(1, true), record(2, true), record(3, false)});
  auto integration = boot();
  ASSERT_NE(integration, nullptr);
  // Holding the pointer keeps the process object alive, so its state can be checked after the
  // removal.
  auto running = integration->GetProcessByID(1);
  auto stopped = integration->GetProcessByID(2);
  // Stopped by hand, so that its removal meets the "isn't running" error.
  ASSERT_TRUE(stopped->Stop().has_value());

  // The cases build on each other: `left` is what remains after all removals so far. Removing 2
  // reports an error and still drops both process and record, so an error doesn't mean that
  // nothing changed. An unknown ID counts as success and leaves the list alone.
  const struct {
    IDt id;
    const char* error;  // nullptr: success
    std::vector<IDt> left;
  } kCases[] = {
      {1, nullptr, {2, 3}},
      {2, "process ID=2 isn't running, nothing to stop", {3}},
      {9, nullptr, {3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto removed = integration->RemoveProcess(c.id);
    if (c.error) {
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(removed.error().Text(), c.error);
    } else {
      EXPECT_TRUE(removed.has_value()) << removed.error().Text();
    }
    EXPECT_EQ(idsOf(integration->Processes()), c.left);
    EXPECT_EQ(idsOf(readList(listFile())), c.left);
  }
  // The removal stopped the process, not just forgot it.
  EXPECT_EQ(running->State(), kStateStopped);
}

// A new process may get the ID of a removed one: the removed process's spool goes with it, so the
// new one never replays batches meant for another store. Other processes keep theirs.
TEST_F(IntegrationTest, RemoveProcessDeletesItsSpool) {
  writeList(listFile(), std::vector{record(1, false), record(2, false)});
  // No process is created, so nothing opens the spool files and plain text will do as their
  // content.
  auto integration = loadedOnly();
  const std::filesystem::path spools = work_.Path() / "data" / "spool";
  std::filesystem::create_directories(spools);
  // "1.db-wal" is the write-ahead log that SQLite keeps beside a database; it has to go along with
  // it.
  for (const char* name : {"1.db", "1.db-wal", "2.db"}) std::ofstream(spools / name) << "batches";

  ASSERT_TRUE(integration->RemoveProcess(1).has_value());
  EXPECT_FALSE(std::filesystem::exists(spools / "1.db"));
  EXPECT_FALSE(std::filesystem::exists(spools / "1.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(spools / "2.db"));
  EXPECT_TRUE(logs_.Contains("Removed spool " + (spools / "1.db").string() +
                             " of removed procID=1: its batches are not replayed"));

  // Process 2 has no "-wal" file, and its absence must not be logged as a failed removal.
  ASSERT_TRUE(integration->RemoveProcess(2).has_value());
  EXPECT_FALSE(std::filesystem::exists(spools / "2.db"));
  EXPECT_FALSE(logs_.Contains("Can't remove spool"));
}

// The list can hold a record for which no process exists. Removing it must still succeed and save
// the shorter list.
TEST_F(IntegrationTest, RemoveProcessOfARecordWithoutProcess) {
  writeList(listFile(), std::vector{record(1, false), record(3, false)});
  auto integration = loadedOnly();
  auto removed = integration->RemoveProcess(3);
  EXPECT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(idsOf(readList(listFile())), (std::vector<IDt>{1}));
  EXPECT_TRUE(integration->Processes().empty());
}

// Without a restart, the running process takes on the new record at once and keeps running; the
// file follows.
TEST_F(IntegrationTest, UpdateProcConfigReplacesTheRecordInMemoryAndInTheFile) {
  writeList(listFile(), std::vector{record(1, true), record(2, false)});
  auto integration = boot();
  ASSERT_NE(integration, nullptr);
  auto process = integration->GetProcessByID(1);
  // Compared at the end of the test, to show that the first update really reached the file.
  const std::string before = ReadFile(listFile());

  ProcessConfig changed = process->Config();
  changed.Name = "renamed";
  changed.Profile = "raw";
  changed.Filters = std::vector<Filter>{{.ID = 1, .Service = "meter_elec", .IsAtomic = true}};
  auto updated = integration->UpdateProcConfig(1, changed, false);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(process->State(), kStateRunning) << "not restarted";
  EXPECT_EQ(process->Config(), changed);
  EXPECT_EQ(readList(listFile())->front(), changed);
  EXPECT_TRUE(logs_.Contains("info Config processID=1 restart=false"));

  // Failures change nothing.
  const std::string after = ReadFile(listFile());
  auto missing = integration->UpdateProcConfig(9, changed, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "process ID=9 not found");
  // A restart has to stop the process first. Process 2 is only loaded, so the stop fails, and the
  // new record must not be saved.
  auto notRunning = integration->UpdateProcConfig(2, record(2, true), true);
  ASSERT_FALSE(notRunning.has_value());
  EXPECT_EQ(notRunning.error().Text(), fmt::format("process ID=2 {}", kNotRunning));
  // Compares the raw text, so even a rewrite with other content in the same records would show.
  EXPECT_EQ(ReadFile(listFile()), after);
  EXPECT_NE(after, before);
}

// A reset stops the old processes, replaces the list with the defaults and boots from it again,
// with a new metadata store.
TEST_F(IntegrationTest, ResetToDefaultsReplacesProcessesAndTheMetadataConnection) {
  writeList(listFile(), std::vector{record(5, true), record(6, false)});
  writeList(defaultsFile(), std::vector{record(1, true)});
  auto integration = boot();
  ASSERT_NE(integration, nullptr);
  auto oldProcess = integration->GetProcessByID(5);
  auto oldStore = integration->MetadataStore();
  std::smatch found;
  const auto lines = logs_.Lines();
  std::string connected;
  // The last match wins. The prefix is 28 characters long, so "info Connected to broker ID=abc"
  // leaves "abc", the client whose disconnect is looked for below.
  for (const auto& line : lines) {
    if (line.starts_with("info Connected to broker ID=")) connected = line.substr(28);
  }
  ASSERT_FALSE(connected.empty());

  auto reset = integration->ResetConfigsToDefault();
  ASSERT_TRUE(reset.has_value()) << reset.error().Text();
  EXPECT_TRUE(logs_.Contains("info Reseting configs to default"));
  // As in Deinit, a process that can't be stopped is logged and doesn't end the reset.
  EXPECT_TRUE(logs_.Contains(
      fmt::format("error Reset configs stop process ID=6 err: process ID=6 {}", kNotRunning)));
  EXPECT_EQ(oldProcess->State(), kStateStopped);
  auto processes = integration->Processes();
  ASSERT_EQ(idsOf(processes), (std::vector<IDt>{1}));
  EXPECT_EQ(processes[0]->State(), kStateRunning);

  ConfigList saved = readList(listFile());
  ASSERT_EQ(idsOf(saved), (std::vector<IDt>{1}));
  EXPECT_TRUE(isClientID((*saved)[0].MqttClientID));

  // A new store on a new connection; the previous connection was closed first.
  EXPECT_NE(integration->MetadataStore(), oldStore);
  EXPECT_EQ(processes[0]->MetadataStore(), integration->MetadataStore());
  // One connection from the boot and one from the reset.
  EXPECT_EQ(logs_.Count("info Connected to broker ID=zent_mstore_"), 2u);
  // Only the broker can tell that the client has gone, and it may write its log a little later,
  // hence the polling.
  EXPECT_TRUE(Eventually([&] {
    return RegistryEnvironment::Broker().Log().find("Client " + connected + " disconnected") !=
           std::string::npos;
  })) << connected;
}

// The first site load runs in the background: the boot finishes, the process runs and lookups fail
// at once while the store tries again, round after round.
TEST_F(IntegrationTest, BootGoesOnWhileNoHubCoreServiceAnswersAndTheStoreKeepsTrying) {
  MosquittoBroker bare;  // no site registry on it
  bare.Start();
  ProcessConfig first = record(1, true);
  // The metadata store follows the broker address of the record, so its requests reach a broker
  // where nobody answers.
  first.MqttBrokerAddr = bare.Uri();
  writeList(listFile(), std::vector{first});
  IntegrationOptions o = options();
  // A round of five attempts: 5 x 200 ms of requests and 15 x 100 ms of pauses, 2.5 s.
  o.registryOptions = {.requestTimeout = 200ms, .reloadPauseUnit = 100ms};

  const auto started = std::chrono::steady_clock::now();
  auto integration = Integration::Boot(configs_, std::move(o));
  const auto booted = std::chrono::steady_clock::now() - started;
  ASSERT_NE(integration, nullptr);
  // A boot that waited for the first round would take about 2.5 s and miss this bound.
  EXPECT_LT(booted, 1s) << "the boot does not wait for the site";
  EXPECT_EQ(integration->Processes().front()->State(), kStateRunning);
  auto lookup = integration->MetadataStore()->GetMetadataByAddress(
      "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().Text(), "empty_cache");

  // The first round fails as a start-up load does, then the next one begins.
  ASSERT_TRUE(Eventually(
      [&] {
        return logs_.Contains(
            "error <boot> The process failed to connect to Meta Store err=timeout");
      },
      10s));
  // At least five, one per attempt of the first round; the next round may already have added more.
  EXPECT_GE(logs_.Count("error [brixlib] Site sync err: timeout"), 5u);
  EXPECT_FALSE(logs_.Contains("Init process err"));
  // Taken after the first round has failed, so any further time-out shows that the store hasn't
  // given up.
  const std::size_t failures = logs_.Count("error [brixlib] Site sync err: timeout");
  EXPECT_TRUE(Eventually(
      [&] { return logs_.Count("error [brixlib] Site sync err: timeout") > failures; }, 5s));

  // Stopping ends the rounds promptly.
  const auto stopping = std::chrono::steady_clock::now();
  // Deinit and the destructor are timed together, as either could be held up by a request or pause
  // in progress.
  integration->Deinit();
  integration.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

// Boot must return null and log the reason whenever no usable process list can be had.
TEST_F(IntegrationTest, MissingOrEmptyListsGiveClearErrors) {
  // `file` and `defaults` are written as they stand, so a case can hold invalid JSON. A case
  // without a file must set `fileAfter`, since the final comparison falls back on `file`.
  const struct {
    const char* name;
    const char* file;      // nullptr: no process configuration file
    const char* defaults;  // nullptr: no defaults file
    std::vector<const char*> logged;
    const char* fileAfter;  // nullptr: as it was
  } kCases[] = {
      {"empty list", "[]", "[]", {"error Init process err: process not configured"}, nullptr},
      {"null list", "null", "[]", {"error Init process err: process not configured"}, nullptr},
      // The missing defaults leave the list absent, and the file says so.
      {"no file, no defaults",
       nullptr,
       nullptr,
       {"error Load default config err: open ", "error Init process err: process not configured"},
       "null"},
      {"broken file",
       R"([{"ID":"one"}])",
       "[]",
       {"error Load integration config unmarshall err :json: cannot unmarshal",
        "error Load config error: json: cannot unmarshal"},
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log and both files are reset for each case, so that no earlier case can satisfy or spoil
    // a check. Removing a file that isn't there is not an error.
    logs_.Clear();
    fs::remove(listFile());
    fs::remove(defaultsFile());
    if (c.file) WriteFile(listFile(), c.file);
    if (c.defaults) WriteFile(defaultsFile(), c.defaults);
    EXPECT_EQ(Integration::Boot(configs_, options()), nullptr);
    for (const char* line : c.logged) EXPECT_TRUE(logs_.Contains(line)) << line;
    // Even a file that can't be decoded is left as it was, so a user's broken list isn't
    // overwritten.
    EXPECT_EQ(ReadFile(listFile()), c.fileAfter ? c.fileAfter : c.file);
  }
}

// An empty defaults list and an absent defaults file give different errors. Both return ID 0,
// which tells callers that no process was added.
TEST_F(IntegrationTest, AddProcessNeedsAFirstDefaultRecord) {
  writeList(listFile(), std::vector{record(1, false)});
  auto integration = loadedOnly();

  WriteFile(defaultsFile(), "[]");
  AddedProcess empty = integration->AddProcess();
  EXPECT_EQ(empty.ID, 0);
  ASSERT_FALSE(empty.status.has_value());
  EXPECT_EQ(empty.status.error().Text(), "no default process config");

  fs::remove(defaultsFile());
  AddedProcess missing = integration->AddProcess();
  EXPECT_EQ(missing.ID, 0);
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().Text(),
            fmt::format("loading default config err: open {}: no such file or directory",
                        defaultsFile().string()));
  // Neither failure may leave a half-added record in the file.
  EXPECT_EQ(idsOf(readList(listFile())), (std::vector<IDt>{1}));
}

// The first check finds the disk too full, stops the processes and ends the monitor itself.
TEST_F(IntegrationTest, DiskMonitorAboveTheLimitStopsEveryProcessOnce) {
  writeList(listFile(), std::vector{record(1, true), record(2, true), record(3, false)});
  configs_.DisableDiskMonitor = false;
  // Atomic because the probe isn't called from the test's own thread; declared before the
  // integration, so it outlives the callback that refers to it.
  std::atomic<int> probes{0};
  IntegrationOptions o = options();
  o.diskMonitorPeriod = 5ms;
  o.diskUsage = [&](const std::string& path) -> brix::Result<DiskUsage> {
    EXPECT_EQ(path, "/");
    ++probes;
    // 90 used and 10 available make 90 / (90 + 10) = 90 %, above the limit of 85.
    return DiskUsage{.used = 90, .available = 10};
  };
  auto integration = Integration::Boot(configs_, std::move(o));
  ASSERT_NE(integration, nullptr);

  // This line is logged last, so the states and counts below are settled once it appears.
  ASSERT_TRUE(Eventually([&] { return logs_.Contains("DISK MONITOR HAS STOPPED"); }));
  std::this_thread::sleep_for(50ms);  // ten more periods: no further check
  EXPECT_EQ(probes, 1);
  auto processes = integration->Processes();
  EXPECT_EQ(processes[0]->State(), kStateStopped);
  EXPECT_EQ(processes[1]->State(), kStateStopped);
  EXPECT_EQ(processes[2]->State(), kStateLoaded);
  EXPECT_EQ(logs_.Count(
                "error !!!!! DISK LOW SPACE !!!! Stopping all processes . Disk usage = 90.000000"),
            1u);
  // Just one: process 3 was never started, so only its stop fails.
  EXPECT_EQ(logs_.Count("error Error stopping process ID="), 1u);
  EXPECT_TRUE(logs_.Contains(
      fmt::format("error Error stopping process ID=3: process ID=3 {}", kNotRunning)));
  EXPECT_FALSE(logs_.Contains("Error stopping metadata store"));
}

// With "spool_max_mb" each process spools into data/spool/<ID>.db: shutdown keeps its open
// batches there, a stop by the disk monitor does not.
TEST_F(IntegrationTest, SpoolPerProcessKeepsWhatShutdownLeavesButNotWhatTheDiskMonitorStops) {
  // `held` is the number of batches left in the spool after Deinit: the one open batch after a
  // plain shutdown, none after a stop by the disk monitor.
  const struct {
    const char* name;
    bool diskFull;
    std::size_t held;
  } kCases[] = {{"shutdown", false, 1}, {"disk monitor", true, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeList(listFile(), std::vector{record(1, true), record(2, false)});
    // Fractions are allowed: 0.5 x 1024 x 1024 is the 524288 bytes, or 512 x 1024, expected at the
    // opener.
    configs_.SpoolMaxMb = 0.5;
    configs_.DisableDiskMonitor = !c.diskFull;
    // The spool and the list of opened paths are captured by reference, so they are declared
    // before the integration that calls back into them.
    skelmor::testing::MemorySpool spool;
    std::vector<std::pair<std::string, std::uint64_t>> opened;
    IntegrationOptions o = options();
    // Notes the path and size limit, then hands over to the in-memory spool, so no database file
    // is written.
    o.process.spool.open = [&](const std::string& path, std::uint64_t maxBytes,
                               spool::DamageTally& damaged) {
      opened.emplace_back(path, maxBytes);
      return spool.Opener()(path, maxBytes, damaged);
    };
    o.diskMonitorPeriod = 5ms;
    // Set in both cases, but it matters only where the monitor is enabled.
    o.diskUsage = [](const std::string&) -> brix::Result<DiskUsage> {
      return DiskUsage{.used = 90, .available = 10};
    };
    auto integration = Integration::Boot(configs_, std::move(o));
    ASSERT_NE(integration, nullptr);
    auto process = integration->GetProcessByID(1);
    // A single point, which stays in an open batch until the process saves or stops.
    process->WriteDirect("gen_default", storage::NewPoint("m", {}, {{"value", 1.0}},
                                                          brix::TimePoint{std::chrono::hours(1)})
                                            .value());
    if (c.diskFull) {
      // Waits for the monitor to do the stopping; otherwise Deinit could get there first and spool
      // the batch as a shutdown does.
      ASSERT_TRUE(Eventually([&] { return process->State() == kStateStopped; }));
    }
    integration->Deinit();
    // Only 1.db was opened: process 2 was created but not started, and a spool is opened only for
    // a process that starts.
    EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {(work_.Path() / "data" / "spool" / "1.db").string(), 512u * 1024}}));
    EXPECT_EQ(spool.Held().size(), c.held);
  }
}

}  // namespace
}  // namespace skelmor::pipeline
