// A loopback relay in front of a server, for tests that must see what went over the wire (such as
// whether a request body was compressed): it forwards every connection to 127.0.0.1:<target> and
// back and keeps a copy of what the clients sent.
//
// One thread serves every connection; destruction stops it and closes them all. The accessors are
// thread-safe. Meant for small request/answer traffic: a write to one side waits until it is done.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace skelmor::testing {

class RecordingRelay {
 public:
  // Listens on a free loopback port; throws std::runtime_error when it cannot.
  explicit RecordingRelay(int targetPort);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Url() const;
  // Everything clients have sent so far, in the order it arrived.
  std::string Sent() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skelmor::testing
