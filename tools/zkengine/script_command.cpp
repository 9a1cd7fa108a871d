// zkengine script: runs a batch script of the engine's commands on the disks; the file given, else
// the one of /BAT= or /ZKB=, else the default script beside the program.
#include <cstdio>
#include <string>

#include "console_frame.h"
#include "engine/operations/script_commands.h"
#include "subcommands.h"

namespace zkengine {

std::string CheckScript(const std::vector<std::string>& args) {
  return args.size() <= 1 ? std::string() : "script takes one script file at most";
}

ZKRESULT RunScript(const std::vector<std::string>& args) {
  std::string name;
  if (ZKRESULT r = ScriptResolveName(args.empty() ? nullptr : args[0].c_str(), &name)) {
    std::fprintf(stderr, "zkengine: no script: name one, or give /BAT=FILE\n");
    return r;
  }
  bool reboot = false;
  const ZKRESULT r = ScriptRunNamed(name, &reboot);
  if (r == ZK_OK && reboot)
    std::fprintf(stderr, "zkengine: the script asked for a restart; restart the machine yourself when it suits\n");
  // The failing line's error has been shown as the script reported it: only where it stopped is
  // added, and the frame does not print the error again.
  if (r != ZK_OK && !ScriptFailedLine().empty()) {
    std::fprintf(stderr, "zkengine: the script stopped at: %s\n", ToTerminal(ScriptFailedLine()).c_str());
    MarkReported(r);
  }
  return r;
}

}  // namespace zkengine
