/*
 * Checks the message type end to end: decoding a JSON payload into an envelope and a typed value,
 * encoding it again, reading the value through typed getters and building new messages. Payloads
 * go through NewMessageFromBytes, which checks the syntax, then fills the envelope and converts
 * "val" as "val_t" tells it. Problems show up as an error or as a log line, so many tests compare
 * both against exact texts. Several tests run a payload through two readers and require the same
 * outcome from each.
 */
#include "brixlib/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "brixlib/log.hpp"
#include "support/log_capture.hpp"

namespace brix {
namespace {

using namespace std::chrono_literals;
using StrMap = std::map<std::string, std::string>;

// A complete message with a float value, used both to check each field and, cut at each length, to
// check refusal. Its tags are null, and the storage, resp_to and topic keys are absent.
constexpr std::string_view kReference =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":null,)"
    R"("props":{"unit":"W"},"ver":"1","corid":"","ctime":"2024-05-01T12:30:45.12+02:00",)"
    R"("uid":"6d3f1c2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f","src":"-"})";

// The constants from here on repeat simdjson's wording letter for letter, as the tests compare
// whole error texts. A simdjson release that rewords a message needs the same change here.
constexpr std::string_view kNoSuchField = "The JSON field referenced does not exist in this object.";
constexpr std::string_view kIncorrectType = "The JSON element does not have the requested type.";
// simdjson's texts for the syntax problems it finds.
constexpr std::string_view kStructure =
    "The JSON document has an improper structure: missing or superfluous commas, braces, missing "
    "keys, etc.";
constexpr std::string_view kNumber = "Problem while parsing a number";
constexpr std::string_view kAtomT = "Problem while parsing an atom starting with the letter 't'";
constexpr std::string_view kAtomN = "Problem while parsing an atom starting with the letter 'n'";
constexpr std::string_view kString = "Problem while parsing a string";
constexpr std::string_view kUnclosed = "A string is opened, but never closed.";
constexpr std::string_view kControl =
    "Within strings, some characters must be escaped, we found unescaped characters";
constexpr std::string_view kTooDeep =
    "The JSON document was too deep (too many nested objects and arrays)";
constexpr std::string_view kEmpty = "Empty: no JSON found";

class MessageTest : public ::testing::Test {
 protected:
  // Captured lines begin with the name of their level, so the prefix picks out warnings, in the
  // order logged, and drops the trace lines about absent keys.
  std::vector<std::string> WarningLines() const {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) {
      if (l.starts_with("warning ")) out.push_back(l);
    }
    return out;
  }

  skelmor::testing::LogCapture log_;  // at trace level
};

// Braces are doubled because this is a format string. The value is pasted in as raw JSON, so a
// text has to bring its own quotes: "int" and 5 give
// {"type":"t","serv":"s","val_t":"int","val":5}.
std::string withValue(std::string_view valueType, std::string_view val) {
  return fmt::format(R"({{"type":"t","serv":"s","val_t":"{}","val":{}}})", valueType, val);
}

// Decodes a payload that the test expects to be good. On an error it records the failure and hands
// back an empty message instead of a null pointer, so the caller can go on dereferencing and the
// remaining cases still run.
BrixMessagePtr mustDecode(std::string_view payload) {
  auto msg = NewMessageFromBytes(payload);
  EXPECT_TRUE(msg.has_value()) << (msg ? "" : msg.error().Text());
  return msg ? *msg : std::make_shared<BrixMessage>();
}

TEST_F(MessageTest, EveryValueTypeDecodesAndSurvivesARoundTrip) {
  // Some rows fix a conversion: a float may be written as 7, the number 1 in a str_array becomes
  // the text "1", a bin value stays base64 text, and with type null the given [1,2] is ignored.
  const struct {
    const char* valueType;
    const char* val;
    Value want;
  } kCases[] = {
      {"string", R"("a \"q\" \u00e9\n")", std::string("a \"q\" \xC3\xA9\n")},
      {"int", "-42", -42LL},
      {"int", "9223372036854775807", std::numeric_limits<long long>::max()},
      {"float", "1234.5", 1234.5},
      {"float", "7", 7.0},
      {"float", "1e-7", 1e-7},
      {"bool", "true", true},
      {"null", "[1,2]", std::monostate{}},
      {"bin", R"("AAEC/w==")", std::string("AAEC/w==")},
      {"str_array", R"(["a","",1])", std::vector<std::string>{"a", "", "1"}},
      {"int_array", "[1,-2,3]", std::vector<long>{1, -2, 3}},
      {"float_array", "[0.1,2,1e21]", std::vector<double>{0.1, 2, 1e21}},
      {"bool_array", "[true,false]", std::vector<bool>{true, false}},
      {"str_map", R"({"b":"2","a":"1"})", StrMap{{"a", "1"}, {"b", "2"}}},
      {"int_map", R"({"x":-7})", std::map<std::string, long>{{"x", -7}}},
      {"float_map", R"({"p":0.5,"q":3})", std::map<std::string, double>{{"p", 0.5}, {"q", 3}}},
      {"bool_map", R"({"on":false})", std::map<std::string, bool>{{"on", false}}},
      {"str_array", "[]", std::vector<std::string>{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.valueType) + " " + c.val);
    auto msg = mustDecode(withValue(c.valueType, c.val));
    EXPECT_EQ(msg->Value, c.want);
    auto json = msg->SerializeToJson();
    ASSERT_TRUE(json.has_value()) << json.error().Text();
    auto again = mustDecode(*json);
    // Compares the messages and not the JSON, since the text may change on the way: ["a","",1]
    // comes back as ["a","","1"] yet means the same list.
    EXPECT_EQ(*again, *msg) << *json;
  }
}

TEST_F(MessageTest, ObjectValueIsKeptRawAndReEncodedByteForByte) {
  constexpr std::string_view kObject = R"({ "b" : [1, 2.50, {"x":null}],"a":"\u00e9" })";
  // The two spaces added here lie after the closing brace and are not part of the value, so they
  // must not turn up in ValueObj.
  auto msg = mustDecode(withValue("object", std::string(kObject) + "  "));
  EXPECT_EQ(msg->ValueObj, kObject);
  // An object lives in ValueObj alone; the typed Value stays empty.
  EXPECT_EQ(msg->Value, Value{});
  auto json = msg->SerializeToJson();
  ASSERT_TRUE(json.has_value());
  // The comma at the end of the search text pins where the value stops, so stray spaces after it
  // would be noticed.
  EXPECT_NE(json->find(std::string(R"("val":)") + std::string(kObject) + ","), std::string::npos)
      << *json;
}

TEST_F(MessageTest, DecodeFailuresAndTheirErrors) {
  // A missing, an unknown and an empty val_t give the same error. An int must be spelled as an
  // integer: 1e3 is refused although it equals 1000, and 9223372036854775808 is one above the
  // largest 64-bit value. A scalar in quotes is refused as well, unlike a quoted number inside a
  // list or map. Errors in props, tags and storage name the exact member, such as tags[1].
  const struct {
    std::string payload;
    std::string want;
  } kCases[] = {
      {R"({"type":"t","val":1})", "Unknown value type"},
      {withValue("decimal", "1"), "Unknown value type"},
      {withValue("", "1"), "Unknown value type"},
      {withValue("int", "1.5"), R"(val=int err: invalid integer "1.5")"},
      {withValue("int", "1e3"), R"(val=int err: invalid integer "1e3")"},
      {withValue("int", "9223372036854775808"),
       R"(val=int err: integer "9223372036854775808" out of range)"},
      {withValue("int", R"("5")"), "val=int err: " + std::string(kIncorrectType)},
      {withValue("float", R"("1.5")"), "val=float err: " + std::string(kIncorrectType)},
      {withValue("bool", R"("true")"), "val=bool err: " + std::string(kIncorrectType)},
      {withValue("string", "null"), "val=string err: " + std::string(kIncorrectType)},
      {withValue("int_array", R"({"a":1})"), "val=int_array err: " + std::string(kIncorrectType)},
      {withValue("str_map", R"(["a"])"), "val=str_map err: " + std::string(kIncorrectType)},
      {R"({"val_t":"string"})", "val=string err: " + std::string(kNoSuchField)},
      {R"({"val_t":"object"})", "val=object err: " + std::string(kNoSuchField)},
      {withValue("int_map", R"({"a":1,"b":"x"})"), R"(val=int_map err: invalid integer "x")"},
      {withValue("float_map", R"({"a":"NaN"})"), R"(val=float_map err: invalid float "NaN")"},
      {withValue("bool_map", R"({"a":1})"), R"(val=bool_map err: invalid bool "1")"},
      {R"({"val_t":"null","props":{"unit":5}})",
       R"(json: cannot unmarshal number 5 into field "props[unit]" of type string)"},
      {R"({"val_t":"null","props":"W"})",
       R"(json: cannot unmarshal string into field "props" of type map[string]string)"},
      {R"({"val_t":"null","tags":["a",true]})",
       R"(json: cannot unmarshal bool into field "tags[1]" of type string)"},
      {R"({"val_t":"null","tags":{}})",
       R"(json: cannot unmarshal object into field "tags" of type []string)"},
      {R"({"val_t":"null","storage":{"strategy":["x"]}})",
       R"(json: cannot unmarshal array into field "storage.strategy" of type string)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    auto msg = NewMessageFromBytes(c.payload);
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Text(), c.want);
  }
}

TEST_F(MessageTest, ValueErrorKeepsItsCause) {
  auto msg = NewMessageFromBytes(withValue("int", "1.5"));
  ASSERT_FALSE(msg.has_value());
  // Message() gives the outer layer alone, while Text() would append the cause.
  EXPECT_EQ(msg.error().Message(), "val=int err");
  ASSERT_NE(msg.error().Cause(), nullptr);
  EXPECT_EQ(msg.error().Cause()->Text(), R"(invalid integer "1.5")");
}

TEST_F(MessageTest, ListElementsThatFailAreSkippedAndLogged) {
  // A bad list element costs only itself: [1,"x",3] gives 1 and 3 and one warning. Quoted numbers
  // are taken, so "7" is read, but " 8" fails on its space and 1.0 on its spelling. A str_array
  // takes the raw JSON of elements that are not texts, so [1, 2] keeps its inner space. The map
  // rows show the same conversions for members.
  const struct {
    const char* valueType;
    const char* val;
    Value want;
    std::vector<std::string> warnings;
  } kCases[] = {
      {"int_array", R"([1,"x",3])", std::vector<long>{1, 3},
       {R"(warning [brixlib] Parse VTypeIntArray err: invalid integer "x")"}},
      {"int_array", R"(["7"," 8",1.0])", std::vector<long>{7},
       {R"(warning [brixlib] Parse VTypeIntArray err: invalid integer " 8")",
        R"(warning [brixlib] Parse VTypeIntArray err: invalid integer "1.0")"}},
      {"int_array", "[99999999999999999999]", std::vector<long>{},
       {R"(warning [brixlib] Parse VTypeIntArray err: integer "99999999999999999999" out of range)"}},
      {"str_array", R"([1,"a",true,null,[1, 2]])",
       std::vector<std::string>{"1", "a", "true", "null", "[1, 2]"},
       {}},
      {"float_array", R"(["2.5","inf",1e400,-0.5])", std::vector<double>{2.5, -0.5},
       {R"(warning [brixlib] Parse VTypeFloatArray err: invalid float "inf")",
        R"(warning [brixlib] Parse VTypeFloatArray err: float "1e400" out of range)"}},
      {"bool_array", R"([true,"false","yes",0])", std::vector<bool>{true, false},
       {R"(warning [brixlib] Parse VTypeBoolArray err: invalid bool "yes")",
        R"(warning [brixlib] Parse VTypeBoolArray err: invalid bool "0")"}},
      {"bool_map", R"({"a":"true"})", std::map<std::string, bool>{{"a", true}}, {}},
      {"str_map", R"({"n":12,"s":"x"})", StrMap{{"n", "12"}, {"s", "x"}}, {}},
      {"int_map", R"({"q":"-3"})", std::map<std::string, long>{{"q", -3}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.valueType) + " " + c.val);
    // The capture lasts for the whole test, so without clearing it the warnings of earlier rows
    // would be counted against this one.
    log_.Clear();
    auto msg = mustDecode(withValue(c.valueType, c.val));
    EXPECT_EQ(msg->Value, c.want);
    EXPECT_EQ(WarningLines(), c.warnings);
  }
}

TEST_F(MessageTest, MissingEnvelopeKeysAreLoggedInOrderAndLeftEmpty) {
  // The uid is present but is a number, which separates a wrong kind from an absent key: both
  // leave the field empty, but the logged reason differs.
  auto msg = mustDecode(R"({"val_t":"null","uid":7})");
  EXPECT_EQ(msg->Interface, "");
  EXPECT_EQ(msg->UID, "");
  const std::string missing(kNoSuchField);
  // The whole log is compared, levels and order included. Missing type and serv are warnings, the
  // other keys only trace lines. The uid line comes third although uid is the last key of the
  // payload, so the order is the decoder's own.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                        "warning [brixlib] NewMessageFromBytes type err: " + missing,
                        "warning [brixlib] NewMessageFromBytes serv err: " + missing,
                        "trace [brixlib] NewMessageFromBytes uid err: " + std::string(kIncorrectType),
                        "trace [brixlib] NewMessageFromBytes coreid err: " + missing,
                        "trace [brixlib] NewMessageFromBytes ctime err: " + missing,
                        "trace [brixlib] NewMessageFromBytes resp_t err: " + missing,
                        "trace [brixlib] NewMessageFromBytes src err: " + missing,
                        "trace [brixlib] NewMessageFromBytes topic err: " + missing,
                        "trace [brixlib] NewMessageFromBytes ver err: " + missing,
                    }));
}

TEST_F(MessageTest, FailuresThatAreAlsoWarned) {
  // Here a problem is reported twice, as an error to the caller and as a warning in the log. In a
  // map one bad member refuses the whole value, where a list would merely have dropped the
  // element.
  const struct {
    std::string payload;
    std::string error;
    std::string warning;
  } kCases[] = {
      {withValue("float_map", R"({"a":1,"b":"x","c":2})"), R"(val=float_map err: invalid float "x")",
       R"(warning [brixlib] Parse VTypeFloatMap err: invalid float "x")"},
      {R"({"type":"a","serv":"b"})", "Unknown value type",
       "warning [brixlib] NewMessageFromBytes val_t err: " + std::string(kNoSuchField)},
      {withValue("bin", "5"), "val=bin err: " + std::string(kIncorrectType),
       "warning [brixlib] GetString val err: " + std::string(kIncorrectType)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    log_.Clear();
    auto msg = NewMessageFromBytes(c.payload);
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Text(), c.error);
    // Comparing with a list of one also proves that nothing else was warned about.
    EXPECT_EQ(WarningLines(), std::vector<std::string>{c.warning});
  }
}

TEST_F(MessageTest, KeysMayComeInAnyOrder) {
  // The value stands before val_t, so it cannot be converted when it is met: the decoder has to
  // know the type first, wherever that key stands.
  auto scalar = mustDecode(R"({"val":7,"props":{"u":"W"},"serv":"s","val_t":"int","type":"t"})");
  EXPECT_EQ(scalar->Value, Value{7LL});
  EXPECT_EQ(scalar->Properties, (Props{{"u", "W"}}));
  auto list = mustDecode(R"({"tags":["x"],"val":["a",1],"val_t":"str_array"})");
  EXPECT_EQ(list->Value, (Value{std::vector<std::string>{"a", "1"}}));
  EXPECT_EQ(list->Tags, Tags{"x"});
}

TEST_F(MessageTest, ReferenceMessageDecodesEveryField) {
  auto msg = mustDecode(kReference);
  EXPECT_EQ(msg->Interface, "evt.meter.report");
  EXPECT_EQ(msg->Service, "meter_elec");
  EXPECT_EQ(msg->ValueType, "float");
  EXPECT_EQ(msg->Value, Value{1234.5});
  // A null key and an absent one, such as storage below, both read as nullopt.
  EXPECT_EQ(msg->Tags, std::nullopt);
  EXPECT_EQ(msg->Properties, (Props{{"unit", "W"}}));
  EXPECT_EQ(msg->Storage, std::nullopt);
  EXPECT_EQ(msg->Version, "1");
  EXPECT_EQ(msg->CorrelationID, "");
  EXPECT_EQ(msg->CreationTime, "2024-05-01T12:30:45.12+02:00");
  EXPECT_EQ(msg->UID, "6d3f1c2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f");
  EXPECT_EQ(msg->Source, "-");
  EXPECT_EQ(msg->ResponseToTopic, "");
  EXPECT_EQ(msg->Topic, "");
  // The absent resp_to and topic keys are logged at trace level only, so an ordinary message
  // causes no warnings.
  EXPECT_TRUE(WarningLines().empty());
}

TEST_F(MessageTest, OptionalKeysPresentAbsentOrNull) {
  // Absent and null both mean not set, while {} and [] are set but empty, a difference the
  // optionals must keep. In the last row the later "a" wins, null members become empty texts,
  // "Strategy" matches in spite of its capital, and the unknown "z" is ignored.
  const struct {
    // Starts with a comma when not empty, because it is appended after the val_t member.
    const char* extra;
    std::optional<Props> props;
    std::optional<Tags> tags;
    std::optional<Storage> storage;
  } kCases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {R"(,"props":null,"tags":null,"storage":null)", std::nullopt, std::nullopt, std::nullopt},
      {R"(,"props":{},"tags":[],"storage":{})", Props{}, Tags{}, Storage{}},
      {R"(,"props":{"a":"1","a":"2","n":null},"tags":["x",null],"storage":{"Strategy":"s","sub_value":"v","z":1})",
       Props{{"a", "2"}, {"n", ""}}, Tags{"x", ""}, Storage{"s", "v"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.extra);
    auto msg = mustDecode(std::string(R"({"val_t":"null")") + c.extra + "}");
    EXPECT_EQ(msg->Properties, c.props);
    EXPECT_EQ(msg->Tags, c.tags);
    EXPECT_EQ(msg->Storage, c.storage);
  }
}

TEST_F(MessageTest, HostilePayloadsFailOrDecodeWithoutHarm) {
  // Only errors are logged from here on, so the odd payloads and the many cuts below do not fill
  // the capture with lines.
  log::Logger::Instance().SetLevel(log::Level::Error);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // With the enclosing message object this makes 1 + 1023 = 1024 levels, the depth that is still
  // accepted; it guards the limit from below while the 100000 levels above overshoot it.
  const std::string deepest = std::string(1023, '[') + std::string(1023, ']');  // the root is 1
  // 8 << 20 is 8388608, so the text alone takes 8 MiB.
  const std::string huge = withValue("string", "\"" + std::string(8 << 20, 'x') + "\"");
  // An array or a bare text is valid JSON without a val_t to find, so it fails on the value type
  // and not on syntax. The NUL row passes a length of 18, 16 bytes of JSON and two NULs, since a
  // string built from the literal alone would stop at the first NUL. Repeated keys are accepted.
  const struct {
    std::string name;
    std::string payload;
    std::string wantError;  // empty: decodes
  } kCases[] = {
      {"empty", "", "invalid JSON: " + std::string(kEmpty)},
      {"not json", "hello world", "invalid JSON: " + std::string(kStructure)},
      {"array", "[1,2,3]", "Unknown value type"},
      {"scalar", "\"val_t\"", "Unknown value type"},
      {"truncated", std::string(kReference.substr(0, kReference.size() - 1)),
       "invalid JSON: " + std::string(kStructure)},
      {"mismatched brackets elsewhere", R"({"val_t":"null","x":[}})",
       "invalid JSON: " + std::string(kStructure)},
      {"deep value", withValue("object", deep), "invalid JSON: " + std::string(kTooDeep)},
      {"deepest value allowed", withValue("object", deepest), ""},
      {"deep document", deep, "invalid JSON: " + std::string(kTooDeep)},
      {"deep props", R"({"val_t":"null","props":{"a":)" + deep + "}}",
       "invalid JSON: " + std::string(kTooDeep)},
      {"huge", huge, ""},
      {"odd kinds", R"({"type":5,"serv":[],"val_t":"null","uid":{}})", ""},
      {"nul bytes", std::string("{\"val_t\":\"null\"}\0\0", 18),
       "invalid JSON: " + std::string(kStructure)},
      {"duplicate keys", R"({"val_t":"int","val":1,"val_t":"bool","val":true})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto msg = NewMessageFromBytes(c.payload);
    if (c.wantError.empty()) {
      EXPECT_TRUE(msg.has_value()) << msg.error().Text();
    } else {
      // An assertion, because the next line reads the error, which exists only when decoding
      // failed.
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().Text(), c.wantError);
    }
  }
  // Every cut of the reference message is refused as a document cut short.
  for (std::size_t n = 0; n < kReference.size(); ++n) {
    SCOPED_TRACE(kReference.substr(0, n));
    // The lengths run from 0 to one less than the full size, so the complete message is left out.
    auto cut = NewMessageFromBytes(kReference.substr(0, n));
    ASSERT_FALSE(cut.has_value());
    // Only the prefix is compared, since the problem found depends on the cut: no bytes at all are
    // reported as empty, while a cut inside a key leaves an open string.
    EXPECT_TRUE(cut.error().Text().starts_with("invalid JSON: ")) << cut.error().Text();
  }
}

// The same payload with an extra key whose name has an escape in front, which sends it through
// the reader that works on the payload's text rather than on the DOM.
std::string viaTextReader(std::string_view payload) {
  const std::size_t open = payload.find('{');
  const std::size_t next = payload.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string_view::npos && payload[next] == '}';
  return std::string(payload.substr(0, open + 1)) + (empty ? R"("\u007a":0)" : R"("\u007a":0,)") +
         std::string(payload.substr(open + 1));
}

// Each malformed payload beside its well-formed twin: the first is refused with the syntax
// problem named, the second decodes, to the same message through either reader.
TEST_F(MessageTest, MalformedJsonIsRefusedAndItsWellFormedTwinAccepted) {
  // Ends right after the colon of val_t, so each row goes on with the type and the rest of the
  // object, its closing brace included.
  const std::string head = R"({"type":"t","serv":"s","val_t":)";
  // Each pair differs in little more than the one fault, so a refusal can be blamed on that fault
  // and not on something else in the payload. Several faults sit in keys the message ignores,
  // which shows that skipped values are checked as well.
  const struct {
    std::string name;
    std::string malformed;
    std::string_view problem;
    std::string wellFormed;
  } kCases[] = {
      {"bad literal in a skipped key", head + R"("int","val":1,"zz":tru})", kAtomT,
       head + R"("int","val":1,"zz":true})"},
      {"leading zero in an int", head + R"("int","val":01})", kNumber, head + R"("int","val":1})"},
      {"leading zero in a float", head + R"("float","val":-01.5})", kNumber,
       head + R"("float","val":-1.5})"},
      {"trailing comma in the object", head + R"("int","val":1,})", kStructure,
       head + R"("int","val":1})"},
      {"extra closing brace", head + R"("int","val":1}})", kStructure, head + R"("int","val":1})"},
      {"malformed object value", head + R"("object","val":{"a":[1,2,}})", kStructure,
       head + R"("object","val":{"a":[1,2]}})"},
      {"trailing garbage", head + R"("int","val":1} x)", kStructure,
       head + "\"int\",\"val\":1} \n"},
      {"second object", head + R"("null"}{})", kStructure, head + R"("null"})"},
      {"truncated", head + R"("int","val":1)", kStructure, head + R"("int","val":1})"},
      {"cut inside a string", head + R"("string","val":"ab)", kUnclosed,
       head + R"("string","val":"ab"})"},
      {"missing colon", head + R"("int","val" 1})", kStructure, head + R"("int","val": 1})"},
      {"missing comma", head + R"("int" "val":1})", kStructure, head + R"("int", "val":1})"},
      {"unquoted key", head + R"("int",val:1})", kStructure, head + R"("int","val":1})"},
      {"fraction without digits", head + R"("float","val":1.})", kNumber,
       head + R"("float","val":1.0})"},
      {"exponent without digits", head + R"("float","val":1e})", kNumber,
       head + R"("float","val":1e0})"},
      {"plus sign", head + R"("float","val":+1})", kStructure, head + R"("float","val":1})"},
      {"bad number in a list", head + R"("int_array","val":[1,02]})", kNumber,
       head + R"("int_array","val":[1,2]})"},
      {"bad literal in a list of texts", head + R"("str_array","val":[nul]})", kAtomN,
       head + R"("str_array","val":[null]})"},
      {"trailing comma in a map", head + R"("str_map","val":{"a":"1",}})", kStructure,
       head + R"("str_map","val":{"a":"1"}})"},
      {"bad escape in a skipped key", head + R"("null","zz":"\x"})", kString,
       head + R"("null","zz":"\\x"})"},
      {"short unicode escape", head + R"("string","val":"\u12"})", kString,
       head + R"("string","val":"\u0012"})"},
      {"control character in a string", head + "\"string\",\"val\":\"a\tb\"}", kControl,
       head + R"("string","val":"a\tb"})"},
      {"bad props member", head + R"("null","props":{"a":"1" "b":"2"}})", kStructure,
       head + R"("null","props":{"a":"1","b":"2"}})"},
      {"bad tags", head + R"("null","tags":["a",]})", kStructure, head + R"("null","tags":["a"]})"},
      {"bad storage", head + R"("null","storage":{"strategy":}})", kStructure,
       head + R"("null","storage":{"strategy":"x"}})"},
      // Numbers beyond a double's range are well-formed; a malformed one beside them is not.
      {"bad number beside a huge one", head + R"("int","val":1,"zz":[1e400,00]})", kNumber,
       head + R"("int","val":1,"zz":[1e400,-1e400,99999999999999999999999]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = NewMessageFromBytes(c.malformed);
    ASSERT_FALSE(refused.has_value()) << c.malformed;
    // The text carries no "val=..." part even where the fault is inside the value, so a syntax
    // problem is reported as such and not as a failed conversion.
    EXPECT_EQ(refused.error().Text(), "invalid JSON: " + std::string(c.problem));
    auto accepted = NewMessageFromBytes(c.wellFormed);
    ASSERT_TRUE(accepted.has_value()) << c.wellFormed << ": " << accepted.error().Text();
    auto again = NewMessageFromBytes(viaTextReader(c.wellFormed));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    // The first star opens the result and the second the message pointer; with one star less, two
    // distinct pointers would be compared.
    EXPECT_EQ(**again, **accepted);
  }
  // The loop shows that the readers agree on this message, not what it holds, so the raw text of
  // the object is checked once here.
  auto object = mustDecode(head + R"("object","val":{"a":[1,2]}})");
  EXPECT_EQ(object->ValueObj, R"({"a":[1,2]})");
}

// Most messages are read from the DOM the syntax check builds; the rest from the payload's text.
// Where the DOM has lost something (the sign of -0, a number's spelling) both must still agree;
// the encoded text tells -0 from 0, which == does not.
TEST_F(MessageTest, BothReadersGiveTheSameMessage) {
  // The numbers sit where a conversion may go astray: 18446744073709551615 is 2^64 - 1 and too
  // large for a signed integer, 9007199254740993 is 2^53 + 1 and has no exact double, and 1e-400
  // underflows to 0. Other rows repeat keys, give envelope fields the wrong kind, or fail on
  // purpose, such as a string type without a val.
  const char* kCases[] = {
      R"({"val_t":"float","val":-0,"ctime":"2024-05-01T10:00:00Z"})",
      R"({"val_t":"float","val":0,"ctime":"2024-05-01T10:00:00-01:00"})",
      R"({"ctime":"2024-05-01T10:00:00-01:00","val_t":"float","val":-0})",
      R"({"val_t":"float","val":18446744073709551615})",
      R"({"val_t":"float","val":9007199254740993})",
      R"({"val_t":"float","val":-9223372036854775808})",
      R"({"val_t":"float","val":1e-400})",
      // A 70-digit mantissa, which the text reader once turned into 2e-52 (a fuzzer's finding).
      R"({"val_t":"float","val":0.3427777777777777777777777777777777777777777777777777777777777777777775})",
      // An exponent of 25 digits: an underflow, 0 through either reader (another finding).
      R"({"val_t":"float","val":5.342777777771e-4077777777777577777777775})",
      R"({"val_t":"int","val":-9223372036854775808})",
      R"({"val_t":"int","val":-0})",
      R"({"val_t":"bool","val":false,"val":true})",
      R"({"val":"x","type":"a","val_t":"string","type":"b","val_t":"int"})",
      R"({"val_t":"bin","val":"AAEC/w=="})",
      R"({"val_t":"null","props":{"a":"1","a":null,"b":"2"},"tags":[null,"t"],"storage":null})",
      R"({"val_t":"null","props":null,"tags":null,"props":{"a":5}})",
      R"({"type":1,"serv":null,"val_t":"null","uid":[],"corid":{},"src":true})",
      R"({"val_t":"str_map","val":{"a":"1"}})",
      R"({"val_t":"int","val":1.0})",
      R"({"val_t":"string"})",
      R"({"val_t":"null","props":{"a":true}})",
  };
  for (const char* payload : kCases) {
    SCOPED_TRACE(payload);
    auto viaDom = NewMessageFromBytes(payload);
    auto viaText = NewMessageFromBytes(viaTextReader(payload));
    // The readers must agree on success before either result is opened, as the branches below look
    // at only one of them to choose.
    ASSERT_EQ(viaDom.has_value(), viaText.has_value());
    if (viaDom) {
      EXPECT_EQ(**viaDom, **viaText);
      // The encoded texts also have to match, which catches differences that compare as equal.
      EXPECT_EQ((*viaDom)->SerializeToJson().value(), (*viaText)->SerializeToJson().value());
    } else {
      // Agreeing on failure is not enough; the caller must get the same error text whichever
      // reader ran.
      EXPECT_EQ(viaDom.error().Text(), viaText.error().Text());
    }
  }
}

TEST_F(MessageTest, KeysMatchOnlyAsWrittenInFull) {
  // The near misses are too short, too long, differently cased or followed by a space. The values
  // of tagz and storages would be the wrong kind for tags and storage, so taking them for those
  // keys would make decoding fail instead of passing unseen.
  const std::string kNearMisses =
      R"({"typ":"a","types":"b","Type":"c","serv ":"d","val_":"e","tagz":[1],"storages":1,)"
      R"("val_t":"null"})";
  // The first two payloads take the near misses through both readers. In the third the key spells
  // "type" once unescaped, yet it must not match, because keys are compared as they are written.
  for (const auto& payload : {kNearMisses, viaTextReader(kNearMisses),
                              std::string(R"({"t\u0079pe":"a","val_t":"null"})")}) {
    SCOPED_TRACE(payload);
    auto msg = mustDecode(payload);
    EXPECT_EQ(msg->Interface, "");
    EXPECT_EQ(msg->Service, "");
    EXPECT_EQ(msg->Tags, std::nullopt);
    EXPECT_EQ(msg->Storage, std::nullopt);
  }
}

// Inputs a coverage-guided fuzzer found: each read again from a document simdjson had given up on
// (through "val" and through the raw text of an "object" value), which crashed the process.
// simdjson's portable kernel (the only one on 32-bit ARM; SIMDJSON_FORCE_IMPLEMENTATION=fallback
// elsewhere) meets another problem first in the second payload than its SIMD kernels do.
TEST_F(MessageTest, PayloadsThatOnceCrashedTheDecoderAreRefused) {
  // The payloads are kept exactly as found, since their odd nesting is what led to the crash;
  // tidying them would lose the case.
  const struct {
    std::string_view payload;
    std::string_view problem;
    std::string_view portableKernelProblem;
  } kCases[] = {
      {R"({"":{},"val_t":"float_map","val":l,"props":{]})", kStructure, kStructure},
      {R"({"vab":{"x":1.5},"val_t":"float_map","val":1234.~,"tags":null,"props":{"unit{"val_t":"bool_arrayt":"bool_array","{":"W"}"}vab":me,"false"","{"va,null]}})",
       kNumber, kUnclosed},
      {R"({"val":{:},"val_t":"object","storage":{,{})", kStructure, kStructure},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    auto msg = NewMessageFromBytes(c.payload);
    ASSERT_FALSE(msg.has_value());
    // Either problem is accepted, so the test holds whichever kernel simdjson picks on the
    // machine.
    EXPECT_THAT(msg.error().Text(),
                ::testing::AnyOf("invalid JSON: " + std::string(c.problem),
                                 "invalid JSON: " + std::string(c.portableKernelProblem)));
  }
}

// Escaped lone surrogates are text, not syntax: they read as U+FFFD like bytes that are not UTF-8,
// while a surrogate pair reads as its character.
TEST_F(MessageTest, EscapedLoneSurrogatesAreReadAsReplacementCharacters) {
  const struct {
    const char* val;
    // Some expected texts are split into two literals because b and A are hex digits: written in
    // one piece, they would be read as part of the \xBD escape.
    std::string want;
  } kCases[] = {
      {R"("a\ud800b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\uDC00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00\\ud800")", "\xF0\x9F\x98\x80\\ud800"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.val);
    EXPECT_EQ(mustDecode(withValue("string", c.val))->Value, Value{c.want});
  }
  // The same reading applies to envelope texts and to the keys of props, here in a message that
  // also carries a number beyond the range of a double.
  auto msg = mustDecode(R"({"type":"\udbff","val_t":"null","props":{"u\udfff":"x"},"zz":1e400})");
  EXPECT_EQ(msg->Interface, "\xEF\xBF\xBD");
  EXPECT_EQ(msg->Properties, (Props{{"u\xEF\xBF\xBD", "x"}}));
}

TEST_F(MessageTest, InvalidUtf8IsReadAsReplacementCharacters) {
  // The byte ff can never occur in UTF-8, and the final c3 opens a two-byte character whose second
  // byte is missing. Each becomes one U+FFFD, while the complete pair c3 a9 stays the letter it
  // encodes.
  auto msg = mustDecode("{\"type\":\"a\xff\",\"val_t\":\"string\",\"val\":\"\xc3\xa9\xc3\"}");
  EXPECT_EQ(msg->Interface, "a\xEF\xBF\xBD");
  EXPECT_EQ(msg->Value, Value{std::string("\xC3\xA9\xEF\xBF\xBD")});
}

TEST_F(MessageTest, EncodingWritesKeysInOrderAndLeavesOutEmptyOptionalOnes) {
  // A message with few fields set. Unset tags and props are still written as null and corid as an
  // empty text, while storage, resp_to, src and topic are left out.
  BrixMessage msg;
  msg.Interface = "cmd.x";
  msg.Service = "svc";
  msg.ValueType = "null";
  msg.Version = "1";
  msg.CreationTime = "c";
  msg.UID = "u";
  EXPECT_EQ(msg.SerializeToJson(),
            R"({"type":"cmd.x","serv":"svc","val_t":"null","val":null,"tags":null,"props":null,)"
            R"("ver":"1","corid":"","ctime":"c","uid":"u"})");

  // Now the optional fields are set as well. Map keys come out in byte order, so "B" precedes "a"
  // and the two-byte letter comes last. The empty first member of storage is omitted, and ctime
  // and uid follow src although they were set long before it.
  msg.ValueType = "str_map";
  msg.Value = StrMap{{"b", "2"}, {"B", "1"}, {"\xC3\xA9", "3"}, {"a", "0"}};
  msg.Tags = Tags{"t1"};
  msg.Properties = Props{{"z", "1"}, {"m", "\"q\"\n"}};
  msg.Storage = Storage{"", "sv"};
  msg.CorrelationID = "k";
  msg.ResponseToTopic = "r";
  msg.Source = "s";
  msg.Topic = "tp";
  EXPECT_EQ(msg.SerializeToJson(),
            R"({"type":"cmd.x","serv":"svc","val_t":"str_map","val":{"B":"1","a":"0","b":"2","é":"3"},)"
            R"("tags":["t1"],"props":{"m":"\"q\"\n","z":"1"},"storage":{"sub_value":"sv"},"ver":"1",)"
            R"("corid":"k","resp_to":"r","src":"s","ctime":"c","uid":"u","topic":"tp"})");
}

TEST_F(MessageTest, EncodedValues) {
  const struct {
    Value value;
    const char* want;
  } kCases[] = {
      {std::vector<double>{0.1, 1e21, 1e-7, 100, -2.5}, "[0.1,1e+21,1e-7,100,-2.5]"},
      {5L, "5"},
      // The native unsigned integer: 64 bits here, 32 bits on the hub.
      {std::numeric_limits<unsigned long>::max(),
       sizeof(unsigned long) == 8 ? "18446744073709551615" : "4294967295"},
      {std::string("tab\t\x01\x7f"), R"("tab\t\u0001)" "\x7f" R"(")"},
      {std::string("bad\xff\xc3"), R"("bad\ufffd\ufffd")"},
      {nlohmann::ordered_json{{"z", 1}, {"a", nullptr}}, R"({"z":1,"a":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    BrixMessage msg;
    // ValueType is left unset, so the encoding follows from what Value holds.
    msg.Value = c.value;
    auto json = msg.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    // The comma marks the end of the value, so a longer number that merely starts with the
    // expected digits does not pass.
    EXPECT_NE(json->find(std::string(R"("val":)") + c.want + ","), std::string::npos) << *json;
  }
}

TEST_F(MessageTest, NonFiniteFloatsCannotBeEncoded) {
  BrixMessage msg;
  // JSON has no spelling for NaN, and a single one in a list makes the whole message fail instead
  // of being dropped or written as null.
  msg.Value = std::vector<double>{1, std::nan("")};
  auto json = msg.SerializeToJson();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().Text(), "json: unsupported value: NaN");
  // A single value is checked like a list element, and the error names the sign of the infinity.
  msg.Value = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(msg.SerializeToJson().error().Text(), "json: unsupported value: -Inf");
}

TEST_F(MessageTest, TypedGetters) {
  // Turns a success into "ok", so a getter that wrongly succeeds shows up as a text mismatch
  // instead of an access to an error that is not there.
  const auto err = [](const auto& r) { return r ? std::string("ok") : r.error().Text(); };
  auto decodedInt = mustDecode(withValue("int", "5"));
  EXPECT_EQ(decodedInt->GetIntValue(), 5L);
  // In these errors type= names the type asked for and exp= the type held, both in Go spelling. A
  // decoded integer is a long long, shown as int64, and it is not converted to a float on request.
  EXPECT_EQ(err(decodedInt->GetFloatValue()), "invalid value=5 type=float64 exp=int64");

  BrixMessage msg;
  // A message without a value reports <nil> both for the value and for the type it holds.
  EXPECT_EQ(err(msg.GetIntValue()), "invalid value=<nil> type=int exp=<nil>");
  msg.Value = 2.5;
  EXPECT_EQ(msg.GetFloatValue(), 2.5);
  EXPECT_EQ(err(msg.GetIntValue()), "invalid value=2.5 type=int exp=float64");
  EXPECT_EQ(err(msg.GetBoolValue()), "invalid value=2.5 type=bool exp=float64");
  msg.Value = std::string("on");
  EXPECT_EQ(msg.GetStringValue(), "on");
  EXPECT_EQ(err(msg.GetStrMapValue()), "invalid value=on type=map[string]string exp=string");
  msg.Value = true;
  EXPECT_EQ(msg.GetBoolValue(), true);
  msg.Value = std::map<std::string, double>{{"b", 2}, {"a", 0.5}};
  EXPECT_EQ(msg.GetFloatMapValue(), (std::map<std::string, double>{{"a", 0.5}, {"b", 2}}));
  // Maps are printed in key order, so the text stays the same although "b" was given first.
  EXPECT_EQ(err(msg.GetStrMapValue()),
            "invalid value=map[a:0.5 b:2] type=map[string]string exp=map[string]float64");
  msg.Value = StrMap{{"k", "v"}};
  EXPECT_EQ(msg.GetStrMapValue(), (StrMap{{"k", "v"}}));
  EXPECT_EQ(err(msg.GetFloatMapValue()),
            "invalid value=map[k:v] type=map[string]float64 exp=map[string]string");
  msg.Value = std::vector<long>{1, 2};
  EXPECT_EQ(err(msg.GetIntValue()), "invalid value=[1 2] type=int exp=[]int");
}

TEST_F(MessageTest, IntegerGettersCheckTheNativeRange) {
  const auto err = [](const auto& r) { return r ? std::string("ok") : r.error().Text(); };
  constexpr long kMax = std::numeric_limits<long>::max();
  BrixMessage msg;
  msg.Value = static_cast<unsigned long>(kMax);
  EXPECT_EQ(msg.GetIntValue(), kMax);
  // The addition is done on the unsigned type, where it cannot overflow; on a 64-bit target it
  // gives 9223372036854775808, the first value GetIntValue has to refuse.
  msg.Value = static_cast<unsigned long>(kMax) + 1;
  EXPECT_EQ(err(msg.GetIntValue()), fmt::format("uint value {} overflows int", static_cast<unsigned long>(kMax) + 1));
  // The smallest native value must still pass, which checks the lower end of the range where an
  // off-by-one would show.
  msg.Value = static_cast<long long>(std::numeric_limits<long>::min());
  EXPECT_EQ(msg.GetIntValue(), std::numeric_limits<long>::min());
  if constexpr (sizeof(long) < sizeof(long long)) {  // a 32-bit target
    // 3000000000 is above 2147483647, the largest 32-bit long, but fits easily in the long long
    // that decoding yields.
    msg.Value = 3000000000LL;
    EXPECT_EQ(err(msg.GetIntValue()), "int64 value 3000000000 overflows int");
  }
}

// A record for the object tests. JsonFields ties each JSON key to a member, and this table serves
// both directions: EncodeJson writes from it and GetObjectValue fills the members from it.
struct Reading {
  std::string Unit;
  double Value = 0;
  // Optional so that unset differs from 0; with OmitEmpty an unset value leaves the key out.
  std::optional<long> Seq;
  static constexpr auto JsonFields() {
    return std::tuple{Field("unit", &Reading::Unit), Field("value", &Reading::Value),
                      Field("seq", &Reading::Seq, FieldOption::OmitEmpty)};
  }
};

TEST_F(MessageTest, ObjectValueDecodesIntoRecords) {
  // The key matches in spite of its capitals, an integer is taken for the double member, and the
  // unknown "other" is skipped, array and all.
  auto received = mustDecode(withValue("object", R"({"UNIT":"W","value":5,"other":[1]})"));
  Reading r;
  ASSERT_TRUE(received->GetObjectValue(r).has_value());
  EXPECT_EQ(r.Unit, "W");
  EXPECT_EQ(r.Value, 5);

  // Here the object is a Value made by EncodeJson, not text from a payload, and the encoded
  // message must carry its keys in the order of JsonFields.
  auto built = NewMessage("evt.x", "s", "object", EncodeJson(Reading{"kWh", 1.5, 3}), {}, {}, nullptr);
  EXPECT_NE(built->SerializeToJson()->find(R"("val":{"unit":"kWh","value":1.5,"seq":3},)"),
            std::string::npos);
  Reading back;
  // Reads the record straight from the built message, without a decode in between, so
  // GetObjectValue has to serve built messages as well as received ones.
  ASSERT_TRUE(built->GetObjectValue(back).has_value());
  EXPECT_EQ(back.Seq, 3);

  // Decoding succeeds because an object value is not matched against a record at that point; the
  // wrong kind is found only when the record is asked for.
  auto wrong = mustDecode(withValue("object", R"({"value":"high"})"));
  EXPECT_EQ(wrong->GetObjectValue(r).error().Text(),
            R"(json: cannot unmarshal string into field "value" of type float64)");
}

TEST_F(MessageTest, NewMessageFillsTheEnvelope) {
  BrixMessage request;
  request.UID = "req-1";
  // Taken before the messages are built, as the lower bound for the creation time checked below.
  const auto before = std::chrono::system_clock::now();
  // The request's UID becomes the correlation ID of the new message, which ties a reply to its
  // request. The second message gets a null request and so an empty correlation ID.
  auto msg = NewMessage("evt.a", "svc", "int", Value{7L}, Props{{"p", "1"}}, Tags{"t"}, &request);
  auto plain = NewStrMapMessage("evt.b", "svc", StrMap{{"k", "v"}}, std::nullopt, std::nullopt, nullptr);

  EXPECT_EQ(msg->Interface, "evt.a");
  EXPECT_EQ(msg->Service, "svc");
  EXPECT_EQ(msg->ValueType, "int");
  EXPECT_EQ(msg->Value, Value{7L});
  EXPECT_EQ(msg->Properties, (Props{{"p", "1"}}));
  EXPECT_EQ(msg->Tags, Tags{"t"});
  EXPECT_EQ(msg->Version, "1");
  EXPECT_EQ(msg->CorrelationID, "req-1");
  EXPECT_EQ(plain->CorrelationID, "");
  EXPECT_EQ(plain->ValueType, "str_map");
  EXPECT_EQ(plain->GetStrMapValue(), (StrMap{{"k", "v"}}));

  // 2024-05-01T12:30:45.12+02:00: milliseconds without trailing zeros, local zone.
  const std::string& ctime = msg->CreationTime;
  // Index 10 comes right after the ten characters of a date such as 2024-05-01.
  EXPECT_EQ(ctime[10], 'T');
  auto dot = ctime.find('.');
  // A message created on a whole second has no fraction and so no dot, and then there is nothing
  // to check.
  if (dot != std::string::npos) {
    // The search for the zone starts at the dot so that it does not stop at a dash of the date. In
    // 45.12+02:00 it finds the plus, and the character before it is 2.
    EXPECT_NE(ctime[ctime.find_first_of("Z+-", dot) - 1], '0') << ctime;
  }
  auto created = msg->GetCreationTime();
  // The text keeps milliseconds only, so the bound is rounded down too: a message created within
  // the same millisecond would otherwise seem older than the moment before it.
  EXPECT_GE(created, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(created, std::chrono::system_clock::now());

  for (const auto& uid : {msg->UID, plain->UID}) {
    ASSERT_EQ(uid.size(), 36u) << uid;
    // Only lower-case hex digits and dashes are allowed. The next two checks look at the version
    // digit at index 14, which is 4 for a random UUID, and at the variant digit at index 19, whose
    // top bits 10 leave 8, 9, a or b.
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uid;
    EXPECT_EQ(uid[14], '4') << uid;
    EXPECT_NE(std::string_view("89ab").find(uid[19]), std::string_view::npos) << uid;
  }
  EXPECT_NE(msg->UID, plain->UID);
}

TEST_F(MessageTest, ParseTimeForms) {
  using std::chrono::sys_days;
  // The one moment that most rows spell in different ways: 12:00 at +02:00 and 09:00 at -01:00 are
  // both 10:00 UTC.
  const TimePoint tenUtc = sys_days{std::chrono::year{2024} / 5 / 1} + 10h;
  // The separator may be T or a space, the offset may lack its colon, and a fraction is optional.
  // A time without a zone is not taken as UTC but gives kZeroTime. So do the well-formed dates in
  // the years 1 and 9999, which means that a caller cannot tell them from text that is no time at
  // all.
  const struct {
    const char* text;
    TimePoint want;
  } kCases[] = {
      {"2024-05-01T12:00:00+02:00", tenUtc},
      {"2024-05-01T10:00:00.250Z", tenUtc + 250ms},
      {"2024-05-01T12:00:00+0200", tenUtc},
      {"2024-05-01 12:00:00 +0200", tenUtc},
      {"2024-05-01 10:00:00.5 Z", tenUtc + 500ms},
      {"2024-05-01 09:00:00 -01:00", tenUtc},
      {"yesterday", kZeroTime},
      {"", kZeroTime},
      {"2024-05-01 10:00:00", kZeroTime},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"9999-12-31T23:59:59Z", kZeroTime},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTime(c.text), c.want);
  }
}

}  // namespace
}  // namespace brix
