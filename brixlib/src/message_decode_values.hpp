// Readers for the values of a BRIX payload's top-level keys, on simdjson On-Demand values.
#pragma once

#include <string_view>

#include <simdjson.h>

#include "brixlib/message.hpp"

namespace brix::decode_detail {

namespace od = simdjson::ondemand;

Error SimdError(simdjson::error_code code);

bool KnownValueType(std::string_view valueType);
// Whether reading "val" of this type may log (lists, maps and "bin" do).
bool ValueReadLogs(std::string_view valueType);

// Reads "val" by msg.ValueType (known, not "null") into msg.Value, or msg.ValueObj for "object".
// List elements that cannot be converted are logged and skipped; a map member that cannot be
// converted is logged and fails.
[[nodiscard]] Result<void> ReadValue(od::value& value, BrixMessage& msg);

// Full decoding of the optional keys (value not null), with the shared object decoder's errors.
[[nodiscard]] Result<Props> ReadProps(od::value& value);
[[nodiscard]] Result<Tags> ReadTags(od::value& value);
[[nodiscard]] Result<Storage> ReadStorage(od::value& value);

}  // namespace brix::decode_detail
