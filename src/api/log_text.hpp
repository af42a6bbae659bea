// How Admin API log lines show message values. Process records travel with their passwords, so
// every member whose key contains "password" (any letter case) is shown as "******".
#pragma once

#include <string>

#include "brixlib/message.hpp"

namespace skelmor::api {

// The value in its default text form ("map[a:1]", "[x y]", "<nil>"); an "object" value as its
// JSON text with password members masked.
std::string LogValueText(const brix::BrixMessage& msg);

// `text` cut to its first 32 bytes followed by "..." when longer.
std::string CutLogText(std::string text);

}  // namespace skelmor::api
