// zkclient: the management agent. Without arguments it runs as the system service; its switches
// install, remove, start, stop and query that service; --foreground runs the agent in a terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "agent/agent_app.h"
#include "agent/event_log.h"
#include "agent/service_control.h"

namespace {

// The stream is the caller's choice; the rule is 73 equals signs, the count being the first
// argument.
void PrintUsage(std::ostream& out) {
  const std::string rule(73, '=');
  out << "\n"
      << rule << "\n"
      << "Usage for Vantelmore Orvalis Agent:\n"
      << "\t-i Install the service.\n"
      << "\t-u Uninstall the service.\n"
      << "\t-s Start the service.\n"
      << "\t-e Stop the service.\n"
      << "\t-p Pause the service.\n"
      << "\t-c Continue the service.\n"
      << "\t-t Get the current status.\n"
      << rule << "\n\n";
}

void PrintHelp() {
  PrintUsage(std::cout);
  std::cout << "zkclient [switch]\n"
               "  (none)        run as the system service (started by the service manager)\n"
               "  --foreground  run the agent in this terminal; its events go to standard error\n"
               "  --help        show this text\n"
               "A switch may start with '-' or '/'; only its second character counts.\n"
               "Settings: the machine registry key Software\\Vantelmore\\Orvalis\\2.0\\Agent\n"
               "(file $ZK_REGISTRY_DIR/machine.reg, default /var/lib/zk/machine.reg).\n"
               "Exit codes: 0 done, 1 failed, 2 bad command line, 3 another instance runs.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // One of the two variables is enough to count as started by the service manager. Without both,
  // the program ends with a hint instead of running as a service in somebody's terminal.
  if (argc < 2) {
    // The service manager names its notification socket and the service's invocation.
    if (!std::getenv("NOTIFY_SOCKET") && !std::getenv("INVOCATION_ID")) {
      LogEvent("zkclient was not started by the service manager.", 3);
      std::cerr << "zkclient: not started by the service manager. Install and start the service with "
                   "\"zkclient -i\" and \"zkclient -s\", or run \"zkclient --foreground\"; \"zkclient --help\" "
                   "tells more.\n";
      return EXIT_AGENT_FAILED;
    }
    return RunAgentLoop(true);
  }
  const std::string first = argv[1];
  // Whole words are tested before the single letters: "--help" also starts with '-', and the
  // switch below would see its second '-' and answer with the usage text.
  if (first == "--help" || first == "-h") {
    PrintHelp();
    return EXIT_AGENT_OK;
  }
  if (first == "--foreground") {
    // Switched on before the loop starts, so that the agent's first events reach the terminal too.
    MirrorEventsToStderr(true);
    int rc = RunAgentLoop(false);
    return rc;
  }
  // The length is tested first: it turns away "" and "-", so first[0] and first[1] below are real
  // characters.
  if (first.size() < 2 || (first[0] != '-' && first[0] != '/')) {
    PrintUsage(std::cout);
    return EXIT_AGENT_USAGE;
  }
  SERVICE_CONTROL control(std::cout, ReadKeyWithoutEcho);
  int rc;
  // The rest of the word is not looked at: "-i", "/i" and "-install" all install, and "-stop"
  // starts the service, because its second character is 's'. Further arguments are ignored.
  switch (first[1]) {
    case 'i': rc = control.Install(); break;
    case 'u': rc = control.Remove(); break;
    case 's': rc = control.Start(); break;
    case 'e': rc = control.Stop(); break;
    case 't': rc = control.Status(); break;
    case 'c':
    case 'p': return EXIT_AGENT_OK;
    default: PrintUsage(std::cout); return EXIT_AGENT_USAGE;
  }
  std::cout << std::endl;
  return rc;
}
