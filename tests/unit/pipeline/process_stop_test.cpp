// Stop in each state a process can be in without a broker: where tasks of an Init or a Start are
// left (a running writer, a writer retrying against a lost storage) it stops them as it stops a
// running process; where nothing runs it refuses and changes nothing.
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "unit/pipeline/process_fixture.hpp"

namespace skelmor::pipeline {
namespace {

using testing::Eventually;
using testing::LogCapture;

DataPoint setpoint() {
  auto p = storage::NewPoint(kSetpoint, {{"dev_id", "17"}}, {{"value", 21.5}}, kNow);
  EXPECT_TRUE(p.has_value());
  return DataPoint{.MeasurementName = kSetpoint, .Point = *p};
}

// Hands one point to the writer and waits until the writer is done with it.
void writeOne(Process& process) {
  process.Write(setpoint());
  process.FlushForTest();
  ASSERT_TRUE(process.WaitWriterIdleForTest(5s));
}

// Ways to bring a process into the state under test.
using Reach = void (*)(Process&, testing::MemoryStorage&);
void stayLoaded(Process&, testing::MemoryStorage&) {}
void initialise(Process& p, testing::MemoryStorage&) { ASSERT_TRUE(p.Init().has_value()); }
void failInit(Process& p, testing::MemoryStorage&) { ASSERT_FALSE(p.Init().has_value()); }
void loseTheStorage(Process& p, testing::MemoryStorage& s) {
  ASSERT_TRUE(p.Init().has_value());
  s.FailWrites(5, "connection refused");
  writeOne(p);
}
// Lost, and the writer in the middle of the next batch's attempts.
void loseTheStorageAndRetry(Process& p, testing::MemoryStorage& s) {
  ASSERT_TRUE(p.Init().has_value());
  s.FailWrites(1000, "connection refused");
  writeOne(p);
  p.Write(setpoint());
  p.FlushForTest();
  ASSERT_TRUE(Eventually([&] { return s.WriteCalls() > 6; }));
}
void loseTheStorageAndStop(Process& p, testing::MemoryStorage& s) {
  loseTheStorage(p, s);
  ASSERT_TRUE(p.Stop().has_value());
}

class ProcessStopTest : public ProcessFixture {};

TEST_F(ProcessStopTest, StopEndsWhatAnInitOrAWriteLeftRunning) {
  const std::string kRefused = "process ID=7 isn't running, nothing to stop";
  const struct {
    const char* name;
    bool storageFails;           // Init cannot make its storage
    std::string brokerPassword;  // without a user name: Init cannot make its transport
    Reach reach;                 // brings the process into `state`
    std::string_view state;
    bool stops;
  } kCases[] = {
      {"loaded", false, "", stayLoaded, kStateLoaded, false},
      {"initialised, never started", false, "", initialise, kStateInitialized, false},
      {"init failed before anything was made", true, "", failInit, kStateInitFailed, false},
      {"init failed with its writer made", false, "secret", failInit, kStateInitFailed, true},
      {"lost connection", false, "", loseTheStorage, kStateLostConnection, true},
      {"lost connection, retrying the next batch", false, "", loseTheStorageAndRetry,
       kStateLostConnection, true},
      {"stopped after losing the storage", false, "", loseTheStorageAndStop, kStateStopped, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<testing::MemoryStorage>();
    ProcessConfig config = PassAllConfig();
    config.MqttBrokerPassword = c.brokerPassword;
    auto process = makeProcess(config, [&](ProcessOptions& o) {
      if (!c.storageFails) return;
      o.storageFactory =
          [](const ProcessConfig&) -> brix::Result<std::shared_ptr<storage::DataStorage>> {
        return brix::Fail("unknown storage type mongo");
      };
    });
    ASSERT_NO_FATAL_FAILURE(c.reach(*process, *storage_));
    ASSERT_EQ(process->State(), c.state);
    const std::size_t closesBefore = storage_->CloseCalls();

    LogCapture logs(brix::log::Level::Info);
    auto stopped = process->Stop();
    if (!c.stops) {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error().Text(), kRefused);
      EXPECT_EQ(process->State(), c.state);
      EXPECT_TRUE(logs.Lines().empty());
      continue;
    }
    ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
    EXPECT_EQ(process->State(), kStateStopped);
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"info <tsdb> Stopping process ID=7",
                                                      "info <tsdb> Process ID=7 stopped"}));
    EXPECT_EQ(storage_->CloseCalls(), closesBefore + 1);

    // Nothing is retried or written any more.
    const std::size_t calls = storage_->WriteCalls();
    process->Write(setpoint());
    process->FlushForTest();
    std::this_thread::sleep_for(50ms);  // ten retry pauses of the fixture's writer
    EXPECT_EQ(storage_->WriteCalls(), calls);
    EXPECT_EQ(process->State(), kStateStopped);
    EXPECT_FALSE(process->Stop().has_value()) << "a second stop finds nothing to stop";
  }
}

}  // namespace
}  // namespace skelmor::pipeline
