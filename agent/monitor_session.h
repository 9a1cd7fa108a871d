// The storage monitor's console session (client type 2): the messages and numbering of every
// console session, served one at a time on a worker thread, and the reporting cycle that it moves
// on as the console asks for the client type, the system and volume information and the period.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_session.h"

class REPORTING_CYCLE;

inline constexpr int COMMAND_WAIT_MS = 10000;

class MonitorSession : public AgentSession {
 public:
  MonitorSession(SESSION_OWNER& owner, AGENT_LOG& log, REPORTING_CYCLE& cycle, std::string consoleAddress,
                 std::string localAddress, int commandWaitMs = COMMAND_WAIT_MS);
  // Waits for the worker that serves a message.
  ~MonitorSession() override;

  void StopServing() override;
  // The read notification: receives the datagram and hands it to a worker.
  void OnRead(ZKRESULT code) override;
  // Serves the datagram on a worker once the previous one is served; a datagram that waited
  // longer than the command wait is dropped.
  void HandOff(const char* data, std::size_t length, const char* sender);
  // Waits until no worker serves a message; false after the time-out.
  bool WaitIdle(int timeoutMs);

 protected:
  void OnAcknowledged(long id, bool lastStored) override;
  void Dispatch(long type) override;
  void ServeSetPeriod() override;

 private:
  REPORTING_CYCLE& m_cycle;
  const int m_commandWaitMs;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_busy = false;
  std::thread m_worker;
};
