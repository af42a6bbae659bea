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
  EXPECT_EQ(&outer.Root(), outer.Cause());
  EXPECT_TRUE(outer.Contains("field type conflict"));
  EXPECT_FALSE(outer.Contains("unable to parse"));
  EXPECT_EQ(fmt::format("{}", outer), outer.Text());
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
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
