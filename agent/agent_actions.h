// The console's command lines (message type 4) and numbered actions (type 5): programs run one at
// a time as children, a file copied, the computer shut down or restarted, the multicast server
// started for a session.
//
// Every program is named by an absolute path under the agent's folder and gets its arguments as a
// list; a parameter text never changes which program runs. Only the console's own command lines
// (type 4, actions 6 and 9) go through /bin/sh -c: running that line is the job. Actions that log
// on run their child as the user after PAM checked the password; the password is never logged
// and is wiped after the action.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/child_process.h"
#include "agent/system_document.h"

class AGENT_LOG;
class AgentSession;

inline constexpr long ACTION_RUN_DEPLOY_TOOL = 4;
inline constexpr long ACTION_COPY_FILE = 5;
inline constexpr long ACTION_EXECUTE = 6;
inline constexpr long ACTION_SHUTDOWN = 7;
inline constexpr long ACTION_RUN_TASK = 9;
inline constexpr long ACTION_INSTALL_BIS = 10;
inline constexpr long ACTION_REMOVE_BIS = 11;
inline constexpr long ACTION_START_MULTICAST_SERVER = 12;

// Shutdown kinds of action 7.
inline constexpr int SHUTDOWN_POWER_DOWN = 1;
inline constexpr int SHUTDOWN_RESTART = 2;
inline constexpr int SHUTDOWN_POWER_OFF = 3;
inline constexpr int SHUTDOWN_VIRTUAL_FLOPPY = 4;

struct ACTION_CONFIG {
  std::string agentFolder;            // ends with '/'
  std::string pamService = "zkclient";  // /etc/pam.d/<service> checks log-ons
  bool promptShutdown = false;
  bool canShutdown = true;  // 1: an unanswered shutdown question cancels
  bool promptExec = false;
  bool canExecute = true;   // 1: an unanswered execute question cancels
  int slotWaitMs = 60000;
};

// Turns the password field (hexadecimal text of the scrambled bytes) into the password. Text
// that is no hexadecimal gives "".
std::string UnscrambleWirePassword(const std::string& text);
// The console's side of the same convention.
std::string ScrambleWirePassword(const std::string& password);

// Shuts the computer down by kind (1 power down, 2 restart, 3 power off) through the login
// manager; 0 for another kind or when the request failed.
int ShutdownSystem(int kind);

class AGENT_ACTIONS {
 public:
  AGENT_ACTIONS(AGENT_LOG& log, ACTION_CONFIG config, CHILD_SLOT& slot);

  // Serve the message in fields (as split from the console's text) for the session.
  void RunScript(AgentSession& session, const std::vector<std::string>& fields);
  void DoAction(AgentSession& session, std::vector<std::string>& fields);

  // The system and volume documents (they share the child slot and the folder); false when the
  // document cannot be made.
  bool SystemDocument(std::string* document);
  bool VolumeDocument(std::string* document);

  // Replaceable for tests: the shutdown, and the local user's answer to a confirmation (true:
  // go on). Without a user interface the question goes unanswered and the settings decide.
  std::function<int(int kind)> shutdown = ShutdownSystem;
  std::function<bool(bool shutdownWording)> confirm;
  // Whether to ask before an action of the wording, as the settings stand now; without it the
  // configuration's prompt flags decide.
  std::function<bool(bool shutdownWording)> asksFirst;
  // The facts of the system document.
  std::function<SYSTEM_FACTS()> systemFacts = [] { return CollectSystemFacts(); };

 private:
  int Run(std::vector<std::string> argv, const CHILD_USER* user, const std::string& folder);
  void VirtualFloppy(AgentSession& session, long action);
  void CopyFile(AgentSession& session, const std::vector<std::string>& fields, const CHILD_USER* user);

  AGENT_LOG& m_log;
  const ACTION_CONFIG m_config;
  CHILD_SLOT& m_slot;
};
