// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brixlib/log.hpp"

namespace skelmor::fuzz {

// Sets the log level to panic once, so that a target's runs stay fast and its output readable.
inline void SilenceLogs() {
  static const bool silenced = [] {
    brix::log::Logger::Instance().SetLevel(brix::log::Level::Panic);
    return true;
  }();
  (void)silenced;
}

// Splits a fuzz input into texts at the byte 0x1F (the unit separator), so that seeds stay
// readable and every other byte, NUL and line feeds included, reaches the code under test.
// Past the last text, Next() gives empty texts.
class FuzzTexts {
 public:
  FuzzTexts(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool Done() const { return done_; }

  std::string_view Next() {
    if (done_) return {};
    const std::size_t end = rest_.find('\x1f');
    const std::string_view text = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(end + 1);
    }
    return text;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace skelmor::fuzz
