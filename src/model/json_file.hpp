// Reading and replacing the service's small JSON files.
#pragma once

#include <string>

#include "brixlib/error.hpp"

namespace skelmor::model {

// The whole content of `path`, or the system's error.
[[nodiscard]] brix::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `content`, readable and writable by the owner only. The bytes go to a
// temporary file beside it that is then renamed over the old one, so a crash never leaves a
// half-written configuration behind.
[[nodiscard]] brix::Result<void> WritePrivateFile(const std::string& path, std::string_view content);

}  // namespace skelmor::model
