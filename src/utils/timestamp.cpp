// Request times arrive in several shapes; every form is tried in order and the first that
// reads the whole text wins.
#include <array>

#include "utils/utils.hpp"

namespace skelmor::utils {
namespace {

using Layout = brix::TimeLayout;

constexpr std::array<Layout, 7> kRequestTimeLayouts = {{
    {.name = "YYYY-MM-DDThh:mm:ss.fffffffffZhh:mm"},
    {.name = "YYYY-MM-DDThh:mm:ssZhh:mm"},
    {.name = "YYYY-MM-DDThh:mm:ss.000Z",
     .fraction = Layout::Frac::ExactlyThree,
     .zone = Layout::ZoneForm::LiteralZ},
    {.name = "YYYY-MM-DDThh:mm:ssZ", .zone = Layout::ZoneForm::LiteralZ},
    {.name = "YYYY-MM-DDThh:mm:ss.000-hh:mm",
     .fraction = Layout::Frac::ExactlyThree,
     .zone = Layout::ZoneForm::Colon},
    {.name = "YYYY-MM-DDThh:mm:ss-hh:mm", .zone = Layout::ZoneForm::Colon},
    {.name = "YYYY-MM-DD hh:mm:ss", .dateTimeSeparator = ' ', .zone = Layout::ZoneForm::None},
}};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

brix::Result<NormalizedTime> NormalizeTimestamp(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return brix::Fail(brix::ErrorKind::InvalidInput, "empty time string");

  brix::Result<brix::TimePoint> parsed = brix::Fail("no layout");
  for (const Layout& layout : kRequestTimeLayouts) {
    parsed = brix::ParseTimeText(text, layout);
    if (parsed) break;
  }
  // The text a request gave is at fault, whatever the parser's own error says.
  if (!parsed) return brix::Fail(parsed.error().WithKind(brix::ErrorKind::InvalidInput));
  return NormalizedTime{brix::FormatRFC3339(*parsed, brix::Zone::Utc, brix::Fraction::Millis),
                        *parsed};
}

}  // namespace skelmor::utils
