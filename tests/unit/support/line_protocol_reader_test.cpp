// The fake server's line-protocol reader: it must read back exactly what the service's writer
// wrote, and refuse what a real server refuses.
#include "support/line_protocol_reader.hpp"

#include <gtest/gtest.h>

#include "storage/line_protocol.hpp"

namespace skelmor::testing {
namespace {

TEST(LineProtocolReaderTest, ReadsBackWhatTheWriterWrote) {
  // Each text after the first holds something that could upset the format: separators, quotes,
  // backslashes, outer spaces or multi-byte characters. "x f=1 0" even looks like a measurement
  // followed by a field and a timestamp.
  const std::string kTexts[] = {"plain",   "q\"uo'te", "com,ma", "sp ace",       "eq=uals",
                                "c:\\dir", "x f=1 0",  ",t=x",   "a=\"b\",c=1i", " leading",
                                "trail ",  "\\.",      "ünï ☃"};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    // One text serves as measurement, tag key, tag value, field key and part of a string field,
    // because escaping differs between these positions. The string field also gets a line break
    // inside its quotes and a backslash as its last character, right before the closing quote,
    // which it would hide if written unescaped.
    auto point = storage::NewPoint(
        text, {{"tag" + text, text}},
        {{"f" + text, text + "\nline two\\"}, {"i", std::int64_t{-7}}, {"d", 2.5e-9}, {"b", false}},
        brix::TimePoint(std::chrono::nanoseconds(1234567890123456789)));
    ASSERT_TRUE(point.has_value()) << point.error().Text();
    // The writer appends to this text, so the reader meets a comment and an empty line first.
    // Finding exactly one point below shows that it skips both.
    std::string body = "# a comment line\n\n";
    storage::AppendLineProtocol(body, *point, 1);
    // With a factor of 1 on both sides the nanosecond timestamp passes through unscaled. The 0 is
    // the time given to lines without a timestamp, so a lost one would show up as 0 below.
    auto read = ReadLineProtocol(body, 1, 0);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    ASSERT_EQ(read->size(), 1u);
    const LinePoint& p = read->front();
    EXPECT_EQ(p.measurement, text);
    EXPECT_EQ(p.tags, (std::map<std::string, std::string>{{"tag" + text, text}}));
    EXPECT_EQ(p.fields, (std::map<std::string, LineFieldValue>{{"f" + text, text + "\nline two\\"},
                                                               {"i", std::int64_t{-7}},
                                                               {"d", 2.5e-9},
                                                               {"b", false}}));
    EXPECT_EQ(p.timeNs, 1234567890123456789);
  }
}

TEST(LineProtocolReaderTest, ValueKindsPrecisionAndMissingTime) {
  // The second argument is the number of nanoseconds in one timestamp unit, the third the time for
  // a line that has none. The first line gives 17 * 1000 = 17000; the second gets 99 as it stands,
  // without scaling.
  auto read =
      ReadLineProtocol("m a=1,b=1i,c=2u,d=t,e=FALSE,f=\"x\",g=-1.5e3 17\nm v=1\n", 1000, 99);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_EQ(read->size(), 2u);
  // The spelling decides the type: a bare number is a double, the suffix i makes it signed and u
  // unsigned, and quotes make a string. Both t and FALSE are accepted as booleans.
  EXPECT_EQ((*read)[0].fields, (std::map<std::string, LineFieldValue>{{"a", 1.0},
                                                                      {"b", std::int64_t{1}},
                                                                      {"c", std::uint64_t{2}},
                                                                      {"d", true},
                                                                      {"e", false},
                                                                      {"f", std::string("x")},
                                                                      {"g", -1500.0}}));
  EXPECT_EQ((*read)[0].timeNs, 17000);
  EXPECT_EQ((*read)[1].timeNs, 99) << "the server's clock";
}

TEST(LineProtocolReaderTest, RefusesWhatAServerRefuses) {
  // An error quotes the offending line and then gives the reason. In the last row a good line
  // comes first, yet the whole body is refused and only `bad` is quoted. The suffix in "1.5i" asks
  // for an integer, so the fraction makes the number invalid.
  const struct {
    std::string body, error;
  } kCases[] = {
      {"m", "unable to parse 'm': missing fields"},
      {"m,t=1", "unable to parse 'm,t=1': missing fields"},
      {"m v=", "unable to parse 'm v=': missing field value"},
      {"m v=abc", "unable to parse 'm v=abc': invalid number"},
      {"m v=nan", "unable to parse 'm v=nan': invalid number"},
      {"m v=1.5i", "unable to parse 'm v=1.5i': invalid number"},
      {"m v=\"open", "unable to parse 'm v=\"open': unbalanced quotes"},
      {"m v=1 12x", "unable to parse 'm v=1 12x': bad timestamp"},
      {"m,t= v=1", "unable to parse 'm,t= v=1': missing tag value"},
      {",t=1 v=1", "unable to parse ',t=1 v=1': missing measurement"},
      {"ok v=1\nbad\n", "unable to parse 'bad': missing fields"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto read = ReadLineProtocol(c.body, 1, 0);
    // Stops the test if a body was accepted, since there would be no error to read.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace skelmor::testing
