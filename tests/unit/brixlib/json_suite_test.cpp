// The message decoder against a suite of JSON texts written from the JSON grammar
// (tests/data/json_suite): every y_ text must decode, every n_ text must be refused as invalid
// JSON, and the i_ texts (where JSON leaves the reader a choice) behave as the decoder documents.
// The texts were written from the grammar: structure, numbers, strings and escapes, literals,
// nesting, comments and trailing bytes, UTF-8.
// y_msg_ and n_msg_ files are whole payloads; every other text is a value, placed in a message
// envelope under a key the message does not know (the decoder checks skipped values too) and,
// when it is a text, as the "val" of a "string" message, whose value must be the text nlohmann
// reads from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brixlib/log.hpp"
#include "brixlib/message.hpp"

namespace brix {
namespace {

struct SuiteText {
  std::string name;
  std::string bytes;
};

std::vector<SuiteText> suite(char kind) {
  std::vector<SuiteText> texts;
  for (const auto& entry : std::filesystem::directory_iterator(JSON_SUITE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != kind || name[1] != '_') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    texts.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(texts.begin(), texts.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return texts;
}

bool wholePayload(const SuiteText& text) { return text.name.find("_msg_") != std::string::npos; }

std::string inEnvelope(const std::string& value) {
  return R"({"type":"evt.test.report","serv":"test","val_t":"null","val":null,"extra":)" + value +
         "}";
}

std::string asStringValue(const std::string& value) {
  return R"({"type":"evt.test.report","serv":"test","val_t":"string","val":)" + value + "}";
}

bool looksLikeText(const std::string& bytes) { return !bytes.empty() && bytes.front() == '"'; }

class JsonSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override { log::Logger::Instance().SetLevel(log::Level::Panic); }
  void TearDown() override { log::Logger::Instance().SetLevel(log::Level::Info); }
};

TEST_F(JsonSuiteTest, AcceptsEveryValidText) {
  const auto texts = suite('y');
  ASSERT_GE(texts.size(), 30u);
  for (const auto& text : texts) {
    SCOPED_TRACE(text.name);
    if (wholePayload(text)) {
      auto msg = NewMessageFromBytes(text.bytes);
      EXPECT_TRUE(msg.has_value()) << msg.error().Text();
      continue;
    }
    auto msg = NewMessageFromBytes(inEnvelope(text.bytes));
    EXPECT_TRUE(msg.has_value()) << msg.error().Text();
    if (!looksLikeText(text.bytes)) continue;
    auto stringMsg = NewMessageFromBytes(asStringValue(text.bytes));
    ASSERT_TRUE(stringMsg.has_value()) << stringMsg.error().Text();
    auto value = (*stringMsg)->GetStringValue();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, nlohmann::json::parse(text.bytes).get<std::string>());
  }
}

TEST_F(JsonSuiteTest, RefusesEveryInvalidText) {
  const auto texts = suite('n');
  ASSERT_GE(texts.size(), 50u);
  for (const auto& text : texts) {
    SCOPED_TRACE(text.name);
    auto msg = NewMessageFromBytes(wholePayload(text) ? text.bytes : inEnvelope(text.bytes));
    ASSERT_FALSE(msg.has_value());
    EXPECT_TRUE(msg.error().Text().starts_with("invalid JSON: ")) << msg.error().Text();
  }
}

// Texts with bytes that are not UTF-8 or with lone surrogates read with U+FFFD in their place;
// numbers beyond the range of a double or a 64-bit integer are valid JSON and accepted.
TEST_F(JsonSuiteTest, ImplementationDefinedTextsBehaveAsDocumented) {
  const auto texts = suite('i');
  ASSERT_GE(texts.size(), 8u);
  for (const auto& text : texts) {
    SCOPED_TRACE(text.name);
    if (!looksLikeText(text.bytes)) {
      auto msg = NewMessageFromBytes(inEnvelope(text.bytes));
      EXPECT_TRUE(msg.has_value()) << msg.error().Text();
      continue;
    }
    auto msg = NewMessageFromBytes(asStringValue(text.bytes));
    ASSERT_TRUE(msg.has_value()) << msg.error().Text();
    auto value = (*msg)->GetStringValue();
    ASSERT_TRUE(value.has_value());
    EXPECT_NE(value->find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_TRUE(NewMessageFromBytes(inEnvelope(text.bytes)).has_value());
  }
}

}  // namespace
}  // namespace brix
