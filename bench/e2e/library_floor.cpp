// The resident size of a program that links the service's MQTT and HTTP libraries, sets each up
// once (an MQTT client, a curl handle) and does nothing else: the floor under the idle RSS of
// anything built on them, the service and the reference loop alike. Prints "VmRSS <kB>".
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "brixlib/mqtt_transport.hpp"

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  // No broker listens there and nothing connects: creating the client is all.
  auto transport =
      brix::NewMqttTransport("tcp://127.0.0.1:1", "library-floor", "", "", true, 1, 1, nullptr);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      std::printf("VmRSS %ld\n", std::stol(line.substr(6)));
    }
  }
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  return transport && handle != nullptr ? 0 : 1;
}
