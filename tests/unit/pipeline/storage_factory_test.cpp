/*
 * Checks how the SKELMOR_WRITE_GZIP environment variable becomes a write compression choice, or an
 * InvalidInput error that quotes the rejected text. One table drives the test: for each row a
 * guard object sets or unsets the process variable, and the reader runs while the guard is alive.
 * The guard's destructor then puts the earlier state back before the next row starts.
 */
#include "pipeline/storage_factory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace skelmor::pipeline {
namespace {

using storage::WriteCompression;

// Sets SKELMOR_WRITE_GZIP for one case and restores what was there.
class WriteGzipVariable {
 public:
  explicit WriteGzipVariable(const char* value) {
    // Copied into a string before the change, since setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(kName)) previous_ = old;
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~WriteGzipVariable() {
    if (previous_) {
      ::setenv(kName, previous_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "SKELMOR_WRITE_GZIP";
  // Empty means the variable was unset, which is kept apart from a variable set to an empty
  // string.
  std::optional<std::string> previous_;
};

TEST(WriteCompressionFromEnvironmentTest, ReadsTheThreeWordsAndRefusesAnyOther) {
  const struct {
    const char* value;  // nullptr: unset
    std::optional<WriteCompression> expected;
  } cases[] = {
      {nullptr, WriteCompression::Automatic},
      {"auto", WriteCompression::Automatic},
      {"always", WriteCompression::Gzip},
      {"never", WriteCompression::Plain},
      {"", std::nullopt},
      {"ALWAYS", std::nullopt},
      {"yes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    WriteGzipVariable set(c.value);
    auto read = WriteCompressionFromEnvironment();
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Kind(), brix::ErrorKind::InvalidInput);
      // The unset row expects a value, so c.value is not null here.
      EXPECT_EQ(read.error().Text(), std::string("SKELMOR_WRITE_GZIP is \"") + c.value +
                                         "\": use always, never or auto");
    }
  }
}

}  // namespace
}  // namespace skelmor::pipeline
