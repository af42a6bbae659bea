/*
 * Checks which messages Process::filter keeps for a given list of filters. Each table row builds
 * its own Process from a configuration with the row's filters, passes one message through it, and
 * compares the decision as well as the number of logged cycle errors. The last test passes a
 * filter id directly, to show what a linked call looks at.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "unit/pipeline/process_fixture.hpp"

namespace skelmor::pipeline {
namespace {

using testing::LogCapture;

// Topic of the meter messages. The one below belongs to sensor_power, so a row can change topic
// and service together and make a filter on kT fail.
const std::string kT = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
const std::string kT2 = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_power/ad:3_0";
constexpr std::string_view kReport = "evt.meter.report";

// Marks a filter as a starting point for the decision. Without the mark a filter with a non-zero
// id is passed over unless a link leads to it.
Filter entry(Filter f) {
  f.IsAtomic = true;
  return f;
}

// Entry filter 1 on `service`, linked by `op` to filter 2 on the message type.
std::vector<Filter> linked(std::string service, std::string op, std::string type) {
  return {entry({.ID = 1,
                 .Service = std::move(service),
                 .LinkedFilterBooleanOperation = op,
                 .LinkedFilterID = 2}),
          {.ID = 2, .MsgType = std::move(type)}};
}

// Filter 1 has no conditions, so its own result is true and the link decides the rest. Target 9
// does not exist in the list, and target 1 makes the filter point to itself.
std::vector<Filter> linkedTo(IDt target, std::string op) {
  return {
      entry({.ID = 1, .LinkedFilterBooleanOperation = std::move(op), .LinkedFilterID = target})};
}

TEST(ProcessFilter, Table) {
  const std::vector<Filter> keepAll = {entry({.ID = 1})};
  const std::vector<Filter> site1 = {entry({.ID = 1, .Domain = "site1"})};
  // With kT2 the first filter fails on the topic. The second would accept sensor_power, yet the
  // message is dropped, because the first entry filter settles the matter.
  const std::vector<Filter> topicThenService = {entry({.ID = 1, .Topic = kT}),
                                                entry({.ID = 2, .Service = "sensor_power"})};
  // Only the third filter has a condition, so the result has to travel back through two links.
  const std::vector<Filter> chain = {
      entry({.ID = 1, .LinkedFilterBooleanOperation = "and", .LinkedFilterID = 2}),
      {.ID = 2, .LinkedFilterBooleanOperation = "and", .LinkedFilterID = 3},
      {.ID = 3, .Service = "meter_elec"}};
  // Each filter links to the other, so following the links would never end by itself. The row
  // expects false and one error line.
  const std::vector<Filter> cycle = {
      entry({.ID = 1, .LinkedFilterBooleanOperation = "and", .LinkedFilterID = 2}),
      {.ID = 2, .LinkedFilterBooleanOperation = "and", .LinkedFilterID = 1}};
  // The message comes from meter_elec, so the condition on "x" is false and negation turns it into
  // true. The linked filter holds as well, and true and true keeps the message.
  const std::vector<Filter> negatedLinked = {entry({.ID = 1,
                                                    .Service = "x",
                                                    .Negation = true,
                                                    .LinkedFilterBooleanOperation = "and",
                                                    .LinkedFilterID = 2}),
                                             {.ID = 2, .Service = "meter_elec"}};
  const std::string meter = "meter_elec";
  const std::string report(kReport);
  const struct {
    std::string name;
    // An absent list and an empty one both keep nothing. Storing everything takes an entry filter
    // without conditions, as in keepAll.
    std::optional<std::vector<Filter>> filters;
    std::string topic, service, type, domain;
    bool kept;
    bool cycle = false;  // an error line names the cycle
  } kCases[] = {
      // clang-format off
      {"own service never stored", keepAll, kT, "skelmor", report, "", false},
      {"no filters", std::nullopt, kT, meter, report, "", false},
      {"empty filter list", std::vector<Filter>{}, kT, meter, report, "", false},
      {"empty entry filter keeps all", keepAll, kT, meter, report, "", true},
      {"negated empty entry filter drops all", {{entry({.ID = 1, .Negation = true})}}, kT, meter, report, "", false},
      {"first considered filter decides: topic differs", topicThenService, kT2, "sensor_power", report, "", false},
      {"first considered filter decides: topic equal", topicThenService, kT, meter, report, "", true},
      {"a non-entry filter with ID 0 is considered", {{{.ID = 0, .Service = meter}}}, kT, meter, report, "", true},
      {"a non-entry filter with an ID is passed over", {{{.ID = 5}, entry({.ID = 6, .Service = "x"})}}, kT, meter, report, "", false},
      {"domain matches", site1, kT, meter, report, "site1", true},
      {"domain differs", site1, kT, meter, report, "site2", false},
      {"type and service", {{entry({.ID = 1, .Service = meter, .MsgType = report})}}, kT, meter, report, "", true},
      {"and: both hold", linked(meter, "and", report), kT, meter, report, "", true},
      {"and: entry fails", linked(meter, "and", report), kT2, "sensor_power", report, "", false},
      {"and: linked fails", linked(meter, "and", report), kT, meter, "evt.other", "", false},
      {"or: linked holds", linked("x", "or", report), kT, meter, report, "", true},
      {"or: neither holds", linked("x", "or", "evt.y"), kT, meter, report, "", false},
      {"other operation: own result only", linked("", "xor", "evt.y"), kT, meter, report, "", true},
      {"negation applies before the link", negatedLinked, kT, meter, report, "", true},
      {"missing linked id counts as false: and", linkedTo(9, "and"), kT, meter, report, "", false},
      {"missing linked id counts as false: or", linkedTo(9, "or"), kT, meter, report, "", true},
      {"linked chain of three", chain, kT, meter, report, "", true},
      {"cycle of two ends with false", cycle, kT, meter, report, "", false, true},
      {"cycle through an or still ends with false", linkedTo(1, "or"), kT, meter, report, "", false, true},
      // clang-format on
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the count of cycle errors below covers this row alone.
    LogCapture logs(brix::log::Level::Error);
    ProcessConfig config = PassAllConfig();
    // Replaces the filters of the pass-all configuration before the Process is built from it; left
    // in place, they would decide instead of the row's own.
    config.Filters = c.filters;
    Process process(config);
    brix::BrixMessage msg{.Interface = c.type, .Service = c.service};
    // The final 0 means that no particular filter is asked for, so the decision starts from the
    // entry filters.
    EXPECT_EQ(process.filter(c.topic, msg, c.domain, 0), c.kept);
    EXPECT_EQ(logs.Count("form a cycle"), c.cycle ? 1u : 0u);
  }
}

// A linked call considers only the filter with that ID, entry or not.
TEST(ProcessFilter, LinkedCallConsidersOnlyThatID) {
  ProcessConfig config = PassAllConfig();
  config.Filters = {{entry({.ID = 1, .Service = "x"}), {.ID = 2, .Service = "meter_elec"}}};
  Process process(config);
  brix::BrixMessage msg{.Interface = std::string(kReport), .Service = "meter_elec"};
  // With 0 the entry filter is asked first, and "x" does not match. With 2 only the second filter
  // counts, and it matches although it is no entry filter. The id 3 belongs to no filter, which
  // gives false.
  EXPECT_FALSE(process.filter(kT, msg, "", 0));
  EXPECT_TRUE(process.filter(kT, msg, "", 2));
  EXPECT_FALSE(process.filter(kT, msg, "", 3));
}

}  // namespace
}  // namespace skelmor::pipeline
