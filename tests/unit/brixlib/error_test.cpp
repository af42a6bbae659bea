/*
 * Checks how errors are built, chained, classified and returned. An error holds a formatted text,
 * may hold a cause and a kind, and its full text joins the texts of the chain from the outside in
 * with ": ". The kind follows the same direction, and a group of kinds counts as refused content.
 * The last test returns such an error through a Result in place of a value.
 */
#include "brixlib/error.hpp"

#include <gtest/gtest.h>

namespace brix {
namespace {

TEST(ErrorTest, WrapRendersOuterThenCauseAndKeepsTheCause) {
  Error inner = Error::New("field type conflict: input field \"{}\"", "value");
  Error outer = Error::Wrap(inner, "init process ID={} err", 1);
  EXPECT_EQ(outer.Text(), "init process ID=1 err: field type conflict: input field \"value\"");
  EXPECT_EQ(outer.Message(), "init process ID=1 err");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), inner.Text());
  // Compares addresses: with a single wrap the cause has no cause of its own, so the root must be
  // that very object and not an equal copy.
  EXPECT_EQ(&outer.Root(), outer.Cause());
  EXPECT_EQ(fmt::format("{}", outer), outer.Text());
}

// A chain's kind is the first one set, from the outside in; wrapping never changes the text.
TEST(ErrorTest, KindIsTheOutermostKindSetAndWrappingKeepsIt) {
  using enum ErrorKind;
  const Error refused("partial write: field type conflict: dropped=1", FieldTypeConflict);
  const Error plain = Error::New("disk on fire");
  const Error timedOut = Error::New(Unreachable, "timeout");
  const struct {
    const char* name;
    Error error;
    ErrorKind kind;
    std::string text;
  } kCases[] = {
      {"no kind", plain, Other, "disk on fire"},
      {"own kind", timedOut, Unreachable, "timeout"},
      {"wrapped once", Error::Wrap(refused, "write"), FieldTypeConflict,
       "write: partial write: field type conflict: dropped=1"},
      {"wrapped twice", Error::Wrap(Error::Wrap(timedOut, "publish err"), "request {}", 7),
       Unreachable, "request 7: publish err: timeout"},
      {"wrapping an error without a kind", Error::Wrap(plain, "write"), Other,
       "write: disk on fire"},
      {"failed with a kind", Fail(InvalidInput, "bad id={}", 3).error(), InvalidInput, "bad id=3"},
      {"a wrapper's own kind comes first", Error::Wrap(timedOut, "request").WithKind(InvalidInput),
       InvalidInput, "request: timeout"},
      {"copied", Error(refused), FieldTypeConflict, refused.Text()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares the names of the kinds so that a failure prints readable words.
    EXPECT_EQ(ErrorKindName(c.error.Kind()), ErrorKindName(c.kind));
    EXPECT_EQ(c.error.Text(), c.text);
  }
}

TEST(ErrorTest, OnlyTheThreeRefusalsAreRefusedContent) {
  using enum ErrorKind;
  for (ErrorKind kind : {Unparsable, FieldTypeConflict, MissingTarget}) {
    EXPECT_TRUE(IsRefusedContent(kind)) << ErrorKindName(kind);
  }
  // Together the two loops name eight kinds; a kind added to the enum is checked only once it is
  // listed in one of them.
  for (ErrorKind kind : {Other, Unreachable, Unauthorized, NotSupported, InvalidInput}) {
    EXPECT_FALSE(IsRefusedContent(kind)) << ErrorKindName(kind);
  }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // An odd number leaves a nonzero remainder: 3 fails with its value in the text, 4 gives 2.
    if (v % 2) return Fail("odd value={}", v);
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd value=3");
}

}  // namespace
}  // namespace brix
