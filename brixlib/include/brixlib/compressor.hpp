// gzip for "j1c1" payloads: the JSON of a BRIX message compressed as one gzip stream.
//
// Every transport owns one MsgCompressor. Compression reuses one deflate stream at level 9 and
// one output buffer, both guarded by mux_, so concurrent callers take turns; each result is a
// string of its own that stays valid whatever the compressor does next. Decompression needs no
// compressor state: each call inflates with the calling thread's own stream, reset for it, takes
// no lock, and stops with an error once the output grows beyond `limit` bytes, so a small hostile
// payload cannot inflate into the hub's memory.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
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

class MsgCompressor {
 public:
  // Sets up the deflate stream. A failure is logged ("[brixlib] Compressor not initiated err: ")
  // and the compressor still made; its compressions then fail.
  MsgCompressor();
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // One gzip stream (RFC 1952) of `data`: deflate at level 9, a sync flush, then the final block.
  [[nodiscard]] Result<std::string> CompressBinMsg(std::string_view data);
  // SerializeToJson, then CompressBinMsg.
  [[nodiscard]] Result<std::string> CompressBrixMsg(const BrixMessage& msg);

  [[nodiscard]] static Result<std::string> DecompressBinMsg(std::string_view data,
                                                            std::size_t limit = kMaxDecompressedSize) {
    return brix::DecompressBinMsg(data, limit);
  }
  [[nodiscard]] static Result<BrixMessagePtr> DecompressBrixMsg(
      std::string_view data, std::size_t limit = kMaxDecompressedSize) {
    return brix::DecompressBrixMsg(data, limit);
  }

 private:
  struct StreamDeleter {
    void operator()(z_stream_s* stream) const;
  };

  std::unique_ptr<z_stream_s, StreamDeleter> compressor_;  // guarded by mux_; null if setup failed
  std::string compressionBuffer_;                          // guarded by mux_
  std::mutex mux_;
};

}  // namespace brix
