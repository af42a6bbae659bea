// A loopback port that accepts connections and never answers: a server that hangs.
#pragma once

namespace skelmor::testing {

class SilentPort {
 public:
  // Listens on a free loopback port; throws std::runtime_error when it cannot.
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace skelmor::testing
