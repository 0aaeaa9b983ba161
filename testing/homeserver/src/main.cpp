// zirk-test-homeserver: the in-memory homeserver as a program, for running the client by hand.
//
//   zirk-test-homeserver [--port 8008] [--user NAME:PASSWORD]... [--rtc-service URL]
//
// It listens on 127.0.0.1 only and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "homeserver/homeserver.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zirk-test-homeserver [--port PORT] [--user NAME:PASSWORD]... [--rtc-service URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 8008;
  std::vector<std::pair<std::string, std::string>> users;
  std::string rtc_service;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
    } else if (arg == "--user") {
      auto colon = value.find(':');
      if (colon == std::string::npos || colon == 0) return usage();
      users.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (arg == "--rtc-service") {
      rtc_service = value;
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts so that only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zirk::homeserver::Homeserver server;
  server.set_rtc_service_url(rtc_service);
  for (const auto& [name, password] : users) {
    auto created = server.create_user(name, password);
    if (!created) {
      std::fprintf(stderr, "zirk-test-homeserver: user %s: %s\n", name.c_str(), created.error().chain_text().c_str());
      return 1;
    }
  }
  auto started = server.start(static_cast<std::uint16_t>(port));
  if (!started) {
    std::fprintf(stderr, "zirk-test-homeserver: %s\n", started.error().chain_text().c_str());
    return 1;
  }
  std::printf("zirk-test-homeserver: serving %s\n", server.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
