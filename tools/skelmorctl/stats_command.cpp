// stats: the service's counters, once or every so often.
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <ctime>

#include "commands.hpp"
#include "reply_views.hpp"

namespace skelmor::ctl {
namespace {

// One request gives one text. With JSON output the reply is printed as received, before any
// decoding into a report. Failures go back to the caller, so the polling loop can outlive them.
Outcome<std::string> poll(AdminClient& client, const CommandLine& line) {
  auto reply = client.Request(api::kCmdGetStats, brix::kVTypeNull, {}, api::kStatsReport);
  if (!reply) return std::unexpected(reply.error());
  if (line.global.json) return ReplyValueJson(**reply) + "\n";
  auto report = ReplyValue(**reply);
  if (!report) return std::unexpected(report.error());
  return StatsView(*report);
}

// Waits `pause` or until SIGINT/SIGTERM (blocked in this process); true when a signal came.
bool interrupted(const sigset_t& signals, std::chrono::milliseconds pause) {
  // timespec needs its nanoseconds below one second, so 1500 ms is split into 1 s and 500000000
  // ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  const timespec wait{static_cast<std::time_t>(seconds.count()),
                      static_cast<long>((pause - seconds).count() * 1000000)};
  // A timeout gives -1 and a signal gives its number. Taking the signal here consumes it, so the
  // process returns normally instead of being killed.
  return sigtimedwait(&signals, nullptr, &wait) > 0;
}

}  // namespace

int RunStats(const CommandLine& line) {
  if (!line.positional.empty()) return Report(line, Usage("takes no arguments"));
  if (!line.Has("--every")) {
    if (line.Has("--count")) return Report(line, Usage("--count needs --every"));
    return WithClient(line, [&](AdminClient& client) { return poll(client, line); });
  }
  auto every = ParseDuration(line.Value("--every"));
  if (!every) return Report(line, Usage("--every: " + every.error().Text()));
  long long count = 0;  // 0: until interrupted
  if (line.Has("--count")) {
    const std::string text = line.Value("--count");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // from_chars stops at the first character that does not fit, so "5x" yields 5 and only the end
    // check rejects it. Zero is refused because it means endless here.
    if (ec != std::errc() || end != text.data() + text.size() || count < 1) {
      return Report(line, Usage(fmt::format("invalid --count \"{}\"", text)));
    }
  }
  // Ctrl-C ends the polling between two reports; the transport's threads, started below,
  // inherit the blocked signals, so only the wait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A signal that arrives during a request stays pending until the next wait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto client = AdminClient::Connect(line.global);
  if (!client) return Report(line, client.error());
  int status = kExitOk;
  for (long long n = 1;; ++n) {
    auto output = poll(**client, line);
    if (output) {
      if (!line.global.json) {
        std::fputs(fmt::format("── {} ──\n",
                               LocalTime(std::chrono::system_clock::now(), TimeStyle::DateTime))
                       .c_str(),
                   stdout);
      }
      std::fputs(output->c_str(), stdout);
      // Without the flush, a reader behind a pipe would get reports late, in bursts.
      std::fflush(stdout);
      status = kExitOk;
    } else {
      // A failed poll does not end the loop; the exit status is that of the last poll.
      status = Report(line, output.error());
    }
    // The count is tested first, so no pause follows the last report: --count 3 waits twice.
    if ((count > 0 && n >= count) || interrupted(signals, *every)) break;
  }
  return status;
}

}  // namespace skelmor::ctl
