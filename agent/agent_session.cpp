/*
 * Runs the agent's side of a datagram dialogue with one console. Start binds the socket and sends
 * a reset; the console's acknowledgement of it triggers the hello, which opens the session for
 * commands. A datagram then goes from OnRead through OnCommand to ServeDatagram, which checks
 * sender, size, form and id, acknowledges it and lets Dispatch call the matching Serve method;
 * answers leave through SendCommand. m_sendLock guards the current id, the open and reset flags
 * and the last stored message, and is recursive because the sending methods nest. m_fields carries
 * one command from the split to its handler and is wiped afterwards.
 */
#include "agent/agent_session.h"

#include <openssl/crypto.h>

#include <cstring>

#include "agent/agent_log.h"
#include "agent/agent_actions.h"
#include "agent/event_log.h"
#include "agent/file_transfer.h"

namespace {

// Wipes a text that may have held a log-on password.
void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

AgentSession::AgentSession(SESSION_OWNER& owner, AGENT_LOG& log, int clientType, std::string consoleAddress,
                           std::string localAddress)
    : m_owner(owner),
      m_log(log),
      m_clientType(clientType),
      m_consoleAddress(std::move(consoleAddress)),
      m_localAddress(std::move(localAddress)) {}

AgentSession::~AgentSession() {
  // The socket goes first, since its read notifications are what fills m_fields.
  Close();
  for (auto& f : m_fields) Wipe(f);
}

void AgentSession::StopServing() { Close(); }

std::uint16_t AgentSession::ConsolePort() const {
  // A client type other than monitor gets the deploy port, here and in LocalPort.
  return m_clientType == CLIENT_TYPE_MONITOR ? CONSOLE_PORT_MONITOR : CONSOLE_PORT_DEPLOY;
}

std::uint16_t AgentSession::LocalPort() const {
  return m_clientType == CLIENT_TYPE_MONITOR ? AGENT_PORT_MONITOR : AGENT_PORT_DEPLOY;
}

long AgentSession::CurrentId() {
  std::lock_guard<std::recursive_mutex> hold(m_sendLock);
  return m_currentId;
}

ZKRESULT AgentSession::Start() {
  if (!IsWinSockStarted() && WinSockStartup(nullptr) != ZKSOCK_OK) {
    m_log.AgentLog("Unable to initialize the listener socket.", LOG_ERROR);
    return ZKSOCK_NOT_STARTED;
  }
  ZKRESULT rc = CreateWithNotify(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, ZKSOCK_EV_READ, ZKSOCK_NOTIFY_THREAD);
  // An empty local address is passed as null and logged below as "any address".
  if (rc == ZKSOCK_OK) rc = Bind(LocalPort(), m_localAddress.empty() ? nullptr : m_localAddress.c_str());
  if (rc != ZKSOCK_OK) {
    m_log.Printf(LOG_ERROR, "Unable to create listener socket. errorcode :%ld", static_cast<long>(rc));
    m_log.Printf(LOG_ERROR, "Socket error %ld on %s port %u", static_cast<long>(rc),
                 m_localAddress.empty() ? "any address" : m_localAddress.c_str(), LocalPort());
    Close();
    return rc;
  }
  m_started = true;
  // Sent only after the bind, so that the console's answer finds the local port in use.
  SendReset();
  m_log.Printf(LOG_INFORMATION, "%ld is Connected", static_cast<long>(m_clientType));
  return ZKSOCK_OK;
}

ZKRESULT AgentSession::Transmit(const char* data, std::uint32_t* length) {
  return SendTo(data, length, ConsolePort(), m_consoleAddress.c_str(), 0);
}

// Sends one message under the send lock. With store set, it also becomes the message that
// ResendStored repeats until it is acknowledged; acknowledgements and repeats pass false, so they
// neither replace the stored message nor arm the timer.
ZKRESULT AgentSession::SendCommand(long id, const std::string& text, bool store) {
  std::lock_guard<std::recursive_mutex> hold(m_sendLock);
  m_log.Printf(LOG_INFORMATION, "Last command sent :%s for %ld", text.c_str(), static_cast<long>(m_clientType));
  // The NUL after the text is part of the datagram.
  const char* data = text.c_str();
  std::uint32_t left = static_cast<std::uint32_t>(text.size() + 1);
  int blocked = 0;
  while (left > 0) {
    // In and out: the bytes offered go in, the bytes taken come back.
    std::uint32_t sent = left;
    ZKRESULT rc = Transmit(data, &sent);
    if (rc == ZKSOCK_WOULD_BLOCK) {
      // The rest goes out when the socket can take it; a socket that stays full ends the send.
      if (++blocked > 50) return rc;
      WaitUntilWritable(100);
      continue;
    }
    if (rc != ZKSOCK_OK) return rc;
    // left is unsigned; a larger count coming back would wrap it round and keep the loop running.
    if (sent > left) sent = left;
    data += sent;
    left -= sent;
  }
  // Reached only when the whole text went out, so a failed send leaves the earlier stored message
  // in place.
  if (store) {
    m_lastStoredId = id;
    m_lastStoredText = text;
    if (m_clientType == CLIENT_TYPE_DEPLOY || m_clientType == CLIENT_TYPE_MONITOR) {
      // Called with the send lock held, so the owner must not wait here for a thread that needs
      // this lock, such as one inside ResendStored.
      m_owner.ArmResendTimer(m_clientType, this);
    } else {
      m_log.AgentLog("Unknown client type specified", LOG_ERROR);
    }
  }
  return ZKSOCK_OK;
}

void AgentSession::ResendStored() {
  std::lock_guard<std::recursive_mutex> hold(m_sendLock);
  // A negative id means that nothing has been stored yet.
  if (m_lastStoredId < 0) return;
  SendCommand(m_lastStoredId, m_lastStoredText, false);
}

ZKRESULT AgentSession::SendResult(long type, long value) {
  // Held across both uses of m_currentId and the send, so a command arriving on another thread
  // cannot change the id in between.
  std::lock_guard<std::recursive_mutex> hold(m_sendLock);
  return SendCommand(m_currentId, ComposeMessage(m_currentId, type, value), true);
}

// Gathers MAC addresses and counter first and only then changes the session's state. Both failure
// paths return before m_resetPending is cleared, so a session still waiting after a reset goes on
// ignoring commands.
void AgentSession::SendHello() {
  std::string mac, last;
  if (!m_owner.MacAddressText(&mac)) {
    m_log.AgentLog("Unable to get the MAC Address", LOG_ERROR);
    SendResult(RESULT_FAILURE, 1);
    return;
  }
  if (m_owner.LastMacAddress(mac, &last) == LAST_MAC_RESULT::NO_KEY) {
    m_log.AgentLog("Unable to open registry key", LOG_ERROR);
    SendResult(RESULT_FAILURE, 1);
    return;
  }
  // The owner's counter is read before the send lock is taken, so that no thread holds the
  // send lock while it waits for the owner's lock.
  const std::uint32_t count = m_owner.ReportingCount();
  {
    std::lock_guard<std::recursive_mutex> hold(m_sendLock);
    m_currentId = HELLO_ID;
    // Lets the next command in whatever its id, so the console may start its numbering afresh
    // after a hello.
    m_open = true;
    m_resetPending = false;
    SendCommand(HELLO_ID,
                ComposeMessage({std::to_string(HELLO_ID), std::to_string(MSG_HELLO_REPLY), std::to_string(count),
                                mac, last}),
                true);
  }
  m_log.Printf(LOG_INFORMATION, "MAC address has been sent for %ld", static_cast<long>(m_clientType));
}

void AgentSession::SendClientType() {
  SendResult(MSG_CLIENT_TYPE_REPLY, m_clientType);
  m_log.AgentLog("Client type has been sent.", LOG_INFORMATION);
}

// Puts the session back to its start: until SendHello clears m_resetPending, arriving commands are
// dropped without an acknowledgement.
void AgentSession::SendReset() {
  std::lock_guard<std::recursive_mutex> hold(m_sendLock);
  m_currentId = RESET_ID;
  m_open = false;
  m_resetPending = true;
  SendCommand(RESET_ID, ComposeMessage(RESET_ID, MSG_RESET), true);
}

void AgentSession::OnRead(ZKRESULT code) {
  if (code != ZKSOCK_OK) {
    m_log.Printf(LOG_ERROR, "Receive notification failed, errorcode :%ld", static_cast<long>(code));
    return;
  }
  OnCommand();
}

void AgentSession::OnCommand() {
  char buffer[CONSOLE_DATAGRAM_MAX];
  char sender[DOTTED_TEXT_SIZE] = {};
  // Capacity on the way in, size of the datagram on the way out.
  std::uint32_t length = sizeof buffer;
  ZKRESULT rc = RecvFrom(buffer, &length, sender, nullptr, 0);
  // A notification without a datagram to read is no error.
  if (rc == ZKSOCK_WOULD_BLOCK) return;
  if (rc != ZKSOCK_OK) {
    m_log.Printf(LOG_ERROR, "Unable to receive a console message, errorcode :%ld", static_cast<long>(rc));
    return;
  }
  ServeDatagram(buffer, length, sender);
  // The raw bytes may hold a log-on password, like the fields, so they are wiped too.
  OPENSSL_cleanse(buffer, sizeof buffer);
}

void AgentSession::ServeDatagram(const char* data, std::size_t length, const char* sender) {
  // Compares text, so the console address must be in the same dotted form that RecvFrom writes; a
  // host name would never match.
  if (std::strcmp(sender, m_consoleAddress.c_str()) != 0) {
    // Anyone on the network can send these: a flood of them must not flush the log.
    m_log.RateLimited("foreign datagram", LOG_WARNING, std::string("Message from ") + sender +
                                                           " dropped: it is not the console");
    return;
  }
  // A datagram that fills the buffer may have been cut short: it is not served.
  if (length >= CONSOLE_DATAGRAM_MAX) {
    m_log.RateLimited("long datagram", LOG_WARNING,
                      "Message of " + std::to_string(CONSOLE_DATAGRAM_MAX) + " bytes or more dropped");
    return;
  }
  // Ends at the first NUL, if there is one; bytes after it are ignored.
  std::string text(data, strnlen(data, length));
  if (text.empty()) return;
  // Masked before the split; from here on, the log and the audit see only this copy.
  const std::string logged = MaskForLog(text);
  m_log.Printf(LOG_INFORMATION, "Command received :%s for %ld", logged.c_str(), static_cast<long>(m_clientType));
  if (text.find('<') == std::string::npos || text.find('>') == std::string::npos) {
    m_log.AgentLog("Opening and closing tag not found", LOG_ERROR);
    Wipe(text);
    return;
  }
  SplitMessage(text, &m_fields);
  Wipe(text);
  // Id and type are the least a message needs. Like the other early exits after the split, this
  // one wipes the fields itself.
  if (m_fields.size() < 2) {
    m_log.AgentLog("Wrong number of parameters", LOG_ERROR);
    for (auto& f : m_fields) Wipe(f);
    return;
  }
  const long id = FieldNumber(m_fields[0]);
  const long type = FieldNumber(m_fields[1]);
  if (id < 1 || id > 100) {
    m_log.AgentLog("Invalid message id", LOG_ERROR);
    for (auto& f : m_fields) Wipe(f);
    return;
  }
  // Handled ahead of the reset check below: the acknowledgement of the reset is what ends the
  // waiting, so ignoring it there would leave the session stuck.
  if (type == MSG_ACK) {
    bool lastStored = false;
    {
      // Released again before OnAcknowledged, which calls the owner and may send the hello; the
      // owner's lock must not be waited for with this one held.
      std::lock_guard<std::recursive_mutex> hold(m_sendLock);
      lastStored = id == m_lastStoredId;
    }
    OnAcknowledged(id, lastStored);
    for (auto& f : m_fields) Wipe(f);
    return;
  }
  enum { IGNORE, SERVE, REPEAT } decision;
  long current;
  {
    std::lock_guard<std::recursive_mutex> hold(m_sendLock);
    current = m_currentId;
    if (m_resetPending) {
      decision = IGNORE;
    } else if (m_open || id > m_currentId) {
      decision = SERVE;
      m_currentId = id;
      m_open = false;
    } else {
      decision = REPEAT;
    }
    // Sent under the same hold as the change of id and before Dispatch, so the acknowledgement
    // leaves ahead of the command's result.
    if (decision == SERVE) SendCommand(id, ComposeMessage(id, MSG_ACK), false);
    // Carries the current id as a third value: with 7 current, a late 5 is answered with 5 and 7.
    if (decision == REPEAT) SendCommand(id, ComposeMessage(id, MSG_ACK, current), false);
  }
  // The lock is free again here, so a long action does not keep other threads from sending.
  if (decision == SERVE) {
    AuditCommand(m_consoleAddress, m_clientType, id, type, logged);
    Dispatch(type);
  }
  for (auto& f : m_fields) Wipe(f);
}

// Only the acknowledgement of the newest stored message stops the timer; a late one for an older
// message leaves it running. The reset's acknowledgement leads to a hello in either case.
void AgentSession::OnAcknowledged(long id, bool lastStored) {
  if (lastStored) m_owner.StopResendTimer(m_clientType);
  if (id == RESET_ID) SendHello();
}

// Decides which types this client type carries out. A new type needs a case here as well as in
// Dispatch, or it is acknowledged and then silently dropped.
bool AgentSession::Serves(long type) const {
  switch (type) {
    case MSG_HELLO:
    case MSG_SYSTEM_INFO:
    case MSG_CLIENT_TYPE:
    case MSG_TRANSFER_STATUS:
      return true;
    case MSG_SCRIPT:
    case MSG_ACTION:
    case MSG_FILE_REQUEST:
      return m_clientType == CLIENT_TYPE_DEPLOY;
    case MSG_VOLUME_INFO:
    case MSG_SET_PERIOD:
      return m_clientType == CLIENT_TYPE_MONITOR;
    default:
      return false;
  }
}

void AgentSession::Dispatch(long type) {
  if (!Serves(type)) return;  // acknowledged, nothing more
  switch (type) {
    case MSG_HELLO: SendHello(); break;
    case MSG_SYSTEM_INFO: ServeSystemInfo(); break;
    case MSG_SCRIPT: ServeScript(); break;
    case MSG_ACTION: ServeAction(); break;
    case MSG_VOLUME_INFO: ServeVolumeInfo(); break;
    case MSG_SET_PERIOD: ServeSetPeriod(); break;
    case MSG_CLIENT_TYPE: SendClientType(); break;
    case MSG_FILE_REQUEST: ServeFileRequest(); break;
    case MSG_TRANSFER_STATUS: ServeTransferStatus(); break;
  }
}

void AgentSession::ServeScript() {
  if (AGENT_ACTIONS* actions = m_owner.Actions()) {
    // The fields are wiped as soon as Dispatch returns, so work that goes on later needs its own
    // copy of them. The same holds for DoAction.
    actions->RunScript(*this, m_fields);
    return;
  }
  m_log.AgentLog("Command lines are not carried out by this agent.", LOG_ERROR);
  SendResult(RESULT_FAILURE, 1);
}

void AgentSession::ServeAction() {
  if (AGENT_ACTIONS* actions = m_owner.Actions()) {
    actions->DoAction(*this, m_fields);
    return;
  }
  m_log.AgentLog("Actions are not carried out by this agent.", LOG_ERROR);
  SendResult(RESULT_FAILURE, 1);
}

void AgentSession::ServeSystemInfo() {
  // Needs both services: the actions make the document, the transfers carry it. Otherwise, or when
  // making it fails, the ready message goes out with 0, so the console still gets an answer.
  if (AGENT_ACTIONS* actions = m_owner.Actions(); actions && m_owner.Transfers()) {
    std::string document;
    if (actions->SystemDocument(&document)) SendDocument(MSG_SYSTEM_INFO_READY, std::move(document));
    else SendResult(MSG_SYSTEM_INFO_READY, 0);
    return;
  }
  m_log.AgentLog("The system-information document is not made by this agent.", LOG_ERROR);
  SendResult(MSG_SYSTEM_INFO_READY, 0);
}

void AgentSession::ServeVolumeInfo() {
  if (AGENT_ACTIONS* actions = m_owner.Actions(); actions && m_owner.Transfers()) {
    std::string document;
    if (actions->VolumeDocument(&document)) SendDocument(MSG_VOLINFO_READY, std::move(document));
    else SendResult(MSG_VOLINFO_READY, 0);
    return;
  }
  m_log.AgentLog("The volume-information document is not made by this agent.", LOG_ERROR);
  SendResult(MSG_VOLINFO_READY, 0);
}

void AgentSession::ServeSetPeriod() {
  m_log.AgentLog("The reporting period is not kept by this agent.", LOG_ERROR);
  SendResult(RESULT_FAILURE, 1);
}

void AgentSession::SendDocument(long messageType, std::string text) {
  // The callers in this class have checked this already; the test covers other callers, and the
  // answer is the same 0.
  FILE_TRANSFER_SERVICE* transfers = m_owner.Transfers();
  if (transfers == nullptr) {
    m_log.AgentLog("Documents are not sent by this agent.", LOG_ERROR);
    SendResult(messageType, 0);
    return;
  }
  transfers->SendDocument(*this, messageType, std::move(text));
}

void AgentSession::ServeFileRequest() {
  FILE_TRANSFER_SERVICE* transfers = m_owner.Transfers();
  bool started = false;
  // Fields 0 and 1 are id and type, so a request needs two more, the first of them not empty. A
  // request that falls short is answered like a transfer that did not start.
  if (m_fields.size() >= 4 && !m_fields[2].empty() && transfers != nullptr) {
    started = transfers->ReceiveFile(*this, m_fields[2], FieldNumber(m_fields[3]));
  }
  if (!started) {
    std::lock_guard<std::recursive_mutex> hold(m_sendLock);
    // Composed by hand because SendResult carries one value and this message two.
    SendCommand(m_currentId,
                ComposeMessage({std::to_string(m_currentId), std::to_string(MSG_TRANSFER_STATUS), "3", "2"}), true);
  }
}

void AgentSession::ServeTransferStatus() {
  // A status that is too short has been acknowledged already and gets no result.
  if (m_fields.size() < 4) return;
  const long status = FieldNumber(m_fields[3]);
  std::string line;
  int level = LOG_WARNING;
  TransferStatusLine(FieldNumber(m_fields[2]), status, &line, &level);
  m_log.AgentLog(line, level);
  if (FILE_TRANSFER_SERVICE* transfers = m_owner.Transfers()) transfers->StatusArrived(m_clientType);
  // Only status 0 is reported as success; other values are answered as a failure.
  if (status == 0) SendResult(RESULT_SUCCESS, 0);
  else SendResult(RESULT_FAILURE, 1);
}

// Finds the local address that the system would use toward the console. Connecting a datagram
// socket sends nothing; it only makes the system choose a route, and with it the address that
// GetSockName reads back. Failures give an empty text, which Start takes as "any address" if it is
// passed on as the local address.
std::string LocalAddressToward(const std::string& consoleAddress, std::uint16_t consolePort) {
  if (!IsWinSockStarted() && WinSockStartup(nullptr) != ZKSOCK_OK) return {};
  WinSock probe;
  if (probe.Create(ZKSOCK_FAMILY_INET, ZKSOCK_DGRAM, 0) != ZKSOCK_OK) return {};
  if (probe.Connect(consolePort, consoleAddress.c_str()) != ZKSOCK_OK) return {};
  SOCKADDR_IN local{};
  int length = sizeof local;
  if (probe.GetSockName(reinterpret_cast<SOCKADDR*>(&local), &length) != ZKSOCK_OK) return {};
  return AddressToDotted(local.sin_addr);
}
