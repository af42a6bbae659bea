// Topic helpers shared by the address parser and the transport: walking the levels of a topic
// without copying, trimming white space, and MQTT wildcard matching of a topic against a route.
//
// All functions here are pure and safe to call from any thread.
#pragma once

#include <string_view>

namespace brix {

// Walks the "/"-separated levels of a topic from the left, as views into the caller's text (which
// must outlive the walker). Every text has at least one level: "" has one empty level, "a/" has
// "a" and an empty level. Next() returns false once every level has been handed out.
class TopicLevels {
 public:
  explicit TopicLevels(std::string_view topic) : rest_(topic) {}

  bool Next(std::string_view& level) {
    if (done_) return false;
    const auto slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      level = rest_;
      done_ = true;
    } else {
      level = rest_.substr(0, slash);
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }

  bool Done() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// True when `topic` matches `route`, compared level by level: "+" in the route matches any one
// level (an empty one too), "#" matches the rest of the topic including nothing (so "a/#" matches
// "a"), every other level must be equal byte for byte. No level of the topic is special: "#"
// matches topics that begin with "$" like any other.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace brix
