// TCP_NODELAY on the transport's connection to the broker.
//
// A command round trip through the broker is a PUBACK and then the reply PUBLISH, two small
// writes on the same socket: with Nagle's algorithm the second waits for the ACK of the first,
// which the peer delays by up to 40 ms, so every reply took tens of milliseconds. The MQTT client
// opens its sockets itself and offers no hook for their options, so after each (re)connect the
// transport looks through this process's open sockets for the TCP connections whose peer is the
// broker and sets the option there. Other connections of this process to the same broker (other
// transports) get it too, which is what they want as well.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brixlib/log.hpp"
#include "mqtt_transport_internal.hpp"

namespace brix::detail {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "tcp://host:1883", "mqtt://[::1]:1883", "ssl://host" (default port by scheme). Nothing for
// WebSocket URIs, whose peer may be a proxy, or when no host can be read.
std::optional<HostPort> brokerHostPort(std::string_view uri) {
  const auto schemeEnd = uri.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = uri.substr(0, schemeEnd);
  if (scheme == "ws" || scheme == "wss") return std::nullopt;
  std::string_view rest = uri.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('/'));
  HostPort out;
  std::string_view portText;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  const bool tls = scheme == "ssl" || scheme == "mqtts";
  out.port = portText.empty() ? (tls ? "8883" : "1883") : std::string(portText);
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool samePeer(const sockaddr_storage& a, const sockaddr* b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = *reinterpret_cast<const sockaddr_in*>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = *reinterpret_cast<const sockaddr_in6*>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

}  // namespace

int SetNoDelayTowards(std::string_view brokerURI) {
  const auto target = brokerHostPort(brokerURI);
  if (!target) return 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &found) != 0) return 0;
  int set = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      // Fails for anything that is not a connected socket.
      if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        continue;
      }
      for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (!samePeer(peer, ai->ai_addr)) continue;
        const int on = 1;
        if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0) {
          ++set;
        }
        break;
      }
    }
    ::closedir(fds);
  }
  ::freeaddrinfo(found);
  return set;
}

}  // namespace brix::detail
