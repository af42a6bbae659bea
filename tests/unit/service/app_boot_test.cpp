// The main sequence when the collection pipeline cannot boot: the pause, then exit status 2.
#include <gtest/gtest.h>

#include <chrono>

#include "service/app.hpp"
#include "support/child_process.hpp"
#include "support/death_test_style.hpp"

namespace skelmor::service {
namespace {

using namespace std::chrono_literals;
using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;

TEST(AppBootDeathTest, AFailedPipelineBootEndsTheServiceWithStatusTwo) {
  skelmor::testing::UseReexecutingDeathTests();
  TempDir work;
  WriteFile(work.Path() / "data" / "config.json", R"({"log_level":"info"})");
  // An absent process list: the boot fails before any connection is made.
  WriteFile(work.Path() / "data" / "proc" / "influxdb.json", "null");
  std::string dir = work.Path().string();
  std::vector<char*> argv = {const_cast<char*>("skelmor"), const_cast<char*>("-c"), dir.data(),
                             nullptr};
  EXPECT_EXIT(service::Run(3, argv.data(), RunOptions{.bootFailurePause = 10ms}),
              ::testing::ExitedWithCode(2),
              "Init process err: process not configured(.|\n)*Can't initialize "
              "integration(.|\n)*Can't initialize integration\n(.|\n)*Stop Skelmor");
}

}  // namespace
}  // namespace skelmor::service
