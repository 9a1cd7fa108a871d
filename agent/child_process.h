// Child programs of the agent: started one at a time, by an absolute path with an argument list
// (never through a search path), with a clean environment and no inherited descriptors,
// optionally as a user whose log-on the agent checked.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class AGENT_LOG;

// The one slot for a running child, shared by the whole program. Only the caller that took it
// gives it back, so a caller that waited in vain never frees another's slot.
class CHILD_SLOT {
 public:
  bool Acquire(int timeoutMs);
  void Release();

 private:
  std::mutex m_lock;
  std::condition_variable m_freed;
  bool m_held = false;
};

// A user the child runs as: the identity a successful log-on found.
struct CHILD_USER {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// Checks a user's password and account through PAM with the given service; on success fills
// *user. The password is never logged. *problem says why the log-on failed.
bool LogOnUser(const std::string& pamService, const std::string& userName, const std::string& password,
               CHILD_USER* user, std::string* problem);

struct CHILD_REQUEST {
  std::vector<std::string> argv;  // argv[0]: the program's absolute path
  const CHILD_USER* user = nullptr;
  int waitMs = -1;  // -1: no limit
  std::string workingFolder;
  int slotWaitMs = 60000;
};

// Runs the child and answers its exit code; -1 when no child started or its end was not seen.
// A child that outlives the wait keeps running (and is reaped when it ends).
int CreateChildProcess(CHILD_SLOT& slot, AGENT_LOG& log, const CHILD_REQUEST& request);

// Splits a parameter text into arguments by the rules of the console's command lines: blanks
// separate, double quotes group, backslashes escape a quote only before one.
std::vector<std::string> SplitCommandLine(const std::string& text);
