/*
 * Turns the program's arguments into a CommandLine in one pass from left to right. The first plain
 * argument becomes the command and selects which flags beyond the global ones are known from then
 * on. Global flags are found in a table and stored in GlobalOptions; a command's own values stay
 * text, which ParseDuration, IsInfluxDuration and ParseTimeArg can check or convert later. Nothing
 * here prints: bad input comes back as an InvalidInput error with a text for the user.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "brixlib/message.hpp"
#include "storage/influxql.hpp"

namespace skelmor::ctl {
namespace {

using namespace std::chrono_literals;

struct GlobalFlag {
  // Empty for a flag that has only a long form.
  std::string_view shortName;
  std::string_view longName;
  bool takesValue;
};

// A row added here also needs a branch in applyGlobal, which would otherwise accept the flag and
// do nothing with it.
constexpr GlobalFlag kGlobalFlags[] = {
    {"-b", "--broker", true}, {"-u", "--user", true},  {"-p", "--password", true},
    {"", "--json", false},    {"", "--timeout", true}, {"-h", "--help", false},
};

const GlobalFlag* findGlobal(std::string_view name) {
  for (const auto& flag : kGlobalFlags) {
    if (name == flag.longName || (!flag.shortName.empty() && name == flag.shortName)) return &flag;
  }
  return nullptr;
}

// Branches on the long name, so -b and --broker end in the same place. Only --timeout can fail,
// and its error gets the flag's name in front.
brix::Result<void> applyGlobal(GlobalOptions& options, const GlobalFlag& flag,
                               const std::string& value) {
  if (flag.longName == "--broker") {
    options.broker = value;
  } else if (flag.longName == "--user") {
    options.username = value;
  } else if (flag.longName == "--password") {
    options.password = value;
  } else if (flag.longName == "--json") {
    options.json = true;
  } else if (flag.longName == "--help") {
    options.help = true;
  } else if (flag.longName == "--timeout") {
    auto timeout = ParseDuration(value);
    if (!timeout)
      return brix::Fail(brix::ErrorKind::InvalidInput, "--timeout: {}", timeout.error());
    options.timeout = *timeout;
  }
  return {};
}

// The unit of one duration group in milliseconds; 0 for an unknown unit.
std::chrono::milliseconds unitLength(std::string_view unit) {
  if (unit == "ms") return 1ms;
  if (unit == "s") return 1s;
  if (unit == "m") return 1min;
  if (unit == "h") return 1h;
  if (unit == "d") return 24h;
  if (unit == "w") return 24h * 7;
  return 0ms;
}

}  // namespace

std::string CommandLine::Value(std::string_view flag, std::string_view fallback) const {
  auto it = flags.find(flag);
  // A flag given with an empty value, such as --unit=, holds one empty text; that text is
  // returned, not the fallback.
  if (it == flags.end() || it->second.empty()) return std::string(fallback);
  return it->second.back();
}

std::vector<std::string> CommandLine::Values(std::string_view flag) const {
  auto it = flags.find(flag);
  return it == flags.end() ? std::vector<std::string>{} : it->second;
}

brix::Result<CommandLine> ParseCommandLine(
    std::span<const std::string> args,
    const std::map<std::string, std::vector<FlagSpec>, std::less<>>& commandFlags) {
  CommandLine line;
  // Stays null until a known command name has been read; while it is null, only global flags are
  // recognised.
  const std::vector<FlagSpec>* own = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      if (line.command.empty()) {
        line.command = arg;
        auto it = commandFlags.find(arg);
        if (it != commandFlags.end()) own = &it->second;
      } else {
        line.positional.push_back(arg);
      }
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Only long flags are split, and at the first "=": --tag=room=attic gives the name --tag and
    // the value room=attic.
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    const GlobalFlag* global = findGlobal(name);
    const FlagSpec* spec = nullptr;
    if (!global && own) {
      for (const auto& candidate : *own) {
        if (candidate.name == name) spec = &candidate;
      }
    }
    if (!global && !spec) {
      // A negative number is an argument, not a flag (stop -1 is refused by the command).
      if (!line.command.empty() && std::isdigit(static_cast<unsigned char>(arg[1]))) {
        line.positional.push_back(arg);
        continue;
      }
      return brix::Fail(brix::ErrorKind::InvalidInput, "unknown option {}", name);
    }
    std::string value;
    if (global ? global->takesValue : spec->takesValue) {
      if (inlineValue) {
        value = std::move(*inlineValue);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, even with a leading "-"; the
        // increment keeps the loop from reading it again.
        value = args[++i];
      } else {
        return brix::Fail(brix::ErrorKind::InvalidInput, "{} needs a value", name);
      }
    } else if (inlineValue) {
      return brix::Fail(brix::ErrorKind::InvalidInput, "{} takes no value", name);
    }
    if (global) {
      if (auto applied = applyGlobal(line.global, *global, value); !applied) {
        return std::unexpected(applied.error());
      }
      continue;
    }
    auto& values = line.flags[std::string(spec->name)];
    // For a flag that is not repeatable the last value wins. The entry exists even for a flag
    // without a value, which is how Has finds it.
    if (!spec->repeatable) values.clear();
    values.push_back(std::move(value));
  }
  return line;
}

// Adds up groups of a number and a unit: 1h30m is 3,600,000 + 1,800,000 = 5,400,000 ms. A fraction
// such as 1.5s fails, because no letter follows the 1.
brix::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return brix::Fail(brix::ErrorKind::InvalidInput,
                      "invalid duration \"{}\" (e.g. 500ms, 10s, 30m, 24h, 7d)", text);
  };
  if (text.empty()) return invalid();
  std::chrono::milliseconds total{0};
  std::string_view rest = text;
  while (!rest.empty()) {
    long long amount = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), amount);
    if (ec != std::errc() || end == rest.data()) return invalid();
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    std::size_t unitSize = 0;
    // Takes the whole run of letters as the unit, so that 500ms is not read as 500m with an s left
    // over.
    while (unitSize < rest.size() && std::isalpha(static_cast<unsigned char>(rest[unitSize]))) {
      ++unitSize;
    }
    if (unitSize == 0) {
      // A number without a unit must end the text while the total is still zero: 90 means 90
      // seconds, but 1h30 is refused.
      if (total.count() != 0 || amount <= 0 || rest.size() != 0) return invalid();
      return std::chrono::seconds(amount);  // a bare number of seconds
    }
    auto unit = unitLength(rest.substr(0, unitSize));
    if (unit == 0ms) return invalid();
    total += unit * amount;
    rest.remove_prefix(unitSize);
  }
  if (total <= 0ms) return invalid();
  return total;
}

bool IsInfluxDuration(std::string_view text) {
  return text != "INF" && storage::IsDurationLiteral(text);
}

brix::Result<TimeArg> ParseTimeArg(std::string_view text) {
  if (auto t = brix::ParseTime(text); t != brix::kZeroTime) {
    return TimeArg{t, std::string(text)};
  }
  // A local date, optionally with a time of day to the minute or second.
  static const std::regex kLocal(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$)");
  std::match_results<std::string_view::const_iterator> m;
  // Groups left out of the text count as 0, so a date alone means midnight. The pattern admits
  // only two to four digits, so stoi cannot overflow.
  auto number = [&](std::size_t i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  const bool matched = std::regex_match(text.begin(), text.end(), m, kLocal);
  const int year = matched ? number(1) : 0, month = matched ? number(2) : 0,
            day = matched ? number(3) : 0, hour = matched ? number(4) : 0,
            minute = matched ? number(5) : 0, second = matched ? number(6) : 0;
  // Without this check mktime would carry such values over, turning month 13 into January of the
  // next year.
  if (!matched || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return brix::Fail(brix::ErrorKind::InvalidInput,
                      "invalid time \"{}\" (RFC 3339, or local 2026-12-15 / 2026-12-15 10:00)",
                      text);
  }
  std::tm parts{};
  // Lets mktime work out whether daylight saving time applies; 0 would read a summer time as
  // standard time.
  parts.tm_isdst = -1;
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const std::time_t seconds = std::mktime(&parts);
  const auto t = std::chrono::system_clock::from_time_t(seconds);
  return TimeArg{t, brix::FormatRFC3339(t, brix::Zone::Local, brix::Fraction::None)};
}

}  // namespace skelmor::ctl
