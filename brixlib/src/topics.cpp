/*
 * Trims whitespace from text and matches topics against routes level by level, where + accepts one
 * level of any content and # accepts all that remain.
 */
#include "brixlib/topics.hpp"

namespace brix {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  TopicLevels routeLevels(route);
  TopicLevels topicLevels(topic);
  std::string_view routeLevel;
  std::string_view topicLevel;
  while (routeLevels.Next(routeLevel)) {
    // When the topic ends first, only a # at this point still matches, so a/# also includes a
    // itself.
    if (!topicLevels.Next(topicLevel)) return routeLevel == "#";
    if (routeLevel == "#") return true;
    if (routeLevel != "+" && routeLevel != topicLevel) return false;
  }
  return topicLevels.Done();
}

}  // namespace brix
