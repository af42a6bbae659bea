#include "brixlib/uuid.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <random>

#include "brixlib/log.hpp"

namespace brix {
namespace {

std::array<std::uint8_t, 16> randomBytes() {
  // One device per thread: opening the random source per call would cost a system call.
  thread_local std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return bytes;
}

}  // namespace

std::string NewUUIDv4() {
  std::array<std::uint8_t, 16> bytes;
  try {
    bytes = randomBytes();
  } catch (const std::exception& e) {
    log::Fatal("[brixlib] random source failed: {}", e.what());
    std::terminate();  // Fatal already ends the process unless logging is switched off
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace brix
