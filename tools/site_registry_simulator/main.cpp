// site_registry_simulator: answers site registry get requests from a site model file and
// publishes change notifications, standing in for the hub core service.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "brixlib/log.hpp"
#include "brixlib/mqtt_transport.hpp"
#include "brixlib/sitebrix/api_client.hpp"
#include "brixlib/sitebrix/response.hpp"
#include "brixlib/task.hpp"
#include "site_registry.hpp"

namespace {

namespace log = brix::log;
namespace sitebrix = brix::sitebrix;
using namespace std::chrono_literals;
using skelmor::tools::SiteRegistry;

constexpr const char* kUsage =
    "usage: site_registry_simulator --site FILE [--broker URI] [--notify JSON]...\n"
    "                               [--notify-file FILE] [--notify-delay MS] [--client-id ID]\n"
    "                               [--log-level LEVEL]\n";

// Command line settings. siteFile has no default, and parseOptions refuses a command line that
// leaves it empty.
struct Options {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string siteFile;
  std::vector<std::string> notifyTexts;  // each one notification or an array of them
  std::chrono::milliseconds notifyDelay = 1s;
  std::string clientID = "zentrix_sim_" + std::to_string(::getpid());
  log::Level level = log::Level::Info;
};

// Reads the whole file into memory; nullopt means it could not be opened, while an empty file
// gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns nullopt for an unknown option, a bad log level, an unreadable notify file, a stray
// argument or a missing --site; main then prints the usage.
std::optional<Options> parseOptions(int argc, char** argv) {
  static const option kLong[] = {{"broker", required_argument, nullptr, 'b'},
                                 {"site", required_argument, nullptr, 's'},
                                 {"notify", required_argument, nullptr, 'n'},
                                 {"notify-file", required_argument, nullptr, 'f'},
                                 {"notify-delay", required_argument, nullptr, 'd'},
                                 {"client-id", required_argument, nullptr, 'i'},
                                 {"log-level", required_argument, nullptr, 'l'},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  for (int c; (c = getopt_long(argc, argv, "b:s:n:f:d:i:l:", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'b': o.broker = optarg; break;
      case 's': o.siteFile = optarg; break;
      // --notify and --notify-file append to the same list, so notifications go out in command
      // line order even when the two are mixed.
      case 'n': o.notifyTexts.emplace_back(optarg); break;
      case 'f': {
        auto text = readFile(optarg);
        if (!text) {
          std::fprintf(stderr, "cannot read notify file %s\n", optarg);
          return std::nullopt;
        }
        o.notifyTexts.push_back(std::move(*text));
        break;
      }
      case 'd': o.notifyDelay = std::chrono::milliseconds(std::atol(optarg)); break;
      case 'i': o.clientID = optarg; break;
      case 'l': {
        auto level = log::ParseLevel(optarg);
        if (!level) return std::nullopt;
        o.level = *level;
        break;
      }
      default: return std::nullopt;
    }
  }
  if (o.siteFile.empty() || optind != argc) return std::nullopt;
  return o;
}

// Publishes the notifications in order after the delay; the stop token cuts the wait short.
void publishNotifications(std::stop_token stop, brix::MqttTransport& transport,
                          SiteRegistry& registry, const std::vector<sitebrix::Any>& notifications,
                          std::chrono::milliseconds delay) {
  // The stop token is looked at here and not in the loop below: once the delay is over, the whole
  // list is published.
  if (!brix::SleepFor(stop, delay)) return;
  for (const auto& notify : notifications) {
    // Notification() changes the model before the message goes out, so a client that reacts with a
    // get request is answered from the updated site. If publishing fails, the model keeps the
    // change and the loop goes on with the next one.
    auto msg = registry.Notification(notify);
    if (auto r = transport.PublishToTopic(sitebrix::kZentrixEventTopic, *msg); !r) {
      log::Error("publish notification err: {}", r.error());
    } else {
      log::Info("published notification {}", notify.dump());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  log::Logger::Instance().SetLevel(options->level);

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Without the mask, SIGINT or SIGTERM would take its default action and end the process before
  // the orderly stop at the end of main.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto site = skelmor::tools::LoadSite(options->siteFile);
  if (!site) {
    log::Error("{}", site.error());
    return 2;
  }
  // All notification texts are parsed before the broker is contacted, so a malformed one ends the
  // program at once rather than in the middle of a run. An array adds its elements in place,
  // keeping the overall order.
  std::vector<sitebrix::Any> notifications;
  for (const auto& text : options->notifyTexts) {
    auto parsed = skelmor::tools::ParseNotifications(text);
    if (!parsed) {
      log::Error("notifications: {}", parsed.error());
      return 2;
    }
    notifications.insert(notifications.end(), parsed->begin(), parsed->end());
  }
  // Declared before the transport and the publisher thread, which both use it by reference, so it
  // is destroyed after them.
  SiteRegistry registry(std::move(*site));

  auto created = brix::NewMqttTransport(options->broker, options->clientID, "", "", true, 1, 1,
                                        [](const brix::Error& e) { log::Fatal("{}", e); });
  if (!created) {
    log::Error("transport: {}", created.error());
    return 2;
  }
  std::shared_ptr<brix::MqttTransport> transport = std::move(*created);
  // Installed before Start so that no request can arrive without a handler. The lambda captures
  // the shared pointer by reference; a copy stored inside the transport would make it own itself.
  transport->SetMessageHandler([&](std::string_view topic, const brix::Address&,
                                   const brix::BrixMessagePtr& msg, std::string_view) {
    // Other topics and interfaces are dropped without a reply. A request that passes here gets an
    // answer even if its command is unsupported, because Answer() turns that into an error
    // response.
    if (topic != skelmor::tools::kRegistryCommandTopic ||
        msg->Interface != sitebrix::kRequestInterface) {
      return;
    }
    if (auto r = transport->RespondToRequest(*msg, *registry.Answer(*msg)); !r) {
      log::Error("respond to request uid={} err: {}", msg->UID, r.error());
    }
  });
  if (auto r = transport->Start(10s); !r) {
    log::Error("connect to {} err: {}", options->broker, r.error());
    return 2;
  }
  // Subscribing comes before the ready line and the publisher thread, so requests prompted by a
  // notification find the simulator listening.
  if (auto r = transport->Subscribe(skelmor::tools::kRegistryCommandTopic); !r) {
    log::Error("subscribe err: {}", r.error());
    transport->Stop();
    return 2;
  }
  log::Info("site registry simulator ready: {} devices, broker {}", registry.DeviceCount(),
            options->broker);

  // The notification delay counts from here, not from program start. A separate thread is needed
  // because main blocks in sigwait.
  std::jthread publisher([&](std::stop_token stop) {
    publishNotifications(stop, *transport, registry, notifications, options->notifyDelay);
  });

  int received = 0;
  // A signal that arrived during the setup stayed pending because of the mask, so it is taken here
  // immediately.
  sigwait(&signals, &received);
  log::Info("site registry simulator stopping on signal {}", received);
  // Stop and join the publisher while the transport still runs. Left to the jthread destructor,
  // this would happen after transport->Stop(), and a notification could be published on a stopped
  // transport.
  publisher.request_stop();
  publisher.join();
  transport->Stop();
  return 0;
}
