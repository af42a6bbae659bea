// Fuzz target: NewMessageFromBytes on arbitrary bytes. A payload that decodes and encodes must
// decode again to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brixlib/log.hpp"
#include "brixlib/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    brix::log::Logger::Instance().SetLevel(brix::log::Level::Panic);
    return true;
  }();
  (void)quiet;
  auto msg = brix::NewMessageFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  auto json = (*msg)->SerializeToJson();
  if (!json) return 0;
  auto again = brix::NewMessageFromBytes(*json);
  if (!again || !(**again == **msg)) std::abort();
  return 0;
}
