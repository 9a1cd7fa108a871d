// The multicast server as the windows see it: named values that clients can ask for, the run of
// one session and its stop; and the callback interface through which a running session reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/memory.h"
#include "foundation/result_codes.h"
#include "server/multicast/profile_table.h"

inline constexpr ZKRESULT ERR_MCAST_DRIVER = 1864;

// States of a client row.
inline constexpr int CLIENT_ROW_WAITING = 1;
inline constexpr int CLIENT_ROW_DONE = 2;
inline constexpr int CLIENT_ROW_PROCESSING = 3;

// Implemented by the session progress window; every call comes on the thread that runs the session.
class MCSERVERUI {
 public:
  virtual MCSERVERUI* AddRef() = 0;
  virtual void Release() = 0;
  // Lets the window process its messages; called several times a second during a run.
  virtual void OnTick() = 0;
  virtual void SetElapsedSeconds(std::uint32_t seconds) = 0;
  virtual void SetBytesSent(std::uint64_t bytes) = 0;
  virtual void SetTotalBytes(std::uint64_t bytes) = 0;
  virtual void SetGroupAddress(const char* dotted) = 0;
  // A row for the client; answers its key.
  virtual std::int32_t AddClient(const char* dotted) = 0;
  virtual void SetClientState(std::int32_t rowKey, int state) = 0;
  virtual void Reserved() {}
  virtual void RemoveClient(std::int32_t rowKey) = 0;
  // A client that took part in the transfer is gone before it finished: it fell silent or said
  // goodbye early. Called before its row (key -1 when it has none) is removed.
  virtual void ClientLost(std::int32_t rowKey, const char* dotted) {
    (void)rowKey;
    (void)dotted;
  }
  // The module instance for the socket layer's hidden windows.
  virtual void* GetAppInstance() { return nullptr; }
  virtual ~MCSERVERUI() = default;
};

class MCSERVER {
 public:
  virtual MCSERVER* AddRef() = 0;
  virtual void Release() = 0;
  // Store a named value: 1 stored, 0 the table is full.
  virtual int SetValue(const char* name, std::int32_t value) = 0;
  virtual int SetString(const char* name, const char* text) = 0;
  virtual int SetBinary(const char* name, const void* data, std::uint32_t length) = 0;
  // 1 when the name holds exactly 4 bytes.
  virtual int GetValue(const char* name, std::int32_t* value) = 0;
  // 1 when the value fits in size - 1 bytes; the text is NUL-terminated.
  virtual int GetString(const char* name, char* buffer, std::uint32_t size) = 0;
  // 1 when the value holds exactly size bytes.
  virtual int GetBinary(const char* name, void* buffer, std::uint32_t size) = 0;
  virtual void Reserved() {}
  // Runs one session over the NULL-terminated list of span files until StopSession; 1 when it
  // ran and was stopped, 0 when it could not start or had to end on a read failure.
  virtual int RunSession(const char* sessionName, const char* const* spanFiles, MCSERVERUI* ui,
                         const char* interfaceAddress, const char* secondAddress, int ttl) = 0;
  // Asks a running session to end at the end of its current pass.
  virtual void StopSession() = 0;
  virtual ~MCSERVER() = default;
};

class MC_SESSION;

class _MCSERVER : public MCSERVER, public ENGINE_OBJECT {
 public:
  _MCSERVER();
  ~_MCSERVER() override;

  MCSERVER* AddRef() override;
  void Release() override;
  int SetValue(const char* name, std::int32_t value) override;
  int SetString(const char* name, const char* text) override;
  int SetBinary(const char* name, const void* data, std::uint32_t length) override;
  int GetValue(const char* name, std::int32_t* value) override;
  int GetString(const char* name, char* buffer, std::uint32_t size) override;
  int GetBinary(const char* name, void* buffer, std::uint32_t size) override;
  int RunSession(const char* sessionName, const char* const* spanFiles, MCSERVERUI* ui, const char* interfaceAddress,
                 const char* secondAddress, int ttl) override;
  void StopSession() override;

  int LayerStartResult() const { return m_startResult; }
  bool LayerStarted() const { return m_layerStarted; }
  // Why the last run could not start or ended early; empty after a good run.
  std::string LastRunError() const;

  // Used by the session: a named value copied out under the table lock. Answers false when the
  // stored value is longer than `size`; `length` is the stored length.
  bool LookupValue(const char* name, void* buffer, std::size_t size, std::size_t* length);
  bool StopRequested() const { return m_stop.load(); }
  MC_SESSION* Session() { return m_session; }

 private:
  int Store(const char* name, const void* data, std::size_t length);

  std::atomic<int> m_refs{1};
  mutable std::mutex m_tableLock;
  PROFILETABLE m_table;
  std::atomic<bool> m_stop{false};
  bool m_layerStarted = false;
  int m_startResult = 0;
  MC_SESSION* m_session = nullptr;
};

// The process's server, made on first use: 0, ERR_OUT_OF_MEMORY (3) when it or the layer's buffers
// cannot be had, ERR_MCAST_DRIVER when the layer cannot start otherwise. The out pointer is null
// on failure; the server is handed out without an extra reference.
ZKRESULT GetMcServer(MCSERVER** server);
// Drops the process's server; a second call does nothing.
void ReleaseMcServer();

// Counted start and stop of the multicast layer (the socket container and the discovery group):
// 0, -1 when the container cannot be made, -3 when the queues cannot.
int StartMulticastLayer();
void StopMulticastLayer();

// The interface address in dotted form.
std::string FormatLocalAddress();

// The throttle pair: after every ThrottleBurst-th data packet the transmitter pauses
// ThrottleDelay x 10 ms; a burst of 0 means no throttle.
void SetThrottlePair(std::uint32_t burst, std::uint32_t delay);
void GetThrottlePair(std::uint32_t* burst, std::uint32_t* delay);
