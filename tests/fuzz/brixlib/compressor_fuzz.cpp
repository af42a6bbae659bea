// Fuzz target: DecompressBrixMsg on arbitrary bytes (with a small output limit, so inflating
// stays cheap), and a compression round trip of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brixlib/compressor.hpp"
#include "brixlib/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static brix::MsgCompressor* compressor = [] {
    brix::log::Logger::Instance().SetLevel(brix::log::Level::Panic);
    return new brix::MsgCompressor();
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)brix::DecompressBrixMsg(input, 1 << 20);
  auto packed = compressor->CompressBinMsg(input);
  if (!packed || brix::DecompressBinMsg(*packed) != input) std::abort();
  return 0;
}
