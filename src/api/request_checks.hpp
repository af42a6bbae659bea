// The first checks of "str_map" commands. Each command logs its own texts at its own levels when a
// check fails, so the texts come from the caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brixlib/log.hpp"
#include "brixlib/message.hpp"

namespace skelmor::api {

using StrMap = std::map<std::string, std::string>;

inline constexpr auto kWarn = brix::log::Level::Warning;
inline constexpr auto kError = brix::log::Level::Error;

// A log line of one command: its level and its text.
struct LogLine {
  brix::log::Level level;
  std::string_view text;
};

// The request's text map; logs `failure` when the value is of another type.
std::optional<StrMap> ReadStrMap(const brix::BrixMessage& request, LogLine failure);

// The "proc_id" member read by getProcID; a negative id logs `failure`, followed by "=<id>" when
// `showId`.
std::optional<long> ReadProcID(const StrMap& members, LogLine failure, bool showId = false);

}  // namespace skelmor::api
