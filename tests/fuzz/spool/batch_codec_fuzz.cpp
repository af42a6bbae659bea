// Fuzz target: arbitrary bytes decoded as a spool record's batch (spool/batch_codec.hpp). Aborts
// (a finding) when
//  - a refusal does not name itself ("batch record: " and kind InvalidInput);
//  - a batch that decodes does not encode to bytes that decode to the same batch again, with the
//    same encoding (names, tags, fields with their types, times, the batch's texts).
// Crashes, over-allocation and undefined behaviour are findings of the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "spool/batch_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  skelmor::fuzz::SilenceLogs();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto batch = skelmor::spool::DecodeBatch(bytes);
  if (!batch) {
    if (batch.error().Kind() != brix::ErrorKind::InvalidInput) std::abort();
    if (!batch.error().Text().starts_with("batch record: ")) std::abort();
    return 0;
  }
  std::string once;
  skelmor::spool::EncodeBatch(*batch, once);
  auto again = skelmor::spool::DecodeBatch(once);
  if (!again) std::abort();
  std::string twice;
  skelmor::spool::EncodeBatch(*again, twice);
  if (once != twice) std::abort();
  return 0;
}
