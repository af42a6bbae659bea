/*
 * Turns a failed first check into one log line and an empty optional, so a command handler can
 * simply return. ReadProcID expects the map that ReadStrMap yields.
 */
#include "api/request_checks.hpp"

#include "api/dispatch.hpp"

namespace skelmor::api {

std::optional<StrMap> ReadStrMap(const brix::BrixMessage& request, LogLine failure) {
  auto members = request.GetStrMapValue();
  if (!members) {
    brix::log::Logf(failure.level, "{}", failure.text);
    return std::nullopt;
  }
  return std::move(*members);
}

std::optional<long> ReadProcID(const StrMap& members, LogLine failure, bool showId) {
  const long id = getProcID(members);
  // Id 0 passes. An id of -1 fails and, with showId, is logged as the caller's text followed by
  // "=-1".
  if (id >= 0) return id;
  if (showId) {
    brix::log::Logf(failure.level, "{}={}", failure.text, id);
  } else {
    brix::log::Logf(failure.level, "{}", failure.text);
  }
  return std::nullopt;
}

}  // namespace skelmor::api
