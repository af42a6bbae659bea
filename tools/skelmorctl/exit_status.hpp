// The exit statuses of skelmorctl, shown in its --help; scripts tell the outcomes apart by them.
#pragma once

#include <string>

namespace skelmor::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;     // the broker cannot be reached, or a local failure
inline constexpr int kExitUsage = 2;       // a wrong command line
inline constexpr int kExitNoAnswer = 3;    // the service did not answer within the timeout
inline constexpr int kExitErrorReply = 4;  // the service answered with an error

// One failed step: the line for standard error (without the program name) and its status.
struct Failure {
  int status = kExitFailure;
  std::string text;
};

}  // namespace skelmor::ctl
