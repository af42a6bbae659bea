// TCP_NODELAY on the transport's own connection to the broker.
//
// A command round trip through the broker is a PUBACK and then the reply PUBLISH, two small
// writes on the same socket: with Nagle's algorithm the second waits for the ACK of the first,
// which the peer delays by up to 40 ms, so every reply took tens of milliseconds. A transport that
// only takes in a stream wants the opposite: Nagle's algorithm lets its PUBACKs share segments.
//
// The MQTT client opens its sockets itself and offers no hook for their options, so the transport
// finds its connection among this process's sockets: one that did not exist before the connect
// attempt, whose peer is the broker. When other transports of this process connected in the same
// moment (all of them do after the broker restarts), the one that has sent exactly this
// transport's CONNECT packet and nothing else is ours; the acknowledged byte count tells.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with the byte counts
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Calls `visit(fd, inode)` for every socket this process has open.
void forEachSocket(const std::function<void(int, ino_t)>& visit) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) == 0 && S_ISSOCK(info.st_mode)) {
      visit(static_cast<int>(fd), info.st_ino);
    }
  }
  ::closedir(fds);
}

bool peerIsOneOf(int fd, const addrinfo* addresses) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  // Fails for anything that is not a connected socket.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  for (const addrinfo* ai = addresses; ai != nullptr; ai = ai->ai_next) {
    if (samePeer(peer, ai->ai_addr)) return true;
  }
  return false;
}

// The kernel counts the SYN among a connection's acknowledged bytes.
constexpr std::uint64_t kSynBytes = 1;

std::uint64_t bytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_acked;
}

std::size_t utf8FieldSize(std::string_view field) { return 2 + field.size(); }

}  // namespace

std::vector<ino_t> OpenSocketInodes() {
  std::vector<ino_t> inodes;
  forEachSocket([&](int, ino_t inode) { inodes.push_back(inode); });
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

std::size_t ConnectPacketSize(std::string_view clientID, std::string_view username,
                              std::string_view password) {
  // Protocol name "MQTT", level, flags and keep-alive, then the payload's fields.
  std::size_t remaining = utf8FieldSize("MQTT") + 1 + 1 + 2 + utf8FieldSize(clientID);
  if (!username.empty()) remaining += utf8FieldSize(username);
  if (!password.empty()) remaining += utf8FieldSize(password);
  std::size_t lengthBytes = 1;  // the remaining length takes 7 bits per byte
  for (std::size_t rest = remaining >> 7; rest != 0; rest >>= 7) ++lengthBytes;
  return 1 + lengthBytes + remaining;
}

int SetNoDelayOnOwnConnection(const OwnConnection& own) {
  const auto target = brokerHostPort(own.brokerURI);
  if (!target) return 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* broker = nullptr;
  if (::getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &broker) != 0) return 0;
  std::vector<int> fresh;
  forEachSocket([&](int fd, ino_t inode) {
    if (!std::binary_search(own.socketsBefore.begin(), own.socketsBefore.end(), inode) &&
        peerIsOneOf(fd, broker)) {
      fresh.push_back(fd);
    }
  });
  ::freeaddrinfo(broker);
  if (fresh.size() > 1) {
    std::vector<int> exact;
    std::copy_if(fresh.begin(), fresh.end(), std::back_inserter(exact),
                 [&](int fd) { return bytesAcked(fd) == own.connectPacketSize + kSynBytes; });
    // None matching (TLS records around the packet, or an older protocol level): all of them
    // rather than none.
    if (!exact.empty()) fresh = std::move(exact);
  }
  int set = 0;
  for (const int fd : fresh) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0) ++set;
  }
  return set;
}

}  // namespace brix::detail
