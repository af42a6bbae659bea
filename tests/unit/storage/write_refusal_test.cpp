#include "storage/write_refusal.hpp"

#include <gtest/gtest.h>

namespace skelmor::storage {
namespace {

using enum brix::ErrorKind;

// The texts are those a real influxd 1.6 and a 2.x server answer, and transport failures.
TEST(WriteRefusalKindTest, TheRefusalTheServersTextNames) {
  const struct {
    std::string text;
    brix::ErrorKind kind;
  } kCases[] = {
      {"field type conflict", FieldTypeConflict},
      {R"(partial write: field type conflict: input field "value" on measurement "m" is type string, already exists as type float dropped=1)",
       FieldTypeConflict},
      {"unable to parse 'm v=bad= 5': invalid boolean", Unparsable},
      {"partial write: unable to parse 'm v=bad= 5': invalid boolean dropped=0", Unparsable},
      {"retention policy not found: gen_nope", MissingTarget},
      // Both texts: the first in the order the writer logs them decides.
      {"unable to parse 'x': field type conflict", Unparsable},
      {"field type conflict; retention policy not found: x", FieldTypeConflict},
      // Anything else is no refusal of the content.
      {R"(database not found: "db1")", Other},
      {R"(bucket "gen_nope" not found)", Other},
      {"Post \"http://127.0.0.1:9/write\": connection refused", Other},
      {"received status code 503 from server", Other},
      {"Field Type Conflict", Other},  // the servers' texts are lower case
      {"", Other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(brix::ErrorKindName(WriteRefusalKind(c.text)), brix::ErrorKindName(c.kind));
  }
}

TEST(AnswerErrorTest, KeepsTheTextAndTakesTheRefusalBeforeTheStatus) {
  const struct {
    long status;
    std::string text;
    brix::ErrorKind kind;
  } kCases[] = {
      {400, "unable to parse 'm v=': missing field value", Unparsable},
      {401, "authorization failed", Unauthorized},
      {403, "forbidden", Unauthorized},
      // A 1.x server without credentials: its text names a parse error, and the writer has
      // always dropped such a batch at once.
      {401, "unable to parse authentication credentials", Unparsable},
      {404, R"(database not found: "db1")", Other},
      {500, "retention policy not found: nope", MissingTarget},
      {503, "service unavailable", Other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const brix::Error error = AnswerError(c.status, c.text);
    EXPECT_EQ(error.Text(), c.text);
    EXPECT_EQ(brix::ErrorKindName(error.Kind()), brix::ErrorKindName(c.kind));
  }
}

}  // namespace
}  // namespace skelmor::storage
