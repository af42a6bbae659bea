/*
 * Packs a batch into its stored form and unpacks it again. Pack encodes, compresses and then takes
 * the checksum; UnpackRecord undoes this in reverse and stops at the first step that fails. Both
 * apply kMaxRecordBytes to the encoded size, so the two limits must stay equal.
 */
#include "spool/spool_record.hpp"

#include <zlib.h>

#include <algorithm>

#include "spool/batch_codec.hpp"

namespace skelmor::spool {

std::uint32_t RecordChecksum(std::string_view payload) {
  uLong crc = crc32(0, nullptr, 0);
  // zlib takes lengths of 32 bits.
  while (!payload.empty()) {
    // crc32 continues from the value it is given, so the pieces add up to the checksum of the
    // whole: 2.5 GiB takes three rounds.
    const std::size_t n = std::min<std::size_t>(payload.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(n));
    payload.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

brix::Result<PackedRecord> RecordPacker::Pack(const storage::PointBatch& batch) {
  // EncodeBatch appends, so the previous batch would otherwise stay in front.
  encoded_.clear();
  EncodeBatch(batch, encoded_);
  if (encoded_.size() > kMaxRecordBytes) {
    return brix::Fail(brix::ErrorKind::InvalidInput,
                      "spool: a batch of {} points takes {} bytes, more than the {} of a record",
                      batch.Points.size(), encoded_.size(), kMaxRecordBytes);
  }
  auto payload = compressor_.CompressBinMsg(encoded_);
  if (!payload) return std::unexpected(payload.error());
  const std::uint32_t checksum = RecordChecksum(*payload);
  return PackedRecord{.payload = std::move(*payload), .checksum = checksum};
}

brix::Result<storage::PointBatch> UnpackRecord(std::string_view payload, std::int64_t checksum) {
  const std::uint32_t computed = RecordChecksum(payload);
  // Compared as 64-bit numbers, so a stored value that is negative or above 32 bits cannot match.
  if (checksum != computed) {
    return brix::Fail(brix::ErrorKind::InvalidInput,
                      "spool record: checksum mismatch (stored {}, computed {})", checksum,
                      computed);
  }
  auto encoded = brix::DecompressBinMsg(payload, kMaxRecordBytes);
  if (!encoded) {
    return std::unexpected(
        brix::Error::Wrap(encoded.error(), "spool record").WithKind(brix::ErrorKind::InvalidInput));
  }
  return DecodeBatch(*encoded);
}

}  // namespace skelmor::spool
