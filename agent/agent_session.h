// A console session: the agent's UDP conversation with the management console for one client type.
//
// The console numbers its messages 1 to 100. Every new message is acknowledged and served; a
// message whose id is not newer than the one served last gets a repeat notice and nothing else.
// Answers sent "stored" are repeated every 5 seconds until the console acknowledges them. The
// session starts by announcing a reset, which the console acknowledges; the hello reply that
// follows opens the session for the console's next message, whatever its id.
//
// The console is known only by its address: the session binds to the local address toward it,
// serves datagrams from that address only, and drops datagrams that fill the receive buffer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "agent/console_message.h"
#include "net/zksock.h"

class AGENT_LOG;
class AgentSession;
class FILE_TRANSFER_SERVICE;
class AGENT_ACTIONS;

// UDP ports of the console and of the agent, per client type.
inline constexpr std::uint16_t CONSOLE_PORT_DEPLOY = 58081;
inline constexpr std::uint16_t CONSOLE_PORT_MONITOR = 58082;
inline constexpr std::uint16_t AGENT_PORT_DEPLOY = 58083;
inline constexpr std::uint16_t AGENT_PORT_MONITOR = 58084;

// What the sessions need of their owner.
class SESSION_OWNER {
 public:
  virtual ~SESSION_OWNER() = default;
  // The resend timer of a client type: every 5000 ms the session's ResendStored.
  virtual void ArmResendTimer(int clientType, AgentSession* session) = 0;
  virtual void StopResendTimer(int clientType) = 0;
  // The reporting-cycle counter sent in the hello reply.
  virtual std::uint32_t ReportingCount() = 0;
  // The MAC address text of the computer; false when none is found.
  virtual bool MacAddressText(std::string* text) = 0;
  // The kept MAC address text (stored when missing).
  virtual LAST_MAC_RESULT LastMacAddress(const std::string& current, std::string* last) = 0;
  // The files and documents over TCP; none: transfers are refused.
  virtual FILE_TRANSFER_SERVICE* Transfers() { return nullptr; }
  // The command lines and actions; none: they answer that they failed.
  virtual AGENT_ACTIONS* Actions() { return nullptr; }
};

class AgentSession : public WinSock {
 public:
  AgentSession(SESSION_OWNER& owner, AGENT_LOG& log, int clientType, std::string consoleAddress,
               std::string localAddress);
  ~AgentSession() override;

  // Starts the socket layer when needed, binds to the local port on the local address, sends the
  // reset. 0, or the socket layer's code (the session then stays unstarted).
  ZKRESULT Start();
  bool Started() const { return m_started; }
  // Closes the socket and waits until no message is being served: nothing new starts through the
  // session afterwards (what already runs, such as a transfer, may still answer through it).
  virtual void StopServing();

  ZKRESULT SendCommand(long id, const std::string& text, bool store);
  // [current id, type, value], stored.
  ZKRESULT SendResult(long type, long value);
  void SendHello();
  void SendClientType();
  void SendReset();
  // The resend timer's tick: the last stored message again, not stored.
  void ResendStored();

  // Receives and serves one datagram (the read notification).
  void OnRead(ZKRESULT code) override;
  void OnCommand();
  // Serves a received datagram of length bytes from the sender's dotted address.
  void ServeDatagram(const char* data, std::size_t length, const char* sender);

  int ClientType() const { return m_clientType; }
  const std::string& ConsoleAddress() const { return m_consoleAddress; }
  std::uint16_t ConsolePort() const;
  std::uint16_t LocalPort() const;
  long CurrentId();
  const std::string& LocalAddress() const { return m_localAddress; }

  // Sends a finished document (32 system, 33 volume information) to the console over TCP.
  void SendDocument(long messageType, std::string text);

 protected:
  // Sends bytes to the console; the length in is the count, out the count sent.
  virtual ZKRESULT Transmit(const char* data, std::uint32_t* length);
  // The fields of the message being served.
  const std::vector<std::string>& Fields() const { return m_fields; }

  // Work of the message types that later parts of the agent carry out. Until then each answers
  // that it failed, as the console expects from a command that could not run.
  virtual void ServeScript();
  virtual void ServeAction();
  virtual void ServeSystemInfo();
  virtual void ServeVolumeInfo();
  virtual void ServeSetPeriod();
  virtual void ServeFileRequest();
  virtual void ServeTransferStatus();
  // The console acknowledged message id; lastStored: it was the answer being resent (whose
  // resend timer then stops).
  virtual void OnAcknowledged(long id, bool lastStored);
  // Serves a new message of the type (acknowledged already).
  virtual void Dispatch(long type);
  SESSION_OWNER& Owner() { return m_owner; }
  AGENT_LOG& Log() { return m_log; }

 private:
  bool Serves(long type) const;

  SESSION_OWNER& m_owner;
  AGENT_LOG& m_log;
  const int m_clientType;
  const std::string m_consoleAddress;
  const std::string m_localAddress;

  // The send lock: one send at a time; the owning thread may take it again. The session state
  // below is read and written under it too.
  std::recursive_mutex m_sendLock;
  long m_currentId = HELLO_ID;
  bool m_open = true;           // a hello reply went out: the next message is new whatever its id
  bool m_resetPending = false;  // the reset is not yet acknowledged: only acks are heard
  long m_lastStoredId = -1;
  std::string m_lastStoredText;

  std::vector<std::string> m_fields;
  bool m_started = false;
};

// The local address from which datagrams to the console go out (the address of the interface
// toward it), as dotted text; empty when there is no route.
std::string LocalAddressToward(const std::string& consoleAddress, std::uint16_t consolePort);
