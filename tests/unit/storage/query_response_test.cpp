/*
 * Follows a server's answer through DecodeQueryResponse and out again by ToJson, with ErrorText as
 * the short way to what the server complained of. An answer that carries an error still decodes;
 * decoding itself fails for text that does not have the shape of an answer.
 */
#include "storage/query_response.hpp"

#include <gtest/gtest.h>

namespace skelmor::storage {
namespace {

// The keys results, series, messages, level and text come out capitalised, those within a series
// do not. Numbers are carried as text, since a double would turn 1.10 into 1.1 and round
// 12345678901234567890123. Series and Messages are written as [] when absent, while an absent
// error or series member is left out. Unknown keys are skipped with all they hold.
TEST(QueryResponseTest, ReencodesWithTheGivenKeysAndExactNumbers) {
  const struct {
    const char* name;
    std::string server;
    std::string want;
  } kCases[] = {
      {"numbers keep their text",
       R"({"results":[{"statement_id":0,"series":[{"name":"power","tags":{"dev_id":"17"},"columns":["time","value"],)"
       R"("values":[[1714550400,1.10],[1714550460,100000000000000000000],[1714550520,1e-7],)"
       R"([1714550580,-0.0],[1714550640,12345678901234567890123]]}]}]})",
       R"({"Results":[{"statement_id":0,"Series":[{"name":"power","tags":{"dev_id":"17"},"columns":["time","value"],)"
       R"("values":[[1714550400,1.10],[1714550460,100000000000000000000],[1714550520,1e-7],)"
       R"([1714550580,-0.0],[1714550640,12345678901234567890123]]}],"Messages":[]}]})"},
      {"cells of every kind, texts re-escaped",
       R"({"results":[{"statement_id":3,"series":[{"columns":["a"],"values":[[null,true,false,"x\"\\\n\u0001é",[1, 2],{"k":1}]],"partial":true}]}]})",
       R"({"Results":[{"statement_id":3,"Series":[{"columns":["a"],"values":[[null,true,false,"x\"\\\n\u0001é",[1, 2],{"k":1}]],"partial":true}],"Messages":[]}]})"},
      {"empty parts are left out, errors and messages kept",
       R"({"results":[{"statement_id":0},{"statement_id":1,"messages":[{"level":"warning","text":"deprecated"}],)"
       R"("error":"retention policy already exists"}],"error":"whole request"})",
       R"({"Results":[{"statement_id":0,"Series":[],"Messages":[]},{"statement_id":1,"Series":[],)"
       R"("Messages":[{"Level":"warning","Text":"deprecated"}],"error":"retention policy already exists"}],)"
       R"("error":"whole request"})"},
      {"series without name, tags, columns or values; partial false left out",
       R"({"results":[{"statement_id":0,"series":[{"partial":false,"unknown":[1,{"x":2}]}]}],"extra":1})",
       R"({"Results":[{"statement_id":0,"Series":[{}],"Messages":[]}]})"},
      {"no results", R"({})", R"({"Results":[]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto response = DecodeQueryResponse(c.server);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->ToJson(), c.want);
  }
}

// The error of the whole request comes before those of the statements, which are taken in order:
// own wins over first, and second over third. Without an error the text is empty.
TEST(QueryResponseTest, ErrorIsTheFirstNonEmptyText) {
  const struct {
    std::string server;
    std::string_view want;
  } kCases[] = {
      {R"({"results":[{"statement_id":0}]})", ""},
      {R"({"results":[{"statement_id":0},{"statement_id":1,"error":"second"},{"statement_id":2,"error":"third"}]})",
       "second"},
      {R"({"results":[{"statement_id":0,"error":"first"}],"error":"own"})", "own"},
      {R"({"error":"error parsing query: found SELEC"})", "error parsing query: found SELEC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.server);
    auto response = DecodeQueryResponse(c.server);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->ErrorText(), c.want);
  }
}

// Covers bad syntax as well as valid JSON of the wrong shape, such as an array at the top or a
// text as statement_id. The last input closes its inner object but not the array and object around
// it.
TEST(QueryResponseTest, RefusesWhatIsNotAnAnswer) {
  for (std::string_view bad : {"", "not json", "[1,2]", R"({"results":[{"statement_id":"x"}]})",
                               R"({"results":[{"series":[{"values":[[1,]]}]}]})", "{\"results\":[{\"statement_id\":0}"}) {
    SCOPED_TRACE(bad);
    auto response = DecodeQueryResponse(bad);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Text().starts_with("decode query response: ")) << response.error().Text();
  }
}

}  // namespace
}  // namespace skelmor::storage
