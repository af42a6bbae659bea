// The fast reader of a BRIX payload: its top-level keys taken from the DOM that the syntax check
// built anyway, so most messages need no second parse.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "brixlib/message.hpp"
#include "message_decode_keys.hpp"

namespace brix::decode_detail {

// Reads the keys of `root`, the DOM of `json`, into `msg` and `scan` as the On-Demand reader
// would, where the DOM still holds what that takes: `json` has no backslash (keys are compared as
// written), "storage" is absent or null, "props" and "tags" are null or hold texts and nulls, and
// "val" is not needed or is a plain text, number or boolean of its type. Returns false, having
// logged nothing, for every other payload; `msg` and `scan` are then to be dropped and the
// On-Demand reader used, which also has the exact error texts.
bool ReadFromDom(simdjson::dom::element root, std::string_view json, BrixMessage& msg, Scan& scan);

}  // namespace brix::decode_detail
