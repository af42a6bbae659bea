/*
 * Accepts loopback connections, opens one connection to the target for each, and copies bytes both
 * ways on a single thread while keeping what the clients send. The constructor binds and listens
 * before it starts the thread, so the URL can be used as soon as it returns. The thread alone owns
 * the connection pairs; the recorded text is shared with callers and guarded by a mutex. The
 * destructor stops and joins the thread before it closes the listening socket.
 */
#include "support/recording_relay.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace skelmor::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// send() may take only part of the data: if it takes 4000 of 10000 bytes, the next round sends
// 6000 from data + 4000. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE
// that would end the test program.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One relayed connection: the client's socket and the one to the target.
struct Pair {
  int client;
  int server;
};

}  // namespace

struct RecordingRelay::State {
  int listenFd = -1;
  int port = 0;
  int targetPort = 0;
  mutable std::mutex mu;
  std::string sent;  // guarded by mu
  std::jthread thread;

  // Moves what is waiting on `from` to `to`; false when either side is done.
  bool relay(int from, int to, bool record) {
    char buffer[16 * 1024];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    if (record) {
      // Recorded before it is forwarded, so once a client has its answer, Sent() already holds the
      // request. The lock is released before the write, which may block.
      std::lock_guard lock(mu);
      sent.append(buffer, static_cast<std::size_t>(n));
    }
    return writeAll(to, buffer, static_cast<std::size_t>(n));
  }

  void accept(std::vector<Pair>& pairs) const {
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(targetPort);
    // When the target cannot be reached, the client is closed as well, so it sees a dropped
    // connection and not a hang.
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    pairs.push_back(Pair{client, server});
  }

  void run(const std::stop_token& stop) {
    std::vector<Pair> pairs;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      // Woken by traffic, or every 50 ms to see the stop request.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::vector<Pair> open;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        // fds[0] is the listener, so pair i has its client at 1 + 2i and its server at 2 + 2i:
        // pair 1 uses fds[3] and fds[4]. Hang-ups and errors also set revents and go to relay(),
        // where recv() reports them and the pair is closed.
        const bool ok = (fds[1 + 2 * i].revents == 0 || relay(p.client, p.server, true)) &&
                        (fds[2 + 2 * i].revents == 0 || relay(p.server, p.client, false));
        if (ok) {
          open.push_back(p);
        } else {
          ::close(p.client);
          ::close(p.server);
        }
      }
      pairs = std::move(open);
      // New pairs join only after the loop above, because fds was laid out for the old ones; their
      // data is seen in the next round.
      if (fds[0].revents & POLLIN) accept(pairs);
    }
    for (const Pair& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }
};

RecordingRelay::RecordingRelay(int targetPort) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.targetPort = targetPort;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, 16) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s.listenFd >= 0) ::close(s.listenFd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  s.port = ntohs(addr.sin_port);
  // Started last, since run() reads listenFd and targetPort without a lock.
  s.thread = std::jthread([&s](const std::stop_token& stop) { s.run(stop); });
}

RecordingRelay::~RecordingRelay() {
  state_->thread.request_stop();
  state_->thread.join();
  ::close(state_->listenFd);
}

std::string RecordingRelay::Url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::string RecordingRelay::Sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

}  // namespace skelmor::testing
