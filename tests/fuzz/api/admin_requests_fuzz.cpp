// Fuzz target: the Admin API's request decoders on an arbitrary message: the "object" requests
// (data points, direct writes, energy peaks and gaps) and the text-map ones with their "proc_id".
// Aborts (a finding) when
//  - a request that decodes does not encode and decode back to the same record;
//  - getProcID gives an id for a "proc_id" that is not an optional sign and decimal digits of
//    that value within 32 bits, or -1 for one that is.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "api/dispatch.hpp"
#include "api/protocol/requests.hpp"
#include "brixlib/message.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

template <class Request>
void expectRoundTrip(const brix::BrixMessage& msg) {
  Request request;
  if (!msg.GetObjectValue(request)) return;
  const auto encoded = brix::EncodeJson(request);
  Request back;
  if (!brix::DecodeJsonValue(encoded, back) || brix::EncodeJson(back) != encoded) std::abort();
}

// The id of an optional sign and decimal digits within 32 bits, or -1.
long expectedProcID(const std::map<std::string, std::string>& members) {
  auto found = members.find("proc_id");
  if (found == members.end()) return -1;
  std::string_view text = found->second;
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  std::int64_t id = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), id).ec != std::errc()) return -1;
  if (negative) id = -id;
  if (id < std::numeric_limits<std::int32_t>::min() ||
      id > std::numeric_limits<std::int32_t>::max())
    return -1;
  return static_cast<long>(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  skelmor::fuzz::SilenceLogs();
  auto msg = brix::NewMessageFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  expectRoundTrip<skelmor::api::GetDataPointsRequest>(**msg);
  expectRoundTrip<skelmor::api::WriteDataPointsRequest>(**msg);
  expectRoundTrip<skelmor::api::CmdGetEnergyPeaks>(**msg);
  expectRoundTrip<skelmor::api::CmdGetMissingMeasurements>(**msg);
  if (auto members = (*msg)->GetStrMapValue()) {
    if (skelmor::api::getProcID(*members) != expectedProcID(*members)) std::abort();
  }
  return 0;
}
