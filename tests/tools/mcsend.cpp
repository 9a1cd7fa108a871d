// Runs one multicast session over the given span files, for tests and benchmarks.
//
//   mcsend --iface ADDR --name SESSION [--clients N] [--done N] [--time-limit SECONDS]
//          [--throttle BURST DELAY] [--ttl N] FILE...
//
// Starts the transfer once N clients wait (default 1), stops when --done clients (default N) are
// done or the time limit runs out, and prints what the session reports. Exits 0 when every
// expected client finished, 2 on the time limit, 1 when the session could not run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/multicast/mc_address.h"
#include "server/multicast/mc_clock.h"
#include "server/multicast/mc_server.h"
#include "server/multicast/mc_session.h"
#include "tests/tools/mc_driver_ui.h"

int main(int argc, char** argv) {
  std::string iface, name = "mcsend";
  MC_DRIVER_UI::Settings settings;
  int done = -1, ttl = -1;
  std::uint32_t throttleBurst = 0, throttleDelay = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "--iface") iface = next();
    else if (a == "--name") name = next();
    else if (a == "--clients") settings.autoStartClients = std::atoi(next().c_str());
    else if (a == "--done") done = std::atoi(next().c_str());
    else if (a == "--time-limit") settings.timeLimitMs = static_cast<std::uint32_t>(std::atoi(next().c_str()) * 1000);
    else if (a == "--ttl") ttl = std::atoi(next().c_str());
    else if (a == "--throttle") {
      throttleBurst = static_cast<std::uint32_t>(std::atoi(next().c_str()));
      throttleDelay = static_cast<std::uint32_t>(std::atoi(next().c_str()));
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 1;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr,
                 "usage: mcsend --iface ADDR --name SESSION [--clients N] [--done N] [--time-limit SECONDS] "
                 "[--throttle BURST DELAY] [--ttl N] FILE...\n");
    return 1;
  }
  settings.stopAfterDone = done >= 0 ? done : settings.autoStartClients;
  if (!iface.empty()) SetInterfaceAddress(TextToAddress(iface.c_str()).address);
  SetThrottlePair(throttleBurst, throttleDelay);

  MCSERVER* server = nullptr;
  if (GetMcServer(&server) != ZK_OK) {
    std::fprintf(stderr, "the multicast server cannot start\n");
    return 1;
  }
  server->SetValue("StartInstance", 0);
  MC_DRIVER_UI ui(server, settings, GetMcClock(), stdout);
  std::vector<const char*> paths;
  for (auto& f : files) paths.push_back(f.c_str());
  paths.push_back(nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  int ran = server->RunSession(name.c_str(), paths.data(), &ui, iface.c_str(), "", ttl);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string error = static_cast<_MCSERVER*>(server)->LastRunError();
  MC_SESSION* session = static_cast<_MCSERVER*>(server)->Session();
  const std::string stats = session ? FormatSessionStats(session->Stats()) : std::string();
  ReleaseMcServer();
  if (!ran) {
    std::fprintf(stderr, "mcsend: the session failed: %s\n", error.empty() ? "see the debug log" : error.c_str());
    return 1;
  }
  if (!stats.empty()) std::printf("%s\n", stats.c_str());
  std::printf("END %.3f seconds\n", seconds);
  return ui.TimedOut() ? 2 : 0;
}
