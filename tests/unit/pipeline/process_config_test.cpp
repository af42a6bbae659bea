/*
 * Checks ProcessConfig as JSON and as log text, the choice of a new id, and the loading of default
 * configurations from a file. sampleConfig() supplies a filled record for both the round trip and
 * the log text, which treat passwords in opposite ways: JSON has to give them back unchanged, the
 * log text has to hide them. The tests for defaults write their own file into a temporary folder
 * and compare the loaded records or the exact error text.
 */
#include "pipeline/process_config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "support/child_process.hpp"

namespace skelmor::pipeline {
namespace {

using skelmor::testing::TempDir;
using skelmor::testing::WriteFile;

// Both passwords contain "secret", so a single search in the log text finds either of them. The
// second filter sets no Tags, which gives the round trip an absent map next to a filled one.
ProcessConfig sampleConfig() {
  ProcessConfig c;
  c.ID = 3;
  c.Name = "Default";
  c.MqttBrokerAddr = "tcp://127.0.0.1:1883";
  c.MqttBrokerPassword = "broker-secret";
  c.InfluxPassword = "db-secret";
  c.InfluxDB = "historian";
  c.BatchMaxSize = 1000;
  c.SaveInterval = 5000;
  c.Filters = std::vector<Filter>{{.ID = 1,
                                   .Service = "meter_elec",
                                   .LinkedFilterBooleanOperation = "and",
                                   .LinkedFilterID = 2,
                                   .IsAtomic = true,
                                   .Tags = std::map<std::string, std::string>{{"k", "v"}}},
                                  {.ID = 2, .MsgType = "evt.meter.report", .Negation = true}};
  c.Selectors = std::vector<Selector>{{.ID = 1, .Topic = "pt:j1/mt:evt/rt:dev/#"}};
  c.Autostart = true;
  c.Profile = "optimized";
  return c;
}

TEST(ProcessConfigJson, WritesFieldNamesInOrderAndNullForAbsentListsAndMaps) {
  ProcessConfig c;
  // One filter in the list brings the names and order of the filter's own keys into the
  // comparison, and its unset Tags show that null is written inside nested records too.
  c.Filters = std::vector<Filter>{Filter{.ID = 4}};
  EXPECT_EQ(brix::EncodeJson(c).dump(),
            R"({"ID":0,"Name":"","MqttBrokerAddr":"","MqttClientID":"","MqttBrokerUsername":"",)"
            R"("MqttBrokerPassword":"","InfluxAddr":"","InfluxUsername":"","InfluxPassword":"",)"
            R"("InfluxDB":"","BatchMaxSize":0,"SaveInterval":0,"Filters":[{"ID":4,"Name":"",)"
            R"("Topic":"","Domain":"","Service":"","MsgType":"","Negation":false,)"
            R"("LinkedFilterBooleanOperation":"","LinkedFilterID":0,"IsAtomic":false,"Tags":null,)"
            R"("MeasurementID":"","InMemory":false}],"Selectors":null,"Autostart":false,)"
            R"("InitDb":false,"SiteId":"","Profile":"","StoragePath":"","StorageType":""})");
}

TEST(ProcessConfigJson, RoundTripKeepsFiltersSelectorsAndTheDifferenceBetweenEmptyAndAbsent) {
  ProcessConfig original = sampleConfig();
  // The third filter has a map that is present but empty. It must come back as present, while the
  // second filter's absent map must come back as absent.
  original.Filters->push_back(Filter{.ID = 9, .Tags = std::map<std::string, std::string>{}});
  std::string text = brix::EncodeJson(std::vector<ProcessConfig>{original}).dump();

  std::vector<ProcessConfig> decoded;
  ASSERT_TRUE(brix::DecodeJson(text, decoded).has_value());
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], original);
  EXPECT_FALSE((*decoded[0].Filters)[1].Tags.has_value());
  EXPECT_TRUE((*decoded[0].Filters)[2].Tags.has_value());
  // Encoding the decoded list again must give the same text, so saving a loaded configuration
  // changes nothing in it.
  EXPECT_EQ(brix::EncodeJson(decoded).dump(), text);
}

TEST(ProcessConfigJson, ReadsKeysInAnyLetterCaseAndIgnoresUnknownOnes) {
  // The keys are written all in lower or all in upper case, and "extra" is no field of the record.
  // A null list is read as absent, and StorageType, which the text does not mention, stays empty.
  ProcessConfig c;
  ASSERT_TRUE(brix::DecodeJson(R"({"id":7,"mqttbrokeraddr":"tcp://b:1883","SAVEINTERVAL":200,
      "filters":[{"linkedfilterid":2,"isatomic":true}],"selectors":null,"extra":[1,2]})",
                               c)
                  .has_value());
  EXPECT_EQ(c.ID, 7);
  EXPECT_EQ(c.MqttBrokerAddr, "tcp://b:1883");
  EXPECT_EQ(c.SaveInterval, 200);
  ASSERT_TRUE(c.Filters.has_value());
  EXPECT_EQ((*c.Filters)[0].LinkedFilterID, 2);
  EXPECT_TRUE((*c.Filters)[0].IsAtomic);
  EXPECT_FALSE(c.Selectors.has_value());
  EXPECT_EQ(c.StorageType, "");
}

TEST(ProcessConfigLogText, MasksBothPasswordsAndShowsFieldNames) {
  ProcessConfig c = sampleConfig();
  // Both ways of producing the text are checked, so that formatting a configuration directly with
  // fmt cannot bypass the masking.
  for (const std::string& text : {LogText(c), fmt::format("{}", c)}) {
    SCOPED_TRACE(text);
    // This search covers the whole text, whereas the two below only show that each password field
    // has its stars.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("MqttBrokerPassword:****** "), std::string::npos);
    EXPECT_NE(text.find("InfluxPassword:****** "), std::string::npos);
    EXPECT_TRUE(text.starts_with("{ID:3 Name:Default MqttBrokerAddr:tcp://127.0.0.1:1883 "));
    EXPECT_NE(text.find("Filters:[{ID:1 Name: Topic: Domain: Service:meter_elec "),
              std::string::npos);
    EXPECT_NE(text.find("Tags:map[k:v] "), std::string::npos);
    EXPECT_NE(text.find("Selectors:[{ID:1 Topic:pt:j1/mt:evt/rt:dev/# InMemory:false}]"),
              std::string::npos);
  }
  // An empty password is shown as empty and not as stars, so the log still tells whether one is
  // set. Lists that are absent print as [].
  ProcessConfig bare;
  EXPECT_NE(LogText(bare).find("MqttBrokerPassword: "), std::string::npos);
  EXPECT_NE(LogText(bare).find("Filters:[] Selectors:[] "), std::string::npos);
}

// The search for the largest id starts at 0, so an empty list and the ids 0 and -4 both give 1.
// Gaps are not filled: 1, 5 and 3 give 6.
TEST(GetNewID, IsOneMoreThanTheLargestCountingFromZero) {
  const struct {
    std::vector<IDt> ids;
    IDt expected;
  } kCases[] = {
      {{}, 1}, {{0, -4}, 1}, {{1, 5, 3}, 6}, {{2, 7}, 8}, {{-1, 2147483646}, 2147483647},
      // The 32-bit identifier wraps at the top of its range, on every platform.
      {{5, 2147483647}, std::numeric_limits<IDt>::min()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    std::vector<ProcessConfig> configs;
    for (IDt id : c.ids) configs.push_back(ProcessConfig{.ID = id});
    EXPECT_EQ(GetNewID(configs), c.expected);
  }
}

class DefaultConfigTest : public ::testing::Test {
 protected:
  // The folder is not created here, and the error test removes it before each row, so WriteFile
  // has to create it.
  void writeDefaults(const std::string& text) {
    WriteFile(dir_.Path() / "defaults" / "influxdb.json", text);
  }
  TempDir dir_;
};

TEST_F(DefaultConfigTest, EveryRecordGetsItsOwnClientID) {
  // The first record brings a client id of its own, "fixed", which must be replaced just like the
  // missing one in the second record.
  writeDefaults(R"([{"ID":1,"MqttClientID":"fixed","StorageType":"influxdb"},{"ID":2}])");
  auto configs = GetDefaultIntegrConfig(dir_.Path());
  ASSERT_TRUE(configs.has_value()) << configs.error().Text();
  ASSERT_EQ(configs->size(), 2u);
  // Ten digits are enough for the largest permitted number, 2147483647, but also allow larger
  // ones, hence the separate range check.
  const std::regex clientID("sklr_[0-9]{1,10}");
  for (const ProcessConfig& c : *configs) {
    SCOPED_TRACE(c.MqttClientID);
    ASSERT_TRUE(std::regex_match(c.MqttClientID, clientID));
    // Skips the five characters of "sklr_". The ASSERT before it guarantees that only digits
    // follow, so stoll cannot throw.
    EXPECT_LE(std::stoll(c.MqttClientID.substr(5)), 2147483647);
  }
  EXPECT_NE((*configs)[0].MqttClientID, (*configs)[1].MqttClientID);
  EXPECT_EQ((*configs)[0].StorageType, "influxdb");
  EXPECT_EQ((*configs)[1].StorageType, "");
  EXPECT_EQ((*configs)[1].Profile, "");
}

TEST_F(DefaultConfigTest, ReturnsTheReadOrDecodingErrorAndNoList) {
  // The expected texts name the position of the fault: "[0]" for the first list element and
  // "[0].ID" for a field within it. A wrong outermost value has no such position.
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    std::string error;
  } kCases[] = {
      {"missing file", nullptr,
       "open " + (dir_.Path() / "defaults" / "influxdb.json").string() +
           ": no such file or directory"},
      {"object", R"({"ID":1})", "json: cannot unmarshal object into value of type []object"},
      {"list of numbers", "[1]",
       "json: cannot unmarshal number 1 into field \"[0]\" of type object"},
      {"wrong field kind", R"([{"ID":"1"}])",
       "json: cannot unmarshal string into field \"[0].ID\" of type int32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row wrote; a row without content needs the file to be really
    // absent.
    std::filesystem::remove_all(dir_.Path() / "defaults");
    if (c.content != nullptr) writeDefaults(c.content);
    auto configs = GetDefaultIntegrConfig(dir_.Path());
    ASSERT_FALSE(configs.has_value());
    EXPECT_EQ(configs.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace skelmor::pipeline
