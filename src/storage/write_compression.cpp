/*
 * Decides whether a write body is compressed, from the configured mode and the server's host, and
 * recognises answers that reject the encoding. Hosts are judged by their text alone, without a
 * lookup.
 */
#include "storage/write_compression.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace skelmor::storage {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isLoopbackV4(const unsigned char (&bytes)[4]) { return bytes[0] == 127; }

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (lowerCase(host) == "localhost") return true;
  // An IPv6 address counts only in brackets; a bare ::1 falls through to the IPv4 parse and is not
  // loopback.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
    const unsigned char mapped[4] = {address.s6_addr[12], address.s6_addr[13], address.s6_addr[14],
                                     address.s6_addr[15]};
    return isLoopbackV4(mapped);
  }
  const std::string text(host);
  unsigned char v4[4] = {};
  return inet_pton(AF_INET, text.c_str(), v4) == 1 && isLoopbackV4(v4);
}

bool CompressesWritesTo(WriteCompression mode, std::string_view host) {
  switch (mode) {
    case WriteCompression::Gzip:
      return true;
    case WriteCompression::Plain:
      return false;
    case WriteCompression::Automatic:
      break;
  }
  return !IsLoopbackHost(host);
}

bool RefusesContentEncoding(long status, std::string_view answer) {
  if (status == 415) return true;
  // A 400 can have many causes, so its text has to decide.
  if (status != 400) return false;
  const std::string text = lowerCase(answer);
  const std::size_t encoding = text.find("encoding");
  if (encoding == std::string::npos) return false;
  // Word order matters: in "unsupported content encoding" the first word is at 0 and "encoding" at
  // 20, so it matches.
  const std::size_t unsupported = text.find("unsupported");
  return text.find("not supported", encoding) != std::string::npos ||
         (unsupported != std::string::npos && unsupported < encoding);
}

}  // namespace skelmor::storage
