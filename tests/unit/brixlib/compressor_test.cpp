/*
 * Checks gzip at two layers: GzipWriter, whose result stays in a buffer that its next call reuses,
 * and MsgCompressor, whose results outlive later calls and which several threads may share. Packed
 * output goes through DecompressBinMsg and is compared with the input, while header and trailer
 * bytes are checked directly. Error texts are pinned for damaged or oversized data, for bad levels
 * and for messages that cannot be converted.
 */
#include "brixlib/compressor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "brixlib/log.hpp"

namespace brix {
namespace {

// Random bytes hardly compress, so they test output about as large as the input. The generator is
// fixed by the C++ standard, so a seed gives the same string on every run.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Numbered entries such as {"k1":"v7", repeat in shape and compress well. The cut to n may fall
// inside an entry, so the text is not valid JSON.
std::string jsonLike(std::size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += fmt::format(R"({{"k{}":"v{}",)", i, i * 7);
  out.resize(n);
  return out;
}

// Reads from the last byte down so that the first ends up lowest: 00 08 00 00 gives 2048. Without
// the unsigned cast, bytes from 0x80 up could be sign-extended over the higher bits. The input
// needs at least four bytes.
std::uint32_t littleEndian32(std::string_view bytes) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

TEST(CompressorTest, RoundTripsAndWritesOneGzipStreamWithASyncFlush) {
  MsgCompressor compressor;
  const std::string kCases[] = {"", "x", jsonLike(2048), randomBytes(300000, 1), std::string(1 << 20, 'a')};
  for (const auto& input : kCases) {
    SCOPED_TRACE(input.size());
    auto packed = compressor.CompressBinMsg(input);
    ASSERT_TRUE(packed.has_value()) << packed.error().Text();
    // A gzip header takes 10 bytes and the trailer 8; the empty stored block of the flush adds 5,
    // even for empty input.
    ASSERT_GE(packed->size(), 18u + 5u);
    EXPECT_EQ(packed->substr(0, 3), "\x1f\x8b\x08");  // gzip, deflate
    EXPECT_EQ(littleEndian32(packed->substr(packed->size() - 4)), input.size());  // ISIZE
    // The sync flush leaves an empty stored block (00 00 ff ff) before the final block.
    EXPECT_NE(packed->rfind(std::string("\x00\x00\xff\xff", 4)), std::string::npos);
    EXPECT_EQ(DecompressBinMsg(*packed), input);
  }
}

TEST(CompressorTest, ResultsAreIndependentOfLaterCalls) {
  MsgCompressor compressor;
  const std::string first = jsonLike(5000);
  auto a = compressor.CompressBinMsg(first);
  ASSERT_TRUE(a.has_value());
  // Copied before the second call, so a result that shared storage with the compressor would show
  // as a change in a.
  const std::string copy = *a;
  auto b = compressor.CompressBinMsg(randomBytes(70000, 2));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, copy);
  EXPECT_EQ(DecompressBinMsg(*a), first);
  // The same input gives the same bytes: nothing of the previous stream leaks into the next.
  EXPECT_EQ(compressor.CompressBinMsg(first), copy);
}

TEST(CompressorTest, ConcurrentCallersEachGetTheirOwnStream) {
  MsgCompressor compressor;
  std::vector<std::string> inputs, outputs(8);
  for (unsigned i = 0; i < outputs.size(); ++i) inputs.push_back(jsonLike(1000 + 997 * i));
  {
    // The inner scope joins the threads before the outputs are read. Each thread writes only its
    // own element, so the compressor is the only object they all change.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 50; ++round) outputs[i] = compressor.CompressBinMsg(inputs[i]).value();
      });
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(DecompressBinMsg(outputs[i]), inputs[i]);
}

// Input that stops early, the empty string included, gives "unexpected EOF". Bytes after a
// complete member are read as the header of the next one, which is why "xyz" gives "invalid
// header".
TEST(CompressorTest, DecompressionErrors) {
  MsgCompressor compressor;
  const std::string good = compressor.CompressBinMsg(jsonLike(4000)).value();
  std::string badCrc = good;
  // The trailer is four bytes of checksum, then four of length, so size - 6 falls in the checksum
  // and leaves data and length intact.
  badCrc[badCrc.size() - 6] ^= 0x01;
  std::string badData = good;
  badData[12] ^= 0x7f;
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } kCases[] = {
      {"not gzip", R"({"val_t":"null"})", "gzip: invalid header"},
      {"bad method", std::string("\x1f\x8b\x07\x00", 4) + std::string(20, '\0'), "gzip: invalid header"},
      {"empty", "", "unexpected EOF"},
      {"truncated", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"no trailer", good.substr(0, good.size() - 8), "unexpected EOF"},
      {"bad checksum", badCrc, "gzip: incorrect data check"},
      {"garbage after member", good + "xyz", "gzip: invalid header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = DecompressBinMsg(c.input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.want);
  }
  // Corrupt deflate data fails one way or another, never silently.
  EXPECT_NE(DecompressBinMsg(badData), jsonLike(4000));
}

TEST(CompressorTest, ConcatenatedMembersAreReadInFull) {
  MsgCompressor compressor;
  std::string both = compressor.CompressBinMsg("first,").value() + compressor.CompressBinMsg("second").value();
  EXPECT_EQ(DecompressBinMsg(both), "first,second");
}

TEST(CompressorTest, OutputBeyondTheLimitIsRefused) {
  MsgCompressor compressor;
  // One byte over the limit packs into less than 64 KiB, so the limit has to be applied to the
  // output; the input size says little about it.
  const std::string bomb = compressor.CompressBinMsg(std::string(kMaxDecompressedSize + 1, '\0')).value();
  EXPECT_LT(bomb.size(), 64u * 1024);
  EXPECT_EQ(DecompressBinMsg(bomb).error().Text(), "gzip: decompressed size exceeds 16777216 bytes");

  const std::string thousand = compressor.CompressBinMsg(std::string(1000, 'z')).value();
  // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999. A limit of 0 does not mean
  // unlimited.
  EXPECT_EQ(DecompressBinMsg(thousand, 1000)->size(), 1000u);
  EXPECT_EQ(DecompressBinMsg(thousand, 999).error().Text(), "gzip: decompressed size exceeds 999 bytes");
  EXPECT_EQ(MsgCompressor::DecompressBinMsg(thousand, 0).error().Text(),
            "gzip: decompressed size exceeds 0 bytes");
}

TEST(GzipWriterTest, EachLevelWritesOneRoundTrippingStreamThatNamesIt) {
  // The header's XFL byte says how hard the compressor tried: 2 at level 9, 4 at levels 0 and 1.
  const struct {
    int level;
    char xfl;
  } kCases[] = {{0, 4}, {1, 4}, {4, 0}, {6, 0}, {9, 2}};
  const std::string input = jsonLike(50000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    auto writer = GzipWriter::New(c.level);
    ASSERT_TRUE(writer.has_value()) << writer.error().Text();
    EXPECT_EQ(writer->Level(), c.level);
    auto packed = writer->Compress(input);
    ASSERT_TRUE(packed.has_value()) << packed.error().Text();
    const std::string out(*packed);
    EXPECT_EQ(out.substr(0, 3), "\x1f\x8b\x08");
    // XFL is at offset 8, after two magic bytes, the method, the flags and four bytes of time.
    EXPECT_EQ(out[8], c.xfl);
    EXPECT_EQ(DecompressBinMsg(out), input);
    // Level 0 stores the text; every other level shrinks it well.
    if (c.level == 0) {
      EXPECT_GT(out.size(), input.size());
    } else {
      EXPECT_LT(out.size(), input.size() / 3);
    }
  }
}

TEST(GzipWriterTest, EachResultReplacesTheLastInTheSameBuffer) {
  auto writer = GzipWriter::New(1);
  ASSERT_TRUE(writer.has_value());
  // The large result comes first so that the buffer has already grown when the small one is
  // written.
  const std::string large = randomBytes(70000, 3);
  auto first = writer->Compress(large);
  ASSERT_TRUE(first.has_value());
  // Checked before the next Compress, which overwrites the bytes that first refers to.
  EXPECT_EQ(DecompressBinMsg(*first), large);
  const char* const storage = first->data();
  auto second = writer->Compress("small");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(DecompressBinMsg(*second), "small");
  EXPECT_EQ(second->data(), storage) << "no new buffer for a smaller result";
  // A moved writer keeps working: zlib's state did not move with it.
  GzipWriter moved = std::move(*writer);
  auto third = moved.Compress("after the move");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(DecompressBinMsg(*third), "after the move");
}

// zlib itself accepts -1 as its default level, but New refuses it, so callers must name a level
// from 0 to 9.
TEST(GzipWriterTest, LevelsOutsideZlibsRangeAreRefused) {
  for (int level : {-1, 10, 100}) {
    SCOPED_TRACE(level);
    auto writer = GzipWriter::New(level);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().Text(), fmt::format("gzip: invalid compression level {}", level));
    EXPECT_EQ(writer.error().Kind(), ErrorKind::InvalidInput);
  }
}

TEST(GzipWriterTest, MessagesGetExactlyTheLevelNineStream) {
  MsgCompressor compressor;
  auto writer = GzipWriter::New(kMessageGzipLevel);
  ASSERT_TRUE(writer.has_value());
  for (const std::string& input : {std::string(), jsonLike(3000), randomBytes(5000, 4)}) {
    auto direct = writer->Compress(input);
    ASSERT_TRUE(direct.has_value());
    // Comparing the packed bytes also catches a change of level or flushing, which a round trip
    // would not show.
    EXPECT_EQ(compressor.CompressBinMsg(input), std::string(*direct));
  }
}

TEST(CompressorTest, BrixMessagesThroughGzip) {
  MsgCompressor compressor;
  auto msg = NewMessage("evt.meter.report", "meter_elec", "float", Value{1234.5}, Props{{"unit", "W"}},
                        std::nullopt, nullptr);
  auto packed = compressor.CompressBrixMsg(*msg);
  ASSERT_TRUE(packed.has_value());
  auto back = DecompressBrixMsg(*packed);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The result holds a pointer, so the second dereference makes this compare the messages and not
  // their addresses.
  EXPECT_EQ(**back, *msg);

  EXPECT_EQ(DecompressBrixMsg("plain text").error().Text(), "gzip: invalid header");

  // The logger is shared by the whole process, so its level is raised only around the call that is
  // expected to fail.
  log::Logger::Instance().SetLevel(log::Level::Error);
  auto noType = DecompressBrixMsg(compressor.CompressBinMsg(R"({"type":"evt.x","val":1})").value());
  log::Logger::Instance().SetLevel(log::Level::Info);
  EXPECT_EQ(noType.error().Text(), "Unknown value type");

  BrixMessage nan;
  // JSON has no form for NaN, so the encoding error must come through the compressing call.
  nan.Value = std::nan("");
  EXPECT_EQ(compressor.CompressBrixMsg(nan).error().Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace brix
