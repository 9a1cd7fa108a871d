/*
 * Takes console datagrams off the socket, serves them one at a time on a worker thread, and moves
 * the reporting cycle along with the messages. OnRead receives a datagram, and HandOff waits for
 * the previous worker and then starts a new one that runs ServeDatagram. m_busy, guarded by
 * m_lock, says whether a worker is serving, and m_changed announces that it has finished. The
 * overrides further down tie message types and acknowledgements to the cycle's state and timer.
 */
#include "agent/monitor_session.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "agent/agent_log.h"
#include "agent/console_message.h"
#include "agent/reporting_cycle.h"

MonitorSession::MonitorSession(SESSION_OWNER& owner, AGENT_LOG& log, REPORTING_CYCLE& cycle,
                               std::string consoleAddress, std::string localAddress, int commandWaitMs)
    : AgentSession(owner, log, CLIENT_TYPE_MONITOR, std::move(consoleAddress), std::move(localAddress)),
      m_cycle(cycle),
      m_commandWaitMs(commandWaitMs) {}

// The wait has to happen here, while the mutex, the condition variable and the cycle reference
// that the worker uses still exist.
MonitorSession::~MonitorSession() { StopServing(); }

void MonitorSession::StopServing() {
  // No new datagram reaches a worker once the socket is closed; the running one ends first.
  Close();
  std::unique_lock<std::mutex> hold(m_lock);
  // The worker clears m_busy as its last act, so calling this from the worker itself would wait
  // forever.
  m_changed.wait(hold, [this] { return !m_busy; });
  // Joining under m_lock cannot deadlock: m_busy is seen as false only after the worker has
  // released the lock for the last time.
  if (m_worker.joinable()) m_worker.join();
}

void MonitorSession::OnRead(ZKRESULT code) {
  if (code != ZKSOCK_OK) {
    Log().Printf(LOG_ERROR, "Receive notification failed, errorcode :%ld", static_cast<long>(code));
    return;
  }
  char buffer[CONSOLE_DATAGRAM_MAX];
  char sender[DOTTED_TEXT_SIZE] = {};
  std::uint32_t length = sizeof buffer;
  ZKRESULT rc = RecvFrom(buffer, &length, sender, nullptr, 0);
  if (rc == ZKSOCK_WOULD_BLOCK) return;
  if (rc != ZKSOCK_OK) {
    Log().Printf(LOG_ERROR, "Unable to receive a console message, errorcode :%ld", static_cast<long>(rc));
    return;
  }
  HandOff(buffer, length, sender);
  // HandOff has made its own copy by now, so the stack buffer can be wiped even though the worker
  // may still be running.
  OPENSSL_cleanse(buffer, sizeof buffer);
}

void MonitorSession::HandOff(const char* data, std::size_t length, const char* sender) {
  std::string text(data, length);
  std::string from(sender);
  std::unique_lock<std::mutex> hold(m_lock);
  // This blocks the calling thread for up to m_commandWaitMs. The wait releases m_lock, which lets
  // the running worker clear m_busy.
  if (!m_changed.wait_for(hold, std::chrono::milliseconds(m_commandWaitMs), [this] { return !m_busy; })) {
    const std::string logged = MaskForLog(std::string(data, strnlen(data, length)));
    Log().Printf(LOG_INFORMATION, "OnReceive: COMMAND LOST: %s", logged.c_str());
    OPENSSL_cleanse(text.data(), text.size());
    return;
  }
  m_busy = true;
  // The previous worker has served its message; it only has to end.
  if (m_worker.joinable()) m_worker.join();
  // The worker owns its copies, and the lambda is mutable so that it can wipe the text after
  // serving it. Serving runs without m_lock; otherwise HandOff and WaitIdle could not time out
  // meanwhile.
  m_worker = std::thread([this, text = std::move(text), from = std::move(from)]() mutable {
    ServeDatagram(text.data(), text.size(), from.c_str());
    OPENSSL_cleanse(text.data(), text.size());
    std::lock_guard<std::mutex> done(m_lock);
    m_busy = false;
    m_changed.notify_all();
  });
}

bool MonitorSession::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !m_busy; });
}

// A restarted cycle has its period timer stopped, so the acknowledgement arms it again. A timer
// that already runs is left alone, as rearming would push its next tick back.
void MonitorSession::OnAcknowledged(long id, bool lastStored) {
  if (lastStored) {
    Owner().StopResendTimer(CLIENT_TYPE_MONITOR);
    // The cycle's period runs again once the console answers.
    if (!m_cycle.PeriodTimerRunning()) m_cycle.StartPeriodTimer(false);
  }
  // A counter that wraps to 0 leaves the cycle idle with a reset sent. Its acknowledgement lands
  // here, and SetState raises the counter to 1 before the hello goes out.
  if (id == RESET_ID && m_cycle.State() == CYCLE_IDLE) {
    m_cycle.SetState(CYCLE_HELLO_SENT);
    SendHello();
  }
}

void MonitorSession::Dispatch(long type) {
  switch (type) {
    case MSG_HELLO: m_cycle.SetState(CYCLE_HELLO_SENT); break;
    case MSG_CLIENT_TYPE: m_cycle.SetState(CYCLE_CLIENT_TYPE); break;
    case MSG_SYSTEM_INFO: m_cycle.SetState(CYCLE_SYSTEM_INFO); break;
    case MSG_VOLUME_INFO: m_cycle.SetState(CYCLE_VOLUME_INFO); break;
    case MSG_SET_PERIOD: m_cycle.SetState(CYCLE_SETTING_PERIOD); break;
    default: break;
  }
  AgentSession::Dispatch(type);
  // The period is the last step of a cycle, so the state returns to idle whether or not the period
  // was accepted, and the next tick can open a new cycle.
  if (type == MSG_SET_PERIOD) m_cycle.SetState(CYCLE_IDLE);
  // A document the console did not get ends the cycle; the next tick starts another.
  if (type == MSG_TRANSFER_STATUS && Fields().size() >= 4 && FieldNumber(Fields()[3]) != 0) {
    m_cycle.SetState(CYCLE_IDLE);
  }
}

void MonitorSession::ServeSetPeriod() {
  if (Fields().size() < 3 || Fields()[2].empty()) {
    Log().AgentLog("Wrong number of parameters", LOG_ERROR);
    SendResult(RESULT_FAILURE, 1);
    return;
  }
  Log().AgentLog(Fields()[2], LOG_INFORMATION);
  // Success also means that the period timer is running again with the new period.
  if (m_cycle.SetPeriodMinutes(FieldNumber(Fields()[2]))) SendResult(RESULT_SUCCESS, 0);
  else SendResult(RESULT_FAILURE, 1);
}
