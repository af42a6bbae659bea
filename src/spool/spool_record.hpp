// One batch as the spool keeps it: the batch codec's bytes, gzip-compressed (line-protocol-like
// data shrinks several times, which spares the hub's flash), and the CRC-32 of the compressed
// bytes, checked before they are inflated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brixlib/compressor.hpp"
#include "brixlib/error.hpp"
#include "storage/point.hpp"

namespace skelmor::spool {

// The largest encoded batch the spool keeps, and so the most that inflating a record may give.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024 * 1024;

struct PackedRecord {
  std::string payload;
  std::uint32_t checksum = 0;
};

std::uint32_t RecordChecksum(std::string_view payload);

// Packs batches, reusing one encoding buffer and one deflate stream. Single-threaded.
class RecordPacker {
 public:
  // Fails with kind InvalidInput when the batch encodes to more than kMaxRecordBytes.
  [[nodiscard]] brix::Result<PackedRecord> Pack(const storage::PointBatch& batch);

 private:
  std::string encoded_;
  brix::MsgCompressor compressor_;
};

// The batch of a stored record; fails with "checksum mismatch" or the inflate or decode error
// when the record is damaged.
[[nodiscard]] brix::Result<storage::PointBatch> UnpackRecord(std::string_view payload,
                                                             std::int64_t checksum);

}  // namespace skelmor::spool
