// mcsend: runs one multicast session over the given files, without windows.
//
//   mcsend --iface ADDR|NAME --name SESSION [--clients N] [--min-wait S] [--max-wait S] [--done N]
//          [--time-limit S] [--throttle BURST DELAY] [--ttl N] [--progress] FILE...
//
// Starts the transfer once N clients wait (default 1), or with the clients that wait once
// --max-wait seconds have passed since the first one came; never before --min-wait seconds. Stops
// when --done clients (default: those the transfer started with) are done or lost, or the time
// limit runs out, and prints what the session reports. A client lost before it finished is named
// on stderr and the exit status says so.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/multicast/mc_address.h"
#include "server/multicast/mc_clock.h"
#include "server/multicast/mc_server.h"
#include "server/multicast/mc_session.h"
#include "tools/mcsend/mc_driver_ui.h"

namespace {

// The help text in kUsage spells out these numbers, so a change here needs one there too.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeLimit = 3;
constexpr int kExitClientLost = 4;

const char kUsage[] =
    "usage: mcsend --iface ADDR|NAME --name SESSION [--clients N] [--min-wait S] [--max-wait S]\n"
    "              [--done N] [--time-limit S] [--throttle BURST DELAY] [--ttl N] [--progress] FILE...\n"
    "       mcsend --help\n"
    "Sends FILE... (an image's span files, in order) as one multicast session named SESSION.\n"
    "  --iface       the sending adapter: its IPv4 address or its name (eth0)\n"
    "  --clients N   start once N clients wait (1..999, default 1)\n"
    "  --min-wait S  never start before S seconds have passed, even with N clients waiting\n"
    "  --max-wait S  start with the clients that wait once S seconds have passed since the first\n"
    "                came, though fewer than N have\n"
    "  --done N      stop once N clients are done or lost (default: those the transfer started\n"
    "                with)\n"
    "  --time-limit S  stop after S seconds whatever happened\n"
    "  --throttle BURST DELAY  pause DELAY x 10 ms after every BURST packets\n"
    "  --ttl N       multicast time to live (1..255)\n"
    "  --progress    percent, MB/s and time left on stderr (shown anyway when stderr is a terminal)\n"
    "exit codes: 0 every expected client finished, 1 the session could not run, 2 bad command\n"
    "line, 3 the time limit ran out first, 4 a client that took part was lost before it finished\n"
    "(it fell silent for 16 s or left early; each is named on stderr)\n";

// Returns the exit code so that main can report a bad command line and leave in one statement.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "mcsend: %s (mcsend --help shows the usage)\n", problem.c_str());
  return kExitUsage;
}

// A decimal number within low..high, nothing else.
std::optional<long> Number(const std::string& text, long low, long high) {
  // Nine digits at most keep v below 1000000000, which fits even a 32-bit long, so the loop can't
  // overflow and the range is checked once at the end.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return std::nullopt;
  return v;
}

// The IPv4 address of an adapter given by address or by name; empty when there is none.
std::string AdapterAddress(const std::string& iface) {
  in_addr a;
  // An address is returned as given, without a look at whether an adapter has it; only other text
  // is matched against adapter names.
  if (::inet_pton(AF_INET, iface.c_str(), &a) == 1) return iface;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  // An adapter appears once for each of its addresses, and an entry may have no address at all,
  // hence the null and family tests. The first IPv4 entry wins.
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && iface == i->ifa_name) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      // Copied into a string because the list is freed before the return.
      found = text;
      break;
    }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string iface, name = "mcsend";
  MC_DRIVER_UI::Settings settings;
  // -1 means not given, a value neither option accepts.
  int done = -1, ttl = -1;
  bool progress = ::isatty(STDERR_FILENO) != 0;
  std::uint32_t throttleBurst = 0, throttleDelay = 0;
  std::vector<std::string> files;
  // A pass of its own, so that help wins wherever it stands, even after an argument the second
  // pass would refuse.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitDone;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    // Captures i by reference: taking a value moves the outer loop past it. At the end of the line
    // it returns false and leaves v empty.
    auto value = [&]() {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    // A number option: the value within its bounds, or a usage error naming it.
    auto number = [&](long low, long high, long* out) {
      // On failure *out is untouched and v keeps the refused text, which bad puts in its message.
      if (!value()) return false;
      const auto n = Number(v, low, high);
      if (!n) return false;
      *out = *n;
      return true;
    };
    // For --clients x it prints "--clients takes a number from 1 to 999, not x"; the last part is
    // dropped when v is empty.
    auto bad = [&](long low, long high) {
      return Usage(a + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                   (v.empty() ? "" : ", not " + v));
    };
    long n = 0;
    if (a == "--iface") {
      if (!value()) return Usage("--iface needs an address or an adapter name");
      iface = v;
    } else if (a == "--name") {
      if (!value() || v.empty()) return Usage("--name needs a session name");
      name = v;
    } else if (a == "--clients") {
      if (!number(1, 999, &n)) return bad(1, 999);
      settings.autoStartClients = static_cast<int>(n);
    } else if (a == "--done") {
      if (!number(0, 999, &n)) return bad(0, 999);
      done = static_cast<int>(n);
    } else if (a == "--time-limit") {
      if (!number(1, 4000000, &n)) return bad(1, 4000000);
      // The upper bound of 4000000 seconds is 4000000000 ms, which still fits 32 bits
      // (4294967295). The two wait options share this limit for the same reason.
      settings.timeLimitMs = static_cast<std::uint32_t>(n * 1000);
    } else if (a == "--min-wait") {
      if (!number(0, 4000000, &n)) return bad(0, 4000000);
      settings.minWaitMs = static_cast<std::uint32_t>(n * 1000);
    } else if (a == "--max-wait") {
      if (!number(1, 4000000, &n)) return bad(1, 4000000);
      settings.maxWaitMs = static_cast<std::uint32_t>(n * 1000);
    } else if (a == "--ttl") {
      if (!number(1, 255, &n)) return bad(1, 255);
      ttl = static_cast<int>(n);
    } else if (a == "--throttle") {
      // Takes two arguments in turn, each with its own range; v holds whichever was read last.
      if (!number(0, 1000000, &n)) return bad(0, 1000000);
      throttleBurst = static_cast<std::uint32_t>(n);
      if (!number(0, 1000, &n)) return bad(0, 1000);
      throttleDelay = static_cast<std::uint32_t>(n);
    } else if (a == "--progress") {
      progress = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" doesn't get here; it is taken as a file name.
      return Usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return Usage("give the files to send");
  // Checks every file before the server starts, so an unreadable one is named before clients can
  // join.
  for (const std::string& f : files)
    if (::access(f.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "mcsend: cannot read %s: %s\n", f.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  std::string address;
  // Without --iface the address stays empty: SetInterfaceAddress is skipped and RunSession gets
  // the empty text.
  if (!iface.empty()) {
    address = AdapterAddress(iface);
    if (address.empty()) {
      std::fprintf(stderr, "mcsend: %s is neither an IPv4 address nor an adapter with one (see ip -4 addr)\n",
                   iface.c_str());
      return kExitFailed;
    }
  }
  // Waits until all options are read, since --done and --clients may come in either order.
  // MC_DRIVER_UI lowers the count if --max-wait starts the transfer short: with --clients 10 and 4
  // waiting, it becomes 4. An explicit --done 0 turns this stop off, leaving the time limit.
  settings.stopAfterDone = done >= 0 ? done : settings.autoStartClients;
  if (progress) settings.progress = stderr;
  if (!address.empty()) SetInterfaceAddress(TextToAddress(address.c_str()).address);
  SetThrottlePair(throttleBurst, throttleDelay);

  MCSERVER* server = nullptr;
  if (GetMcServer(&server) != ZK_OK) {
    std::fprintf(stderr, "mcsend: the multicast server cannot start\n");
    return kExitFailed;
  }
  // OnTick in MC_DRIVER_UI starts the transfer by raising this value by one, so it is set to 0
  // before the session runs.
  server->SetValue("StartInstance", 0);
  // Takes a copy of settings, so they must be complete by now. Its AddRef and Release count
  // nothing: the object lives by this scope, has to outlast RunSession and is read again
  // afterwards.
  MC_DRIVER_UI ui(server, settings, GetMcClock(), stdout);
  // The pointers lead into the strings of files, which must not change until RunSession returns.
  // No count is passed, so the null entry marks the end.
  std::vector<const char*> paths;
  for (auto& f : files) paths.push_back(f.c_str());
  paths.push_back(nullptr);

  // A steady clock, so setting the system time during a long session doesn't distort the figure.
  const auto t0 = std::chrono::steady_clock::now();
  int ran = server->RunSession(name.c_str(), paths.data(), &ui, address.c_str(), "", ttl);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The error text and the figures are copied into strings here, before ReleaseMcServer, because
  // they are read through the server. The session may be null, and then no figures are printed.
  std::string error = static_cast<_MCSERVER*>(server)->LastRunError();
  MC_SESSION* session = static_cast<_MCSERVER*>(server)->Session();
  std::string stats;
  if (session) {
    const MC_SESSION_STATS figures = session->Stats();
    stats = FormatSessionStats(figures);
    for (const auto& client : figures.clients) stats += "\n" + FormatClientStats(client);
  }
  ReleaseMcServer();
  // Tested only after the release, so a failed session lets go of the server too.
  if (!ran) {
    std::fprintf(stderr, "mcsend: the session failed: %s\n", error.empty() ? "see the debug log" : error.c_str());
    return kExitFailed;
  }
  if (!stats.empty()) std::printf("%s\n", stats.c_str());
  std::printf("END %.3f seconds\n", seconds);
  // Comes before the time limit test, so lost clients are named even when the limit decides the
  // exit code: one lost client and an expired limit give 3, not 4.
  for (const std::string& client : ui.Lost())
    std::fprintf(stderr, "mcsend: client %s was lost before it finished\n", client.c_str());
  if (ui.TimedOut()) {
    std::fprintf(stderr, "mcsend: the time limit ran out before every expected client was done\n");
    return kExitTimeLimit;
  }
  return ui.Lost().empty() ? kExitDone : kExitClientLost;
}
