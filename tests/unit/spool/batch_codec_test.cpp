// The batch codec: every batch comes back exactly (field types, tags, precision, empty texts,
// unicode), and bytes that are cut or changed are refused with a clear error, never a crash.
#include "spool/batch_codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace skelmor::spool {
namespace {

using storage::FieldMap;
using storage::Point;
using storage::PointBatch;
using storage::TagMap;

// The time is given as nanoseconds since the clock's epoch, so a negative count lies before it.
// NewPoint checks what it is given and may refuse, so names and tags passed here must be ones it
// accepts.
Point point(std::string name, TagMap tags, FieldMap fields, std::int64_t nanos) {
  auto made = storage::NewPoint(std::move(name), std::move(tags), std::move(fields),
                                brix::TimePoint(std::chrono::nanoseconds(nanos)));
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return *made;
}

// Compares part by part so that a failure names the field and, through the trace, the index of the
// point that differs.
void expectSame(const PointBatch& want, const PointBatch& got) {
  EXPECT_EQ(want.Database, got.Database);
  EXPECT_EQ(want.RetentionPolicy, got.RetentionPolicy);
  EXPECT_EQ(want.Precision, got.Precision);
  EXPECT_EQ(want.WriteConsistency, got.WriteConsistency);
  // The sizes have to agree before the loop indexes both lists. A fatal failure here leaves just
  // this helper, and the calling test goes on with its next case.
  ASSERT_EQ(want.Points.size(), got.Points.size());
  for (std::size_t i = 0; i < want.Points.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want.Points[i].Name(), got.Points[i].Name());
    EXPECT_EQ(want.Points[i].Tags(), got.Points[i].Tags());
    // The variant's index is the field's type: an int64 5 is not a double 5.
    EXPECT_EQ(want.Points[i].Fields(), got.Points[i].Fields());
    EXPECT_EQ(want.Points[i].Time(), got.Points[i].Time());
  }
}

// EncodeBatch writes into a string supplied by the caller; each call here hands it a fresh one, so
// byte 0 is the start of the record.
std::string encoded(const PointBatch& batch) {
  std::string bytes;
  EncodeBatch(batch, bytes);
  return bytes;
}

TEST(BatchCodecTest, EveryBatchReadsBackExactly) {
  // The cases sit at the edges of each type: the smallest and largest int64, the smallest denormal
  // and the most negative double, times at the int64 minimum and one nanosecond before the epoch,
  // and texts with quotes, newlines and multi-byte characters. The last case has points out of
  // time order and two with the same name and time, so sorting or merging them would show.
  const struct {
    const char* name;
    PointBatch batch;
  } kCases[] = {
      {"no points, defaults", PointBatch{}},
      {"empty texts where allowed",
       PointBatch{.Database = "",
                  .RetentionPolicy = "",
                  .Precision = "",
                  .WriteConsistency = "",
                  .Points = {point("m", {}, {{"text", std::string()}}, 0)}}},
      {"every field type",
       PointBatch{.Database = "skelmor",
                  .RetentionPolicy = "gen_raw",
                  .Precision = "ms",
                  .WriteConsistency = "all",
                  .Points = {point("electricity_meter_power", {{"dev_id", "12"}, {"dir", "import"}},
                                   {{"value", 1234.5},
                                    {"count", std::int64_t{-7}},
                                    {"unit", std::string("W")},
                                    {"on", true},
                                    {"off", false}},
                                   1709301909250000000)}}},
      {"number extremes",
       PointBatch{.Precision = "s",
                  .Points = {point("m", {},
                                   {{"max", std::numeric_limits<std::int64_t>::max()},
                                    {"min", std::numeric_limits<std::int64_t>::min()},
                                    {"tiny", std::numeric_limits<double>::denorm_min()},
                                    {"negzero", -0.0},
                                    {"big", -std::numeric_limits<double>::max()}},
                                   std::numeric_limits<std::int64_t>::min())}}},
      {"unicode and quoting characters",
       PointBatch{
           .Database = "dåtabase",
           .RetentionPolicy = "rp \"quoted\"",
           .Points = {point("température", {{"pièce", "séjour ☀"}, {"k,=", "v w"}},
                            {{"texte", std::string("ligne\navec \"guillemets\" et \\")}}, -1)}}},
      {"several points keep their order",
       PointBatch{.Database = "db",
                  .Points = {point("b", {}, {{"v", 2.0}}, 2), point("a", {}, {{"v", 1.0}}, 1),
                             point("b", {}, {{"v", 3.0}}, 2)}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto back = DecodeBatch(encoded(c.batch));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    expectSame(c.batch, *back);
  }
}

TEST(BatchCodecTest, SignOfZeroSurvives) {
  auto back = DecodeBatch(encoded(PointBatch{.Points = {point("m", {}, {{"z", -0.0}}, 0)}}));
  ASSERT_TRUE(back.has_value());
  // Since -0.0 == 0.0, the comparison in the round-trip test can't notice a lost sign; signbit
  // can.
  EXPECT_TRUE(std::signbit(std::get<double>(back->Points[0].Fields().at("z"))));
}

// The lengths of 200 matter: a length byte carries 7 bits, so 200 takes two bytes, and the cut and
// flip tests get to hit the middle of a number.
PointBatch sample() {
  return PointBatch{
      .Database = "skelmor",
      .RetentionPolicy = "gen_raw",
      .Points = {
          point("power", {{"dev_id", "12"}},
                {{"value", 1.5}, {"n", std::int64_t{3}}, {"unit", std::string("W")}, {"ok", true}},
                42),
          // Numbers of several bytes: a cut may fall inside one.
          point("energy", {{std::string(200, 'k'), "v"}},
                {{"value", 2.5},
                 {"total", std::int64_t{-123456789012}},
                 {"note", std::string(200, 'x')}},
                1709301909250000000)}};
}

TEST(BatchCodecTest, EveryCutIsRefused) {
  const std::string bytes = encoded(sample());
  // The loop runs from no bytes at all to one byte short of the whole record. A cut exactly
  // between the two points must fail as well, which works because the count of 2 is stored ahead
  // of them.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    auto back = DecodeBatch(std::string_view(bytes).substr(0, size));
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().Kind(), brix::ErrorKind::InvalidInput);
    EXPECT_TRUE(back.error().Text().starts_with("batch record: ")) << back.error().Text();
  }
}

TEST(BatchCodecTest, BadBytesGetAClearError) {
  const std::string good = encoded(sample());
  const auto changed = [&](std::size_t at, std::string_view with) {
    std::string bytes = good;
    // Overwrites as many bytes as it is given, so the record keeps its size and the later offsets
    // stay valid. The replacement literals contain no zero byte, which would end them early when
    // they become a string_view.
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  // Offsets in the sample: "SKB1", then 7 "skelmor", 7 "gen_raw", 2 "ns", 0 "", 2 points; the
  // first point's name "power" at 25 (its length) to 30.
  const struct {
    // Numbers are stored low 7 bits first, with the high bit meaning that more bytes follow. At
    // byte 24, ff 7f gives 127 + 127 * 128 = 16383 points. At byte 4, four ff and a 0f give 28 + 4
    // set bits, which is 4294967295. Nine ff already fill 63 bits, so a tenth byte of 7f doesn't
    // fit in 64, and the error names byte 14, just past those ten. The last case keeps the length
    // 5 and changes only the first letter of "power".
    const char* name;
    std::string bytes;
    const char* error;
  } kCases[] = {
      {"another format", changed(0, "XKB1"), "batch record: no \"SKB1\" at the start"},
      {"a byte after the end", good + "x", "batch record: 1 bytes after the last point at byte"},
      {"a count beyond the bytes", changed(24, "\xff\x7f"),
       "batch record: point count 16383 at byte 24 exceeds the"},
      {"a length beyond the bytes", changed(4, "\xff\xff\xff\xff\x0f"),
       "batch record: text length 4294967295 at byte 4 exceeds the"},
      {"a number longer than 64 bits", changed(4, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"),
       "batch record: a number longer than 64 bits at byte 14"},
      {"a point NewPoint refuses", changed(25, "\x05#ower"),
       "batch record: point 0: measurement name \"#ower\" cannot be written: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto back = DecodeBatch(c.bytes);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().Kind(), brix::ErrorKind::InvalidInput);
    // The expected texts are beginnings: several stop before the part that depends on the record's
    // size or on NewPoint's own wording.
    EXPECT_TRUE(back.error().Text().starts_with(c.error)) << back.error().Text();
  }
}

TEST(BatchCodecTest, FlippedBytesNeverCrash) {
  // Each byte in turn with every bit flipped: refused or read as some valid batch.
  const std::string good = encoded(sample());
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(~bytes[at]);
    auto back = DecodeBatch(bytes);
    // Success is allowed because a flip inside a text or a value can still give a well-formed
    // batch, just a different one. What is required is that decoding returns, and that a refusal
    // carries the codec's own prefix.
    if (!back) {
      EXPECT_TRUE(back.error().Text().starts_with("batch record: "));
    }
  }
}

TEST(BatchCodecTest, UnknownFieldTypeIsNamed) {
  std::string bytes = encoded(PointBatch{.Points = {point("m", {}, {{"v", true}}, 0)}});
  // "SKB1", two empty texts, "ns", an empty text, 1 point, "m", 0 tags, 1 field, "v", the type.
  ASSERT_EQ(bytes[17], 'b');
  // The check above pins the layout: were the type byte to move, the test would stop there instead
  // of changing some other byte. The letter x is 0x78, the value the error has to show along with
  // its position.
  bytes[17] = 'x';
  auto back = DecodeBatch(bytes);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().Text(), "batch record: unknown field type 0x78 at byte 17");
}

}  // namespace
}  // namespace skelmor::spool
