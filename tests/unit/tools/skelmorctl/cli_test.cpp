/*
 * Covers how skelmorctl's arguments are read: the command line as a whole, then the durations and
 * times given as flag values. ParseCommandLine is tested against a small flag table of its own, so
 * these cases do not depend on the real commands. Accepted input is checked for its exact result,
 * and refused input mostly for the error kind too, with the full message for command lines.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include "utc_zone.hpp"

namespace skelmor::ctl {
namespace {

using namespace std::chrono_literals;


// `--device` sets both extra members and is the flag whose repeated values must collect below. The
// others rely on the defaults, under which a flag takes a value. `list` and `stop` have no flags
// of their own but must be present to be known.
const std::map<std::string, std::vector<FlagSpec>, std::less<>> kFlags = {
    {"stats", {{"--every"}, {"--count"}}},
    {"points", {{"--last"}, {"--device", true, true}}},
    {"list", {}},
    {"stop", {}},
};

CommandLine parse(std::vector<std::string> args) {
  auto line = ParseCommandLine(args, kFlags);
  EXPECT_TRUE(line.has_value()) << line.error().Text();
  // After a failed parse the caller goes on with an empty CommandLine, as reading the value of a
  // failed result is not allowed.
  return line.value_or(CommandLine{});
}

TEST(ParseCommandLineTest, GlobalOptionsGoBeforeOrAfterTheCommand) {
  // Mixes both spellings of a value, `--every=10s` and `--timeout 2s`, and places global options
  // on either side of the command.
  auto line = parse({"-b", "tcp://10.0.0.2:1884", "stats", "--every=10s", "--json", "-u", "ops",
                     "--timeout", "2s", "-p", "secret"});
  EXPECT_EQ(line.command, "stats");
  EXPECT_EQ(line.global.broker, "tcp://10.0.0.2:1884");
  EXPECT_EQ(line.global.username, "ops");
  EXPECT_EQ(line.global.password, "secret");
  EXPECT_TRUE(line.global.json);
  EXPECT_EQ(line.global.timeout, 2s);
  EXPECT_EQ(line.Value("--every"), "10s");
  EXPECT_TRUE(line.positional.empty());

  auto defaults = parse({"list"});
  EXPECT_EQ(defaults.global.broker, "tcp://127.0.0.1:1883");
  EXPECT_EQ(defaults.global.timeout, 10s);
  EXPECT_FALSE(defaults.global.json);
}

TEST(ParseCommandLineTest, RepeatableFlagsCollectAndOthersKeepTheLast) {
  auto line = parse({"points", "--device", "12", "--last", "1h", "--device=13", "--last", "24h"});
  EXPECT_EQ(line.Values("--device"), (std::vector<std::string>{"12", "13"}));
  EXPECT_EQ(line.Values("--last"), (std::vector<std::string>{"24h"}));
  // A negative number after the command is an argument for the command to judge.
  EXPECT_EQ(parse({"stop", "-1"}).positional, (std::vector<std::string>{"-1"}));
}

TEST(ParseCommandLineTest, RefusesWhatItDoesNotKnow) {
  // Flags belong to their command: `--every` is known to `stats` but refused after `list`. A
  // switch such as `--json` refuses a value even when it is attached with an equals sign.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"stats", "--evry", "10s"}, "unknown option --evry"},
      {{"list", "--every", "10s"}, "unknown option --every"},
      {{"stats", "--every"}, "--every needs a value"},
      {{"list", "--json=yes"}, "--json takes no value"},
      {{"list", "--timeout", "soon"},
       "--timeout: invalid duration \"soon\" (e.g. 500ms, 10s, 30m, 24h, 7d)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    // Called directly, since the helper `parse` reports a refused command line as a test failure.
    auto line = ParseCommandLine(c.args, kFlags);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().Text(), c.error);
    EXPECT_EQ(line.error().Kind(), brix::ErrorKind::InvalidInput);
  }
}

TEST(ParseDurationTest, WholeUnitsAndBareSeconds) {
  // Zero can serve as the mark for refusal because a duration of zero is itself refused, as "0s"
  // shows. Parts add up, so "1h30m" is 60 + 30 = 90 minutes, and a bare "15" counts seconds.
  // Fractions, signs and inner spaces are not accepted.
  const struct {
    const char* text;
    std::chrono::milliseconds expected;  // 0: refused
  } kCases[] = {
      {"500ms", 500ms}, {"10s", 10s},     {"30m", 30min}, {"24h", 24h}, {"7d", 24h * 7},
      {"2w", 24h * 14}, {"1h30m", 90min}, {"15", 15s},    {"0s", 0ms},  {"", 0ms},
      {"1.5h", 0ms},    {"h", 0ms},       {"10 s", 0ms},  {"-5m", 0ms}, {"10x", 0ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.expected == 0ms) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Kind(), brix::ErrorKind::InvalidInput);
    } else {
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      EXPECT_EQ(*d, c.expected);
    }
  }
}

TEST(IsInfluxDurationTest, AcceptsTheDatabasesLiterals) {
  // Not the same set as ParseDuration takes: microseconds and nanoseconds are allowed here, while
  // a number without a unit is refused.
  for (const char* ok : {"24h", "1h30m", "500ms", "7d", "2w", "10u", "10µ", "5ns"}) {
    EXPECT_TRUE(IsInfluxDuration(ok)) << ok;
  }
  // The whole text has to be a literal. "1h;DROP" begins with a good one and is still refused, so
  // nothing can trail behind a duration.
  for (const char* bad : {"", "h", "1.5h", "24", "1h 30m", "now()", "1h;DROP"}) {
    EXPECT_FALSE(IsInfluxDuration(bad)) << bad;
  }
}

TEST(ParseTimeArgTest, KeepsRfc3339AndReadsLocalDates) {
  // Text with an offset or Z is passed on unchanged. Text without a zone is read as local time and
  // sent in UTC; the two agree in this test, so only the missing parts and the Z are added. A date
  // alone means midnight, and an hour needs its minutes.
  const struct {
    const char* text;
    std::string sent;  // empty: refused
  } kCases[] = {
      {"2026-12-15T10:00:00+01:00", "2026-12-15T10:00:00+01:00"},
      {"2026-12-15T09:00:00Z", "2026-12-15T09:00:00Z"},
      {"2026-12-15", "2026-12-15T00:00:00Z"},
      {"2026-12-15 10:30", "2026-12-15T10:30:00Z"},
      {"2026-12-15T10:30:15", "2026-12-15T10:30:15Z"},
      {"2026-13-01", ""},
      {"15.12.2026", ""},
      {"2026-12-15 10", ""},
      {"yesterday", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimeArg(c.text);
    if (c.sent.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Kind(), brix::ErrorKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->text, c.sent);
  }
  auto a = ParseTimeArg("2026-12-15T10:00:00+01:00");
  auto b = ParseTimeArg("2026-12-15 09:00");
  ASSERT_TRUE(a && b);
  // 10:00 at +01:00 is 09:00 UTC, so the two spellings must give the same instant although their
  // texts differ.
  EXPECT_EQ(a->time, b->time);
}

}  // namespace
}  // namespace skelmor::ctl
