#include "brixlib/compressor.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "brixlib/log.hpp"

namespace brix {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kOutputChunk = 64 * 1024;
// The first output room: most messages inflate to a few times their gzip size.
constexpr std::size_t kFirstOutputChunk = 1024;
constexpr std::size_t kExpectedRatio = 4;
constexpr std::size_t kMaxInputChunk = std::numeric_limits<uInt>::max();

std::string zlibText(const z_stream& stream, int code) {
  return stream.msg != nullptr ? stream.msg : fmt::format("zlib error {}", code);
}

// Hands zlib the next piece of `rest` when its input is used up (zlib counts in 32 bits).
void feedInput(z_stream& stream, std::string_view& rest) {
  if (stream.avail_in != 0 || rest.empty()) return;
  std::size_t n = std::min(rest.size(), kMaxInputChunk);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  stream.avail_in = static_cast<uInt>(n);
  rest.remove_prefix(n);
}

// Points zlib's output at `room` bytes of `buffer` after the first `used` ones.
void provideOutput(z_stream& stream, std::string& buffer, std::size_t used, std::size_t room) {
  room = std::min(room, kMaxInputChunk);
  if (buffer.size() < used + room) buffer.resize(used + room);
  stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + used);
  stream.avail_out = static_cast<uInt>(room);
}

// The inflate stream of the calling thread, reset between messages. A fresh stream allocates its
// state and then its 32 KiB window, which for a message of a few hundred bytes cost more than
// inflating it.
class ThreadInflater {
 public:
  ~ThreadInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  // The stream, ready for a new gzip stream; nothing when zlib cannot set one up.
  Result<z_stream*> Fresh() {
    const int rc = ready_ ? inflateReset(&stream_) : inflateInit2(&stream_, kGzipWindowBits);
    if (rc != Z_OK) return Fail("gzip: {}", zlibText(stream_, rc));
    ready_ = true;
    // Whatever the previous message left unread is not this one's.
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    return &stream_;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

void GzipWriter::StreamDeleter::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

Result<GzipWriter> GzipWriter::New(int level) {
  if (level < Z_NO_COMPRESSION || level > Z_BEST_COMPRESSION) {
    return Fail(ErrorKind::InvalidInput, "gzip: invalid compression level {}", level);
  }
  auto stream = std::make_unique<z_stream>();
  int rc =
      deflateInit2(stream.get(), level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail("gzip: {}", zlibText(*stream, rc));
  return GzipWriter(std::unique_ptr<z_stream_s, StreamDeleter>(stream.release()), level);
}

Result<std::string_view> GzipWriter::Compress(std::string_view data) {
  z_stream& stream = *stream_;
  if (int rc = deflateReset(&stream); rc != Z_OK) return Fail("gzip: {}", zlibText(stream, rc));

  // Sized so that one pass normally takes the whole input; never shrunk, so never filled again.
  const std::size_t bound = deflateBound(&stream, static_cast<uLong>(data.size())) + 64;
  if (buffer_.size() < bound) buffer_.resize(bound);
  std::size_t used = 0;
  auto step = [&](int flush) {
    provideOutput(stream, buffer_, used, std::max(buffer_.size() - used, kOutputChunk / 16));
    const uInt room = stream.avail_out;
    int rc = deflate(&stream, flush);
    used += room - stream.avail_out;
    return rc;
  };

  // Everything in, then the sync flush's empty block, then the final block and the trailer.
  std::string_view rest = data;
  int rc = Z_OK;
  while (rc == Z_OK && (stream.avail_in != 0 || !rest.empty())) {
    feedInput(stream, rest);
    rc = step(Z_NO_FLUSH);
  }
  if (rc == Z_OK) {
    do rc = step(Z_SYNC_FLUSH);
    while (rc == Z_OK && stream.avail_out == 0);
  }
  if (rc == Z_OK || rc == Z_BUF_ERROR) {
    do rc = step(Z_FINISH);
    while (rc == Z_OK);
  }
  if (rc != Z_STREAM_END) return Fail("gzip: {}", zlibText(stream, rc));
  return std::string_view(buffer_.data(), used);
}

MsgCompressor::MsgCompressor() {
  auto writer = GzipWriter::New(kMessageGzipLevel);
  if (!writer) {
    log::Error("[brixlib] Compressor not initiated err: {}", writer.error());
    return;
  }
  compressor_.emplace(std::move(*writer));
}

MsgCompressor::~MsgCompressor() = default;

Result<std::string> MsgCompressor::CompressBinMsg(std::string_view data) {
  std::lock_guard lock(mux_);
  if (!compressor_) return Fail("gzip: compressor not initiated");
  auto packed = compressor_->Compress(data);
  if (!packed) return std::unexpected(packed.error());
  // A copy the caller owns: the buffer is overwritten by the next call.
  return std::string(*packed);
}

Result<std::string> MsgCompressor::CompressBrixMsg(const BrixMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return std::unexpected(json.error());
  return CompressBinMsg(*json);
}

Result<std::string> DecompressBinMsg(std::string_view data, std::size_t limit) {
  thread_local ThreadInflater inflater;
  auto fresh = inflater.Fresh();
  if (!fresh) return std::unexpected(fresh.error());
  z_stream& stream = **fresh;
  gz_header header{};
  inflateGetHeader(&stream, &header);

  std::string out;
  std::size_t used = 0;
  std::string_view rest = data;
  for (;;) {
    feedInput(stream, rest);
    // Room for what the output has reached so far (doubling it) or for the expected size, never
    // more than one byte past the limit: passing it is the signal to stop.
    const std::size_t wanted =
        std::clamp(std::max(used, data.size() * kExpectedRatio), kFirstOutputChunk, kOutputChunk);
    provideOutput(stream, out, used, limit - used < wanted ? limit - used + 1 : wanted);
    const uInt room = stream.avail_out;
    int rc = inflate(&stream, Z_NO_FLUSH);
    used += room - stream.avail_out;
    if (used > limit) return Fail("gzip: decompressed size exceeds {} bytes", limit);

    const bool inputLeft = stream.avail_in != 0 || !rest.empty();
    if (rc == Z_STREAM_END) {
      if (!inputLeft) break;
      // Another gzip member follows; it must have a valid header of its own.
      inflateReset(&stream);
      header = gz_header{};
      inflateGetHeader(&stream, &header);
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      if (header.done != 1) return Fail("gzip: invalid header");
      return Fail("gzip: {}", zlibText(stream, rc));
    }
    if (rc == Z_BUF_ERROR && !inputLeft) return Fail("unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail("gzip: {}", zlibText(stream, rc));
  }
  out.resize(used);
  return out;
}

Result<BrixMessagePtr> DecompressBrixMsg(std::string_view data, std::size_t limit) {
  auto json = DecompressBinMsg(data, limit);
  if (!json) return std::unexpected(json.error());
  return NewMessageFromBytes(*json);
}

}  // namespace brix
