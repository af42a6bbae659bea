/*
 * Feeds JSON texts to DecodeJson and turns structs back into JSON with EncodeJson, checking
 * values, error texts and output order. The structs describe themselves as tuples of Field entries
 * that pair a JSON name with a member, given by a static JsonFields function or by an ObjectFields
 * specialization. Record nests Inner and Action, so one decode covers scalars, lists, maps,
 * optionals, promoted fields and free-form JSON. The last test closes the loop by passing the
 * encoder's result to DecodeJsonValue and comparing whole objects.
 */
#include "brixlib/object_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace brix {
namespace {

struct Inner {
  int32_t ID = 0;
  std::string Topic;
  static constexpr auto JsonFields() {
    return std::tuple{Field("ID", &Inner::ID), Field("Topic", &Inner::Topic)};
  }
  bool operator==(const Inner&) const = default;
};

struct Action {
  std::string Type;
  int64_t Shortcut = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("type", &Action::Type), Field("shortcut", &Action::Shortcut)};
  }
  bool operator==(const Action&) const = default;
};

// Every kind of field the decoder handles.
struct Record {
  int32_t ID = 0;
  std::string Name;
  bool Enabled = false;
  double Limit = 0;
  uint8_t Level = 0;
  // An empty optional encodes as null and a stored 0 as 0, so the two stay apart. Without
  // OmitEmpty the key is written either way.
  std::optional<long> Room;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Tags;
  // JSON keys are texts, so decoding turns "10" into 10 and fails on a key such as "x".
  std::map<int, Inner> ByID;
  nlohmann::json Any;
  TimePoint Time{};
  Action Act;  // fields promoted to this level
  std::optional<std::vector<std::string>> Names;
  static constexpr auto JsonFields() {
    // Encoding follows this order, so moving an entry changes the text the encoder test compares.
    // OmitEmpty drops a field at its zero or empty value, such as Level 0 or empty Tags; Items
    // lacks the option and is written as [].
    return std::tuple{Field("ID", &Record::ID),
                      Field("Name", &Record::Name),
                      Field("Enabled", &Record::Enabled),
                      Field("Limit", &Record::Limit, FieldOption::OmitEmpty),
                      Field("Level", &Record::Level, FieldOption::OmitEmpty),
                      Field("room", &Record::Room),
                      Field("Items", &Record::Items),
                      Field("Tags", &Record::Tags, FieldOption::OmitEmpty),
                      Field("byId", &Record::ByID, FieldOption::OmitEmpty),
                      Field("any", &Record::Any, FieldOption::OmitEmpty),
                      Field("time", &Record::Time),
                      Embed(&Record::Act),
                      Field("names", &Record::Names)};
  }
  bool operator==(const Record&) const = default;
};

// Declared from outside, for a type that cannot carry the field list itself.
struct Foreign {
  std::string Id;
  int Count = 0;
};

}  // namespace

// An explicit specialization belongs to the scope of its primary template, so the unnamed
// namespace is closed before it and reopened after. It has to precede the first decode of a
// Foreign.
template <>
struct ObjectFields<Foreign> {
  static constexpr auto kFields = std::tuple{Field("Id", &Foreign::Id), Field("ID", &Foreign::Count)};
};

namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(ObjectDecoderTest, DecodesEveryFieldKind) {
  // Keys such as "id", "NAME" and "Shortcut" reach their fields despite the different case, while
  // "unknown" matches none and is skipped with its nested content.
  constexpr std::string_view kJson = R"({
    "id": 7, "NAME": "p1", "enabled": true, "Limit": 2.5, "Level": 3, "room": 12,
    "Items": [{"ID": 1, "Topic": "a"}, {"id": 2}], "Tags": {"k": "v"},
    "byId": {"10": {"Topic": "x"}}, "any": {"z": [1, "two", null]},
    "time": "2024-05-01T12:00:00.5+02:00", "type": "scene", "Shortcut": 4,
    "names": ["n"], "unknown": {"deep": [1, 2]}
  })";
  Record r;
  ASSERT_TRUE(DecodeJson(kJson, r).has_value());
  EXPECT_EQ(r.ID, 7);
  EXPECT_EQ(r.Name, "p1");
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Limit, 2.5);
  EXPECT_EQ(r.Level, 3);
  EXPECT_EQ(r.Room, 12);
  EXPECT_EQ(r.Items, (std::vector<Inner>{{1, "a"}, {2, ""}}));
  EXPECT_EQ(r.Tags, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(r.ByID, (std::map<int, Inner>{{10, {0, "x"}}}));
  EXPECT_EQ(r.Any, nlohmann::json::parse(R"({"z": [1, "two", null]})"));
  // The text says 12:00:00.5 at two hours east of UTC, hence 10:00:00.5 in UTC.
  EXPECT_EQ(r.Time, sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 500ms);
  EXPECT_EQ(r.Act, (Action{"scene", 4}));
  EXPECT_EQ(r.Names, std::vector<std::string>{"n"});
}

TEST(ObjectDecoderTest, MissingAndNullKeysLeaveValuesListsAreReplacedMapsMerged) {
  Record r;
  r.Name = "keep";
  r.Room = 5;
  // Nothing of this element may show through: the new list holds one Inner with ID 1 and an empty
  // Topic, not "old".
  r.Items = {{9, "old"}};
  r.Tags = {{"old", "1"}};
  ASSERT_TRUE(DecodeJson(R"({"Name": null, "room": null, "Items": [{"ID": 1}], "Tags": {"new": "2"},
                              "names": [null, "b"]})",
                         r)
                  .has_value());
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Room, 5);
  EXPECT_EQ(r.Items, (std::vector<Inner>{{1, ""}}));
  EXPECT_EQ(r.Tags, (std::map<std::string, std::string>{{"new", "2"}, {"old", "1"}}));
  // A null inside a list still takes up a place, as a default element, so "b" stays at index 1.
  EXPECT_EQ(r.Names, (std::vector<std::string>{"", "b"}));
}

TEST(ObjectDecoderTest, ExactKeyWinsOverCaseInsensitiveMatch) {
  // "ID" folds onto "Id" as well; the exact field takes it, and "id" goes to the first fold match.
  Foreign f;
  ASSERT_TRUE(DecodeJson(R"({"ID": 3, "Id": "text"})", f).has_value());
  EXPECT_EQ(f.Id, "text");
  EXPECT_EQ(f.Count, 3);
  // No name equals "id" exactly, so the key goes to "Id", declared first, whose string type
  // refuses the number. Count is not tried afterwards.
  EXPECT_EQ(DecodeJson(R"({"id": 3})", f).error().Text(),
            R"(json: cannot unmarshal number 3 into field "Id" of type string)");
}

TEST(ObjectDecoderTest, WrongKindsAndRangesFailWithThePath) {
  // Integers are judged by how the number is written as well as by range: 1e2 is refused for int32
  // although its value is 100, and 2147483648 is one past the largest int32. The path grows with
  // each level, as in "Items[1].ID" for the second element or "Tags[a]" for a map key, and an
  // error at the root names no field.
  const struct {
    const char* json;
    const char* want;
  } kCases[] = {
      {R"({"ID": "7"})", R"(json: cannot unmarshal string into field "ID" of type int32)"},
      {R"({"ID": 1.5})", R"(json: cannot unmarshal number 1.5 into field "ID" of type int32)"},
      {R"({"ID": 1e2})", R"(json: cannot unmarshal number 100.0 into field "ID" of type int32)"},
      {R"({"ID": 2147483648})", R"(json: cannot unmarshal number 2147483648 into field "ID" of type int32)"},
      {R"({"Level": -1})", R"(json: cannot unmarshal number -1 into field "Level" of type uint8)"},
      {R"({"Level": 256})", R"(json: cannot unmarshal number 256 into field "Level" of type uint8)"},
      {R"({"Enabled": "true"})", R"(json: cannot unmarshal string into field "Enabled" of type bool)"},
      {R"({"Name": false})", R"(json: cannot unmarshal bool into field "Name" of type string)"},
      {R"({"Limit": [1]})", R"(json: cannot unmarshal array into field "Limit" of type float64)"},
      {R"({"Items": [{"ID": 1}, {"ID": true}]})",
       R"(json: cannot unmarshal bool into field "Items[1].ID" of type int32)"},
      {R"({"Items": {}})", R"(json: cannot unmarshal object into field "Items" of type []object)"},
      {R"({"Tags": {"a": 1}})", R"(json: cannot unmarshal number 1 into field "Tags[a]" of type string)"},
      {R"({"byId": {"x": {}}})", R"(json: cannot unmarshal number "x" into field "byId[x]" of type int32)"},
      {R"({"time": "yesterday"})", R"(json: cannot unmarshal string "yesterday" into field "time" of type time)"},
      {R"({"shortcut": "4"})", R"(json: cannot unmarshal string into field "shortcut" of type int64)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
      {R"({"ID": 1,})", "json: parse error at line 1, column 10: syntax error while parsing object key - "
                        "unexpected '}'; expected string literal"},
      {"", "json: parse error at line 1, column 1: syntax error while parsing value - unexpected "
           "end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    // A fresh Record per case keeps values decoded before one failure out of the next case.
    Record r;
    auto result = DecodeJson(c.json, r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.want);
  }
}

TEST(ObjectDecoderTest, NestingIsBounded) {
  nlohmann::json any;
  // Exactly kMaxJsonDepth nested lists still pass; the extra pair of brackets in `deep` goes one
  // level over.
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(DecodeJson(ok, any).has_value());
  const std::string deep = "[" + ok + "]";
  EXPECT_EQ(DecodeJson(deep, any).error().Text(), "json: nesting deeper than 1000 levels");
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(DecodeJson("[\"" + std::string(5000, '[') + "\\\"\"]", any).has_value());
}

TEST(ObjectDecoderTest, TopLevelListsAndMaps) {
  std::vector<Inner> list;
  ASSERT_TRUE(DecodeJson(R"([{"ID":1},{"ID":2,"Topic":"t"}])", list).has_value());
  EXPECT_EQ(list, (std::vector<Inner>{{1, ""}, {2, "t"}}));
  std::map<std::string, double> map;
  ASSERT_TRUE(DecodeJson(R"({"a":1,"b":-0.5})", map).has_value());
  EXPECT_EQ(map, (std::map<std::string, double>{{"a", 1}, {"b", -0.5}}));
}

TEST(ObjectDecoderTest, EncodesInDeclaredOrderAndLeavesOutEmptyFields) {
  // With only ID and Time set, Limit, Level, Tags, byId and any vanish from the output, while
  // fields without OmitEmpty appear with their empty values.
  Record r;
  r.ID = 1;
  r.Time = sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 250ms;
  EXPECT_EQ(EncodeJson(r).dump(),
            R"({"ID":1,"Name":"","Enabled":false,"room":null,"Items":[],)"
            R"("time":"2024-05-01T10:00:00.25Z","type":"","shortcut":0,"names":null})");

  // The map runs 9 then 10, yet the output is ordered by key text, where "10" sorts before "9".
  r.ByID = {{9, {1, "a"}}, {10, {2, "b"}}};
  r.Tags = {{"b", "2"}, {"a", "1"}};
  r.Any = {{"k", 1}};
  r.Level = 2;
  r.Room = 0;
  const auto json = EncodeJson(r);
  EXPECT_EQ(json["byId"].dump(), R"({"10":{"ID":2,"Topic":"b"},"9":{"ID":1,"Topic":"a"}})");
  EXPECT_EQ(json["Tags"].dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(json["room"], 0);
  EXPECT_EQ(json["Level"], 2);
  EXPECT_EQ(json["any"].dump(), R"({"k":1})");
}

TEST(ObjectDecoderTest, EncodedRecordsDecodeBackEqual) {
  // 255 is the largest uint8, the map key is negative and the time uses all nine fractional
  // digits, so a narrower type or a coarser time text would show as a difference.
  Record r;
  r.ID = -3;
  r.Name = "n\"ame";
  r.Enabled = true;
  r.Limit = 0.1;
  r.Level = 255;
  r.Room = 4;
  r.Items = {{1, "t"}};
  r.Tags = {{"x", "y"}};
  r.ByID = {{-1, {2, "u"}}};
  r.Any = nlohmann::json::parse(R"([1, {"a": null}])");
  r.Time = sys_days{std::chrono::year{2023} / 12 / 31} + 23h + 123456789ns;
  r.Act = {"mode", 9};
  // An optional holding an empty list is not equal to an empty optional, so this must come back as
  // a list and not as null.
  r.Names = std::vector<std::string>{};
  Record back;
  ASSERT_TRUE(DecodeJsonValue(EncodeJson(r), back).has_value());
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace brix
