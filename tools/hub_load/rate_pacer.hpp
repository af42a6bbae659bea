// Paces a run of messages to a fixed rate for a fixed time or count.
//
// Message i is due at start + i / rate. The sender waits for each message's own due time, not
// for a fixed gap after the previous one, so a late wake-up is made up by the next messages and
// the average rate stays the one asked for. A plain value; safe to share read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace skelmor::tools {

class RatePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` in messages per second; 0 sends as fast as it goes. The run ends after `count`
  // messages or once `duration` has passed, whichever comes first; without either it does not
  // end.
  RatePacer(double rate, std::optional<std::uint64_t> count,
            std::optional<std::chrono::duration<double>> duration)
      : rate_(rate), count_(count), duration_(duration) {}

  // Messages the run sends: the count, or for a paced run with a duration the messages due
  // within it (rate x duration); without a limit the largest number.
  std::uint64_t Planned() const {
    std::uint64_t planned = count_.value_or(std::numeric_limits<std::uint64_t>::max());
    if (duration_ && rate_ > 0) {
      const auto due = static_cast<std::uint64_t>(duration_->count() * rate_ + 1e-9);
      if (due < planned) planned = due;
    }
    return planned;
  }

  // When message `index` (from 0) is due, for a run started at `start`; `start` itself when
  // unpaced.
  Clock::time_point DueTime(Clock::time_point start, std::uint64_t index) const {
    if (rate_ <= 0) return start;
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(index) / rate_));
  }

  // True when the run is over before sending message `index` at `now`.
  bool Finished(Clock::time_point start, Clock::time_point now, std::uint64_t index) const {
    if (index >= Planned()) return true;
    return rate_ <= 0 && duration_ && now - start >= *duration_;
  }

 private:
  double rate_;
  std::optional<std::uint64_t> count_;
  std::optional<std::chrono::duration<double>> duration_;
};

}  // namespace skelmor::tools
