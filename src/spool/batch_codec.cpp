/*
 * Turns a batch of points into one string of bytes and back. Encoding appends each value in turn
 * through the small put helpers. Decoding takes one Reader through the same values in the same
 * order, so a change to what EncodeBatch writes needs its counterpart in DecodeBatch, readPoint or
 * readField. The Reader's position and first failure are the state that these decoding functions
 * share.
 */
#include "spool/batch_codec.hpp"

#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>

namespace skelmor::spool {
namespace {

constexpr std::string_view kMagic = "SKB1";
// Each byte carries seven bits: nine bytes give 63, so a full 64-bit value needs a tenth.
constexpr std::size_t kMaxVarintBytes = 10;

// Writes seven bits at a time, lowest first, with the top bit set while more follow. 300 becomes
// 0xac 0x02: its low seven bits are 0x2c, the flag adds 0x80, and 2 is left over. Zero skips the
// loop and still takes one byte.
void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void putSigned(std::string& out, std::int64_t value) {
  // Zigzag: small negative numbers stay short.
  const auto bits = static_cast<std::uint64_t>(value);
  // The sign moves to the lowest bit: 1 becomes 2, -1 becomes 1 and -2 becomes 3. The shift works
  // on the unsigned copy, where dropping the top bit is well defined.
  putVarint(out, (bits << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
}

void putText(std::string& out, std::string_view text) {
  putVarint(out, text.size());
  out.append(text);
}

void putDouble(std::string& out, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  // Shifting gives the lowest byte first whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i, bits >>= 8) out.push_back(static_cast<char>(bits & 0xff));
}

void putField(std::string& out, const storage::FieldValue& value) {
  if (const auto* number = std::get_if<double>(&value)) {
    out.push_back('d');
    putDouble(out, *number);
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    out.push_back('i');
    putSigned(out, *integer);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    out.push_back('s');
    putText(out, *text);
  } else {
    // std::get<bool> throws when the variant holds anything else, so a new alternative needs its
    // own branch here and a matching case in readField.
    out.push_back('b');
    out.push_back(std::get<bool>(value) ? 1 : 0);
  }
}

// Reads the encoding from the front. The first failure is kept, with the byte it happened at;
// from then on every read gives an empty value, so that a caller checks once, after a point.
class Reader {
 public:
  Reader(std::string_view bytes, std::size_t offset) : bytes_(bytes), offset_(offset) {}

  bool Failed() const { return error_.has_value(); }
  // Call it only once Failed() is true: it reads the optional without a check.
  const brix::Error& Error() const { return *error_; }
  std::size_t Offset() const { return offset_; }
  // Cannot wrap below zero: each read checks the room before it moves offset_, and DecodeBatch
  // starts no later than the end.
  std::size_t Left() const { return bytes_.size() - offset_; }

  std::uint64_t Varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      const std::uint8_t byte = Byte();
      // A number cut short is no number: its first bytes must not pass for one.
      if (Failed()) return 0;
      // Nine bytes have filled bits 0 to 62, so the tenth may add only bit 63. Anything above 1
      // would not fit or would ask for an eleventh byte.
      if (i == kMaxVarintBytes - 1 && byte > 1) break;
      value |= std::uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    Fail("a number longer than 64 bits");
    return 0;
  }

  std::int64_t Signed() {
    const std::uint64_t bits = Varint();
    // Undoes putSigned. The right-hand side is 0 for an even number and all ones for an odd one,
    // so 3 gives 1 with every bit flipped, which is -2.
    return static_cast<std::int64_t>((bits >> 1) ^ (~(bits & 1) + 1));
  }

  // A count of items that each take at least one byte: never more than the bytes left, so that
  // what is reserved for them is bounded by the input's size.
  std::size_t Count(std::string_view what) {
    // Taken before Varint moves on, so that the message points at the count itself.
    const std::size_t at = offset_;
    const std::uint64_t count = Varint();
    if (Failed()) return 0;
    if (count <= Left()) return static_cast<std::size_t>(count);
    setError(fmt::format("{} {} at byte {} exceeds the {} bytes left", what, count, at, Left()));
    return 0;
  }

  std::string Text() {
    // Count has already compared the length with the bytes left. After a failure it gives 0, so
    // the text is empty and the offset stays put.
    const std::size_t size = Count("text length");
    std::string text(bytes_.substr(offset_, size));
    offset_ += size;
    return text;
  }

  std::uint8_t Byte() {
    if (Failed()) return 0;
    if (Left() == 0) {
      Fail("cut short");
      return 0;
    }
    return static_cast<std::uint8_t>(bytes_[offset_++]);
  }

  double Double() {
    if (Failed()) return 0;
    if (Left() < 8) {
      Fail("cut short");
      return 0;
    }
    std::uint64_t bits = 0;
    // Runs from the last byte to the first, so that the byte putDouble wrote last ends up on top.
    for (std::size_t i = 8; i-- > 0;)
      bits = (bits << 8) | static_cast<std::uint8_t>(bytes_[offset_ + i]);
    offset_ += 8;
    return std::bit_cast<double>(bits);
  }

  // Keeps the first failure: "<what> at byte <offset>".
  void Fail(std::string_view what) { FailAt(what, offset_); }
  void FailAt(std::string_view what, std::size_t at) {
    setError(fmt::format("{} at byte {}", what, at));
  }

 private:
  void setError(std::string text) {
    if (!Failed()) error_ = brix::Error("batch record: " + text, brix::ErrorKind::InvalidInput);
  }

  std::string_view bytes_;
  std::size_t offset_;
  std::optional<brix::Error> error_;
};

storage::FieldValue readField(Reader& in) {
  // Kept so that a failure names the type byte, or the byte after it for a boolean, and not the
  // place where reading stopped.
  const std::size_t at = in.Offset();
  const std::uint8_t type = in.Byte();
  switch (type) {
    case 'd':
      return in.Double();
    case 'i':
      return in.Signed();
    case 's':
      return in.Text();
    case 'b': {
      const std::uint8_t value = in.Byte();
      if (value > 1) in.FailAt("a boolean that is neither 0 nor 1", at + 1);
      return value == 1;
    }
    default:
      // A failed Byte() gives type 0 and also lands here; its own error stays, because setError
      // ignores later ones.
      in.FailAt(fmt::format("unknown field type 0x{:02x}", type), at);
      return false;
  }
}

// The next point; nothing when the bytes fail (the failure is in `in`) or NewPoint refuses it.
brix::Result<storage::Point> readPoint(Reader& in) {
  std::string name = in.Text();
  storage::TagMap tags;
  // Testing Failed() on each round ends the loop at the first bad entry instead of running through
  // the rest of the count.
  for (std::size_t i = 0, n = in.Count("tag count"); i < n && !in.Failed(); ++i) {
    std::string key = in.Text();
    // The key is read in a statement of its own because C++ does not fix the order in which
    // arguments are evaluated. When a key repeats, the last value wins.
    tags.insert_or_assign(std::move(key), in.Text());
  }
  storage::FieldMap fields;
  for (std::size_t i = 0, n = in.Count("field count"); i < n && !in.Failed(); ++i) {
    std::string key = in.Text();
    fields.insert_or_assign(std::move(key), readField(in));
  }
  const std::int64_t nanos = in.Signed();
  // Must come before NewPoint, which would otherwise be given the empty values that follow a
  // failed read.
  if (in.Failed()) return std::unexpected(in.Error());
  const auto time = brix::TimePoint(
      std::chrono::duration_cast<brix::TimePoint::duration>(std::chrono::nanoseconds(nanos)));
  return storage::NewPoint(std::move(name), std::move(tags), std::move(fields), time);
}

}  // namespace

void EncodeBatch(const storage::PointBatch& batch, std::string& out) {
  out.append(kMagic);
  putText(out, batch.Database);
  putText(out, batch.RetentionPolicy);
  putText(out, batch.Precision);
  putText(out, batch.WriteConsistency);
  putVarint(out, batch.Points.size());
  for (const storage::Point& point : batch.Points) {
    putText(out, point.Name());
    putVarint(out, point.Tags().size());
    for (const auto& [key, value] : point.Tags()) {
      putText(out, key);
      putText(out, value);
    }
    putVarint(out, point.Fields().size());
    for (const auto& [key, value] : point.Fields()) {
      putText(out, key);
      putField(out, value);
    }
    putSigned(out,
              std::chrono::duration_cast<std::chrono::nanoseconds>(point.Time().time_since_epoch())
                  .count());
  }
}

brix::Result<storage::PointBatch> DecodeBatch(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) {
    return brix::Fail(brix::ErrorKind::InvalidInput, "batch record: no {:?} at the start", kMagic);
  }
  // Starts behind the magic but over the whole input, so reported offsets count from the first
  // byte of the record.
  Reader in(bytes, kMagic.size());
  storage::PointBatch batch;
  batch.Database = in.Text();
  batch.RetentionPolicy = in.Text();
  batch.Precision = in.Text();
  batch.WriteConsistency = in.Text();
  const std::size_t count = in.Count("point count");
  batch.Points.reserve(count);
  for (std::size_t i = 0; i < count && !in.Failed(); ++i) {
    auto point = readPoint(in);
    // Asked before `point` is looked at, since readPoint returns an error in both cases. A read
    // failure leaves the loop and is returned below with its byte offset; a refusal by NewPoint is
    // wrapped with the point's index, counted from 0.
    if (in.Failed()) break;
    if (!point) {
      return std::unexpected(brix::Error::Wrap(point.error(), "batch record: point {}", i)
                                 .WithKind(brix::ErrorKind::InvalidInput));
    }
    batch.Points.push_back(std::move(*point));
  }
  if (!in.Failed() && in.Left() != 0)
    in.Fail(fmt::format("{} bytes after the last point", in.Left()));
  if (in.Failed()) return std::unexpected(in.Error());
  return batch;
}

}  // namespace skelmor::spool
