// The database and query commands against the back ends that run no queries: the CSV storage,
// and the InfluxDB 2.x storage, which only creates buckets. Their answers reach the requester
// as the back end gives them: null for an absent response or list, an error report for
// "not implemented".
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "storage/csv/csv_storage.hpp"
#include "storage/influxdb_v2/influx_v2_storage.hpp"
#include "unit/api/admin_fixture.hpp"

namespace skelmor::api::testing {
namespace {

// One command and what must come of it. A reply of nullopt means that no message is sent at all,
// which is not the same as a message whose value is null. The problems must match in number, order
// and text.
struct Expected {
  const char* name;
  brix::BrixMessage msg;
  std::optional<std::string> reply;  // interface, then the serialised value type and value
  std::vector<std::string> problems;
};

// Both tests put a real storage under process 1 and send the same table of commands through the
// AdminApi. Each test adds only the cases in which its back end answers differently.
class BackendsWithoutQueriesTest : public AdminFixture {
 protected:
  // The storage has to be given before the process is added: AddProcess initialises the process,
  // and the storage factory looks for a given storage at that moment. In the other order process 1
  // would get a mock.
  void Use(std::shared_ptr<storage::DataStorage> storage) {
    GiveStorage(1, std::move(storage));
    AddProcess(Record(1));
  }

  // What both back ends answer alike.
  std::vector<Expected> SharedCases() const {
    // Shared by the energy peaks and missing measurements cases. Those two put "Database error: "
    // before the error in the reply and log nothing, while the two data point commands reply with
    // the bare error and log a line.
    const std::string energy =
        R"({"dev_id":1,"peaks_count":1,"from":"2024-05-01T00:00:00Z","to":"2024-05-02T00:00:00Z"})";
    // The policy update and both deletes count as successes and not as "not implemented": the
    // update leaves neither a reply nor a log line, and the deletes report status ok with an empty
    // error.
    return {
        {"raw query",
         StrMapCommand("cmd.tsdb.query", {{"proc_id", "1"}, {"query", "SHOW MEASUREMENTS"}}),
         R"(evt.tsdb.query_report "val_t":"object","val":null)",
         {}},
        {"data points",
         ObjectCommand("cmd.tsdb.get_data_points", R"({"proc_id":1,"relative_time":"1h"})"),
         R"(evt.error.report "val_t":"string","val":"not implemented")",
         {"error Get data points err:not implemented"}},
        {"energy data points",
         ObjectCommand("cmd.tsdb.get_energy_data_points", R"({"proc_id":1})"),
         R"(evt.error.report "val_t":"string","val":"not implemented")",
         {"error Get energy err:not implemented"}},
        {"energy peaks",
         ObjectCommand("cmd.tsdb.get_energy_peaks", energy),
         R"(evt.error.report "val_t":"string","val":"Database error: not implemented")",
         {}},
        {"missing measurements",
         ObjectCommand("cmd.tsdb.get_missing_measurements", energy),
         R"(evt.error.report "val_t":"string","val":"Database error: not implemented")",
         {}},
        {"update retention policy",
         StrMapCommand("cmd.tsdb.update_retention_policy",
                       {{"proc_id", "1"}, {"name", "gen_raw"}, {"duration", "4w"}}),
         std::nullopt,
         {}},
        {"delete cq",
         StrMapCommand("cmd.tsdb.delete_object",
                       {{"proc_id", "1"}, {"name", "raw_to_day"}, {"object_type", "cq"}}),
         R"(evt.tsdb.delete_object_report "val_t":"str_map","val":{"error":"","status":"ok"})",
         {}},
        {"delete measurement",
         StrMapCommand("cmd.tsdb.delete_object",
                       {{"proc_id", "1"}, {"name", "m"}, {"object_type", "measurement"}}),
         R"(evt.tsdb.delete_object_report "val_t":"str_map","val":{"error":"","status":"ok"})",
         {}},
    };
  }

  // The two listings, each answered with `names` as its value.
  std::vector<Expected> Listings(const std::string& names) const {
    // The parameter is JSON text that is pasted behind "val":, so null and [] stay two distinct
    // answers.
    return {{"measurements",
             StrMapCommand("cmd.tsdb.get_measurements", {{"proc_id", "1"}}),
             R"(evt.tsdb.measurements_report "val_t":"str_array","val":)" + names,
             {}},
            {"retention policies",
             StrMapCommand("cmd.tsdb.get_retention_policies", {{"proc_id", "1"}}),
             R"(evt.tsdb.retention_policies "val_t":"str_array","val":)" + names,
             {}}};
  }

  void Check(const std::vector<Expected>& cases) {
    for (const Expected& c : cases) {
      SCOPED_TRACE(c.name);
      // Without this, lines from the set-up or from the case before would count against this one.
      logs.Clear();
      // The pointer leads into the capture sink, so the reply is read before the next Send adds to
      // it.
      const brix::BrixMessage* reply = Send(c.msg);
      EXPECT_EQ(Problems(), c.problems);
      if (!c.reply) {
        EXPECT_EQ(reply, nullptr);
        continue;
      }
      // A failed ASSERT returns from Check, so a missing reply also leaves the remaining cases
      // unrun.
      ASSERT_NE(reply, nullptr);
      const std::string json = reply->SerializeToJson().value_or("");
      // Only the part from "val_t" up to the comma before "tags" is compared, which keeps the
      // other members of the message out of the expectations. For the raw query the slice is
      // "val_t":"object","val":null, and with the interface and a space in front it equals the
      // expected string.
      const std::size_t from = json.find(R"("val_t")");
      const std::size_t to = json.find(R"(,"tags")");
      ASSERT_NE(from, std::string::npos) << json;
      EXPECT_EQ(reply->Interface + " " + json.substr(from, to - from), *c.reply) << json;
    }
  }

  skelmor::testing::TempDir csvDir_{"skelmor-admin-csv"};
};

TEST_F(BackendsWithoutQueriesTest, Csv) {
  Use(std::shared_ptr<storage::DataStorage>(storage::NewCsvStorage(csvDir_.Path().string())));
  auto cases = SharedCases();
  std::ranges::move(Listings("null"), std::back_inserter(cases));  // absent lists
  // The CSV storage takes 14d without a log line; the InfluxDB 2.x storage refuses the same
  // command.
  cases.push_back({"add retention policy",
                   StrMapCommand("cmd.tsdb.add_retention_policy",
                                 {{"proc_id", "1"}, {"name", "gen_raw"}, {"duration", "14d"}}),
                   std::nullopt,
                   {}});
  Check(cases);
}

TEST_F(BackendsWithoutQueriesTest, InfluxV2) {
  // Nothing listens there: every command below is answered without asking the server.
  Use(std::shared_ptr<storage::DataStorage>(
      storage::NewInfluxV2Storage("http://127.0.0.1:1", "token", "org", "optimized")));
  auto cases = SharedCases();
  std::ranges::move(Listings("[]"), std::back_inserter(cases));  // empty lists
  // 14d is refused although it is as long as two weeks, so the unit matters here and not just the
  // length. As the command gets no reply, the log line is the only sign of the refusal.
  cases.push_back(
      {"add retention policy in days",
       StrMapCommand("cmd.tsdb.add_retention_policy",
                     {{"proc_id", "1"}, {"name", "gen_raw"}, {"duration", "14d"}}),
       std::nullopt,
       {R"(error Failed to add retention policy err:invalid duration "14d": "14d" is not a whole number of weeks)"}});
  Check(cases);
}

}  // namespace
}  // namespace skelmor::api::testing
