// Fuzz target: the shared object decoder on arbitrary text, into a record with every field kind.
// A record that decodes must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/object_decoder.hpp"

namespace {

struct Leaf {
  int32_t ID = 0;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::tuple{brix::Field("id", &Leaf::ID), brix::Field("name", &Leaf::Name)};
  }
  bool operator==(const Leaf&) const = default;
};

struct Record {
  int64_t Big = 0;
  uint8_t Small = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<std::string> Text;
  std::vector<Leaf> Leaves;
  std::map<int, Leaf> ByID;
  std::map<std::string, std::vector<bool>> Flags;
  nlohmann::json Any;
  brix::TimePoint Time{};
  Leaf Embedded;
  static constexpr auto JsonFields() {
    return std::tuple{brix::Field("big", &Record::Big),       brix::Field("small", &Record::Small),
                      brix::Field("real", &Record::Real),     brix::Field("flag", &Record::Flag),
                      brix::Field("text", &Record::Text),     brix::Field("leaves", &Record::Leaves),
                      brix::Field("byId", &Record::ByID),     brix::Field("flags", &Record::Flags),
                      brix::Field("any", &Record::Any),       brix::Field("time", &Record::Time),
                      brix::Embed(&Record::Embedded)};
  }
  bool operator==(const Record& o) const {
    // NaN cannot arrive from JSON; compare "any" by its text to treat -0 and 0 alike.
    return Big == o.Big && Small == o.Small && Real == o.Real && Flag == o.Flag && Text == o.Text &&
           Leaves == o.Leaves && ByID == o.ByID && Flags == o.Flags && Any.dump() == o.Any.dump() &&
           Time == o.Time && Embedded == o.Embedded;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Record record;
  if (!brix::DecodeJson(std::string_view(reinterpret_cast<const char*>(data), size), record)) return 0;
  Record back;
  if (!brix::DecodeJsonValue(brix::EncodeJson(record), back) || !(back == record)) std::abort();
  return 0;
}
