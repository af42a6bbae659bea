// gzip for "j1c1" payloads: the JSON of a BRIX message compressed as one gzip stream; and the
// reusable gzip writer under it, for any other body (the service's store writes use it).
//
// Every transport owns one MsgCompressor. Compression reuses one GzipWriter at level 9 (its deflate
// stream and its output buffer), guarded by mux_, so concurrent callers take turns; each result is
// a string of its own that stays valid whatever the compressor does next. Decompression needs no
// compressor state: each call inflates with the calling thread's own stream, reset for it, takes
// no lock, and stops with an error once the output grows beyond `limit` bytes, so a small hostile
// payload cannot inflate into the hub's memory.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "brixlib/message.hpp"

struct z_stream_s;

namespace brix {

inline constexpr std::size_t kMaxDecompressedSize = 16 * 1024 * 1024;

// Inflates a gzip stream (several concatenated members are read one after the other). Fails with
// "gzip: invalid header" for bytes that are not gzip, "unexpected EOF" for a cut stream,
// "gzip: <zlib's text>" for corrupt data, and "gzip: decompressed size exceeds <limit> bytes".
[[nodiscard]] Result<std::string> DecompressBinMsg(std::string_view data,
                                                   std::size_t limit = kMaxDecompressedSize);
// DecompressBinMsg, then NewMessageFromBytes; either error is returned.
[[nodiscard]] Result<BrixMessagePtr> DecompressBrixMsg(std::string_view data,
                                                       std::size_t limit = kMaxDecompressedSize);

// The level of "j1c1" payloads: the smallest output.
inline constexpr int kMessageGzipLevel = 9;

// One deflate stream at a fixed level and one output buffer, both reused for every compression
// (setting up a stream allocates a few hundred KiB, more than compressing a message costs). Each
// compression writes one gzip stream (RFC 1952): all input, a sync flush (an empty stored block),
// then the final block and the trailer. Not thread-safe: the owner serialises calls. Movable;
// zlib's state stays where it was made.
class GzipWriter {
 public:
  // A writer at `level`: 1 (fastest) to 9 (smallest), 0 stores without compressing. Fails with
  // "gzip: invalid compression level <level>" (InvalidInput) for any other level, or with
  // "gzip: <zlib's text>" when zlib cannot set up the stream.
  [[nodiscard]] static Result<GzipWriter> New(int level);

  // The gzip stream of `data`, in the writer's own buffer: valid until the next call or the
  // writer's end. The buffer keeps the largest size it has had, so a reused writer stops
  // allocating.
  [[nodiscard]] Result<std::string_view> Compress(std::string_view data);

  int Level() const { return level_; }

 private:
  struct StreamDeleter {
    void operator()(z_stream_s* stream) const;
  };
  GzipWriter(std::unique_ptr<z_stream_s, StreamDeleter> stream, int level)
      : stream_(std::move(stream)), level_(level) {}

  std::unique_ptr<z_stream_s, StreamDeleter> stream_;
  std::string buffer_;
  int level_;
};

class MsgCompressor {
 public:
  // Sets up the deflate stream. A failure is logged ("[brixlib] Compressor not initiated err: ")
  // and the compressor still made; its compressions then fail.
  MsgCompressor();
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // One gzip stream (RFC 1952) of `data`: deflate at level 9, a sync flush, then the final block
  // (GzipWriter::Compress).
  [[nodiscard]] Result<std::string> CompressBinMsg(std::string_view data);
  // SerializeToJson, then CompressBinMsg.
  [[nodiscard]] Result<std::string> CompressBrixMsg(const BrixMessage& msg);

  [[nodiscard]] static Result<std::string> DecompressBinMsg(
      std::string_view data, std::size_t limit = kMaxDecompressedSize) {
    return brix::DecompressBinMsg(data, limit);
  }
  [[nodiscard]] static Result<BrixMessagePtr> DecompressBrixMsg(
      std::string_view data, std::size_t limit = kMaxDecompressedSize) {
    return brix::DecompressBrixMsg(data, limit);
  }

 private:
  // The writer's buffer is the compression buffer, copied out for each result.
  std::optional<GzipWriter> compressor_;  // guarded by mux_; empty if setup failed
  std::mutex mux_;
};

}  // namespace brix
