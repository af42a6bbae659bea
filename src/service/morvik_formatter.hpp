// The service's compact log line: "03-14 09:26:53 I <message> key=value...".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "brixlib/log.hpp"

namespace skelmor::service {

class MorvikFormatter final : public brix::log::Formatter {
 public:
  // strftime layout of the time stamp, printed in local time.
  std::string TimestampFormat = "%m-%d %H:%M:%S";
  // Labels indexed by level number; the eighth is never used.
  std::array<std::string_view, 8> LevelDesc = {"PANIC", "FATAL", "E", "W", "I", "D", "T", "?"};

  std::string Format(const brix::log::Entry& entry) const override;
};

}  // namespace skelmor::service
