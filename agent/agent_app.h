// The running agent: one instance per computer, its console sessions and the loop that drives
// their timers until the service manager (or the person at the terminal) stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_session.h"
#include "agent/agent_settings.h"
#include "agent/agent_timers.h"
#include "agent/agent_actions.h"
#include "agent/control_socket.h"
#include "agent/file_transfer.h"
#include "agent/reporting_cycle.h"

class AGENT_LOG;

// Exit codes of the program.
inline constexpr int EXIT_AGENT_OK = 0;
inline constexpr int EXIT_AGENT_FAILED = 1;
inline constexpr int EXIT_AGENT_USAGE = 2;
inline constexpr int EXIT_AGENT_RUNNING = 3;

// Resend timers by client type.
inline constexpr int RESEND_TIMER_DEPLOY = 4;
inline constexpr int RESEND_TIMER_MONITOR = 5;
inline constexpr std::int64_t RESEND_PERIOD_MS = 5000;

// Holds the single-instance lock while it lives.
class INSTANCE_LOCK {
 public:
  // False when another instance holds the lock; *problem tells why it could not be taken.
  bool Acquire(std::string* problem);
  ~INSTANCE_LOCK();
  const std::string& Path() const { return m_path; }

 private:
  int m_fd = -1;
  std::string m_path;
};

// The folder for the agent's relative files (its log): $STATE_DIRECTORY under the service
// manager, else the program's folder.
std::string AgentDirectory();
// Where a log file name points: a name beginning with '/' as it stands, else within the folder.
std::string LogFilePath(const std::string& folder, const std::string& name);

// The owner of the console sessions: timers, the hello reply's MAC address and counter.
class AGENT_OWNER : public SESSION_OWNER {
 public:
  AGENT_OWNER(AGENT_LOG& log, AGENT_TIMERS& timers);
  ~AGENT_OWNER() override;

  // Starts one session per client type of the settings, toward the console of the settings.
  // Answers how many started. A loopback console is refused unless the settings allow it.
  int StartSessions(const AGENT_SETTINGS& settings);
  // Asks the local user before an action (true: go on); set before the sessions start. Without
  // it the no-response choice of the settings decides.
  std::function<bool(bool shutdownWording)> confirm;
  // Whether an action of the wording asks first (the settings of the moment); without it the
  // settings given to StartSessions decide.
  std::function<bool(bool shutdownWording)> asksFirst;
  // Stops the sessions: first nothing new is served, then the running transfers are signalled
  // and waited for, and only then the sessions they answer through go.
  void StopSessions();
  // The local address of the first session that runs; "" without one.
  std::string LocalAddress() const;

  void ArmResendTimer(int clientType, AgentSession* session) override;
  void StopResendTimer(int clientType) override;
  std::uint32_t ReportingCount() override { return m_cycle.Count(); }
  bool MacAddressText(std::string* text) override;
  LAST_MAC_RESULT LastMacAddress(const std::string& current, std::string* last) override;
  FILE_TRANSFER_SERVICE* Transfers() override { return m_transfers.get(); }
  AGENT_ACTIONS* Actions() override { return m_actions.get(); }

 private:
  AGENT_LOG& m_log;
  AGENT_TIMERS& m_timers;
  REPORTING_CYCLE m_cycle;
  std::vector<std::unique_ptr<AgentSession>> m_sessions;
  std::unique_ptr<FILE_TRANSFER_SERVICE> m_transfers;
  CHILD_SLOT m_childSlot;
  std::unique_ptr<AGENT_ACTIONS> m_actions;
};

// Whether an action goes on after the window program's answer: a refusal or an abort stops it,
// no answer leaves it to the no-response choice of the settings (CanShutdown, CanExecute: 0
// continue, 1 abort).
bool ConfirmationGoesOn(CONFIRM_ANSWER answer, bool shutdownWording, const AGENT_SETTINGS& settings);

// The agent's control socket in its run folder.
std::string ControlSocketPath();

// Runs the agent until SIGTERM or SIGINT: the settings, the log, the sessions, the timers. Under
// the service manager it reports readiness and stopping. Answers the exit code.
int RunAgentLoop(bool underServiceManager);
