// A PointBatch as bytes and back: the content of one spool record.
//
// Layout: the four bytes "SKB1", then the batch's database, retention policy, precision and write
// consistency, the number of points and each point: its name, its tags (a count, then key and
// value), its fields (a count, then name, a type byte 'd' double, 'i' int64, 's' text or 'b' bool,
// and the value) and its time in nanoseconds since the epoch. Texts are a length and their bytes;
// lengths, counts and integers are LEB128 varints, signed ones zigzag-encoded; a double is its
// 8 IEEE bytes, little-endian; a bool one byte, 0 or 1.
//
// Decoding trusts nothing: every length and count is checked against the bytes left before
// anything is allocated for it, so hostile bytes cannot make it allocate more than their own
// size, and every point is built again through storage::NewPoint.
#pragma once

#include <string>
#include <string_view>

#include "brixlib/error.hpp"
#include "storage/point.hpp"

namespace skelmor::spool {

// Appends the bytes of `batch` to `out`.
void EncodeBatch(const storage::PointBatch& batch, std::string& out);

// The batch that EncodeBatch wrote. Fails with kind InvalidInput and a text that starts with
// "batch record: " for bytes that are not such a batch (cut short, an unknown type byte, a point
// that NewPoint refuses, bytes left after the last point).
[[nodiscard]] brix::Result<storage::PointBatch> DecodeBatch(std::string_view bytes);

}  // namespace skelmor::spool
