#include "service/morvik_formatter.hpp"

#include <ctime>

namespace skelmor::service {

std::string MorvikFormatter::Format(const brix::log::Entry& entry) const {
  std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  // Gives 0 when the stamp does not fit the buffer; the line then starts at the space before the
  // level.
  std::size_t n = std::strftime(stamp, sizeof stamp, TimestampFormat.c_str(), &tm);

  auto level = static_cast<std::size_t>(entry.level);
  std::string line;
  line.reserve(n + entry.message.size() + 16);
  // A level number outside the table, such as 9, falls back to index 7 and prints "?".
  line.append(stamp, n).append(" ").append(LevelDesc[level < LevelDesc.size() ? level : 7]);
  line.append(" ").append(entry.message);
  for (const auto& field : entry.fields) line.append(" ").append(field.key).append("=").append(field.value);
  line += '\n';
  return line;
}

}  // namespace skelmor::service
