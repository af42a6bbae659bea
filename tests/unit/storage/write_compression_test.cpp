/*
 * Pins down when writes to a store start out gzip-compressed and which server answers count as a
 * refusal of that encoding. The first test builds a connection for each address and reads its
 * starting state under the three modes. The second hands pairs of status and text straight to
 * RefusesContentEncoding, with no connection involved.
 */
#include "storage/write_compression.hpp"

#include <gtest/gtest.h>

#include "storage/http_connection.hpp"

namespace skelmor::storage {
namespace {

// Whether a connection to `address` starts out compressing its writes under `mode`.
bool compresses(const std::string& address, WriteCompression mode) {
  auto connection =
      HttpConnection::New(HttpConnectionConfig{.address = address, .compression = mode});
  EXPECT_TRUE(connection.has_value()) << address;
  // EXPECT_TRUE only records a failure and runs on, and ASSERT_TRUE cannot be used in a function
  // that returns a value. The check of `connection` therefore keeps a refused address from being
  // dereferenced.
  return connection && (*connection)->CompressesWrites();
}

TEST(WriteCompressionTest, RemoteStoresGetGzipAndLoopbackStoresPlainByDefault) {
  const struct {
    std::string address;
    bool remote;
  } kCases[] = {
      {"http://127.0.0.1:8086", false},
      {"http://localhost:8086", false},
      {"http://LocalHost:8086/", false},
      {"http://[::1]:8086", false},
      {"http://[::ffff:127.0.0.1]:8086", false},
      {"http://127.5.0.1", false},
      {"https://127.255.255.254:8428/insert/0/influx", false},
      {"http://user@localhost:8086", false},
      // Names are not resolved: only the literal loopback names and addresses are local.
      {"http://10.0.0.5:8086", true},
      {"https://central.example:8428", true},
      {"http://localhost.example", true},
      {"http://localhost.localdomain:8086", true},
      {"http://mylocalhost:8086", true},
      {"http://128.0.0.1:8086", true},
      {"http://[::2]:8086", true},
      {"http://[::ffff:10.0.0.1]:8086", true},
      {"http://vminsert:8480/insert/0/influx", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(compresses(c.address, WriteCompression::Automatic), c.remote);
    // Forced either way, the address does not matter.
    EXPECT_TRUE(compresses(c.address, WriteCompression::Gzip));
    EXPECT_FALSE(compresses(c.address, WriteCompression::Plain));
  }
}

TEST(WriteCompressionTest, RefusalsOfTheEncodingAndOtherAnswers) {
  // Status and text are judged together. A 415 is enough with an empty text, but a 400 also has to
  // name the content encoding, with a hyphen or a space and in either letter case, and call it
  // unsupported. Under 413 or 500 the same words refuse nothing.
  const struct {
    long status;
    std::string answer;
    bool refuses;
  } kCases[] = {
      {415, "", true},
      {415,
       R"({"code":"unsupported media type","message":"Content-Encoding gzip is not supported"})",
       true},
      {400, "Content-Encoding gzip is not supported", true},
      {400, R"({"error":"unsupported content encoding: gzip"})", true},
      {400, "Unsupported Content-Encoding", true},
      {400, "content encoding not supported", true},
      // A corrupt body, a refused line or any other 400 is the server's answer to the content.
      {400, R"({"error":"gzip: invalid header"})", false},
      {400, "unable to parse 'm v=1 x': bad timestamp", false},
      {400, "gzip not supported", false},
      {400, "not supported encoding", false},
      {400, "", false},
      {413, "Content-Encoding gzip is not supported", false},
      {500, "unsupported content encoding", false},
      {204, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.answer));
    EXPECT_EQ(RefusesContentEncoding(c.status, c.answer), c.refuses);
  }
}

}  // namespace
}  // namespace skelmor::storage
