// How line-protocol write bodies travel: gzip-compressed to a store elsewhere on the network,
// where the bytes are what costs (a hub's uplink to a central store), plain to a store on the hub
// itself, where compressing would only spend the hub's CPU.
#pragma once

#include <string_view>

namespace skelmor::storage {

enum class WriteCompression {
  Automatic,  // gzip unless the server's host is the loopback interface (IsLoopbackHost)
  Gzip,       // always gzip, e.g. for tests and benchmarks against servers on loopback
  Plain,      // never
};

// The deflate level of write bodies. Line protocol repeats its measurement and tag texts on every
// line, so the fastest levels already take out most of it; see
// bench/storage/write_compression_bench.cpp.
inline constexpr int kWriteGzipLevel = 1;

// Whether `host`, as it stands in a URL, is the loopback interface: "localhost" in any case, an
// IPv4 address in 127.0.0.0/8, or the IPv6 address ::1 in brackets (also as an IPv4-mapped
// 127.x address). A name is never resolved: any other name counts as remote.
bool IsLoopbackHost(std::string_view host);

// Whether writes to a server whose URL has `host` go gzip-compressed under `mode`.
bool CompressesWritesTo(WriteCompression mode, std::string_view host);

// Whether an answer refuses the request's Content-Encoding: 415 Unsupported Media Type, or 400
// whose text says that the encoding is not supported ("unsupported ... encoding", "encoding ...
// not supported", in any case). Any other answer, a corrupt body's 400 among them, is not.
bool RefusesContentEncoding(long status, std::string_view answer);

}  // namespace skelmor::storage
