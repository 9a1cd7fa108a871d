/*
 * Keeps one process-wide server object that holds named values and runs multicast sessions.
 * Windows write values into a table under a lock, and the session copies them out under the same
 * lock to answer clients, so both may work at once. Building the server starts the counted socket
 * layer before making the session, and teardown goes in reverse. A run blocks its caller until the
 * session ends, while a stop only sets a flag that the session loop polls.
 */
#include "server/multicast/mc_server.h"

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "server/multicast/mc_address.h"
#include "server/multicast/mc_session.h"
#include "server/multicast/msockobj.h"

namespace {

std::mutex g_layerLock;
int g_layerStarts = 0;

std::mutex g_singletonLock;
_MCSERVER* g_server = nullptr;

bool IsStartInstance(const char* name) {
  static const char kName[] = "startinstance";
  // The equal length checked here keeps the loop below inside name; letter case is then folded for
  // ASCII only, so 'S' (83) becomes 's' (115).
  if (!name || std::strlen(name) != sizeof kName - 1) return false;
  for (std::size_t i = 0; kName[i]; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

int StartMulticastLayer() {
  std::lock_guard lock(g_layerLock);
  // The socket container is made on first use and stays; what a start counts is its sockets.
  GetSocketContainer();
  ++g_layerStarts;
  return 0;
}

void StopMulticastLayer() {
  std::lock_guard lock(g_layerLock);
  // A stop without a start is ignored, so the count never drops below zero. After two starts, the
  // first stop leaves 1 and the sockets stay open; the second closes them.
  if (g_layerStarts == 0) return;
  if (--g_layerStarts == 0) GetSocketContainer().CloseAll();
}

std::string FormatLocalAddress() { return AddressToText(MakeAddress(GetInterfaceAddress())); }

_MCSERVER::_MCSERVER() {
  m_startResult = StartMulticastLayer();
  if (m_startResult >= 0) {
    m_session = new (std::nothrow) MC_SESSION(this);
    if (!m_session || !m_session->IsAllocated()) {
      delete m_session;
      m_session = nullptr;
      StopMulticastLayer();
      m_startResult = -3;
    }
  }
  m_layerStarted = m_startResult >= 0;
}

_MCSERVER::~_MCSERVER() {
  // The session closes its own sockets in its destructor, so it must go before the layer stop,
  // which may close all that remain.
  delete m_session;
  if (m_layerStarted) StopMulticastLayer();
}

MCSERVER* _MCSERVER::AddRef() {
  ++m_refs;
  return this;
}

void _MCSERVER::Release() {
  if (--m_refs == 0) delete this;
}

int _MCSERVER::Store(const char* name, const void* data, std::size_t length) {
  if (!name) return 0;
  std::lock_guard lock(m_tableLock);
  return m_table.Set(name, data, length) ? 1 : 0;
}

int _MCSERVER::SetValue(const char* name, std::int32_t value) {
  // Waiting clients are told at once, in four copies because a datagram can be lost; the value is
  // also stored below for clients that ask by name later.
  if (IsStartInstance(name) && m_session) m_session->BroadcastStartInstance(static_cast<std::uint32_t>(value), 4);
  std::uint8_t bytes[4];
  zk::StoreLE32(bytes, static_cast<std::uint32_t>(value));
  return Store(name, bytes, sizeof bytes);
}

int _MCSERVER::SetString(const char* name, const char* text) {
  // The terminator is not stored: "abc" takes 3 bytes, and GetString adds the NUL when reading.
  // Null text is stored as an empty value.
  return Store(name, text ? text : "", text ? std::strlen(text) : 0);
}

int _MCSERVER::SetBinary(const char* name, const void* data, std::uint32_t length) {
  if (!data && length) return 0;
  return Store(name, data, length);
}

int _MCSERVER::GetValue(const char* name, std::int32_t* value) {
  if (!name || !value) return 0;
  std::lock_guard lock(m_tableLock);
  std::string_view v = m_table.Find(name);
  if (v.size() != 4) return 0;
  *value = static_cast<std::int32_t>(zk::LoadLE32(v.data()));
  return 1;
}

int _MCSERVER::GetString(const char* name, char* buffer, std::uint32_t size) {
  if (!name || !buffer || size == 0) return 0;
  std::lock_guard lock(m_tableLock);
  std::string_view v = m_table.Find(name);
  // Size is at least 1 here, so size - 1 cannot wrap. A buffer of 8 takes 7 characters; a longer
  // value is refused, not cut.
  if (v.size() > size - 1) return 0;
  if (!v.empty()) std::memcpy(buffer, v.data(), v.size());
  buffer[v.size()] = 0;
  return 1;
}

int _MCSERVER::GetBinary(const char* name, void* buffer, std::uint32_t size) {
  if (!name || (!buffer && size)) return 0;
  std::lock_guard lock(m_tableLock);
  std::string_view v = m_table.Find(name);
  if (v.size() != size) return 0;
  if (size) std::memcpy(buffer, v.data(), size);
  return 1;
}

bool _MCSERVER::LookupValue(const char* name, void* buffer, std::size_t size, std::size_t* length) {
  std::lock_guard lock(m_tableLock);
  std::string_view v = m_table.Find(name);
  *length = v.size();
  if (v.size() > size) return false;
  if (!v.empty()) std::memcpy(buffer, v.data(), v.size());
  return true;
}

int _MCSERVER::RunSession(const char* sessionName, const char* const* spanFiles, MCSERVERUI* ui,
                          const char* /*interfaceAddress*/, const char* /*secondAddress*/, int ttl) {
  if (!m_session) return 0;
  // Each run starts without a stop request, so that a run after a stopped one does not end at once.
  m_stop.store(false);
  return m_session->Run(sessionName, spanFiles, ui, ttl);
}

void _MCSERVER::StopSession() { m_stop.store(true); }

std::string _MCSERVER::LastRunError() const { return m_session ? m_session->LastError() : std::string(); }

ZKRESULT GetMcServer(MCSERVER** server) {
  if (!server) return ERR_INVALID_PARAMETER;
  *server = nullptr;
  std::lock_guard lock(g_singletonLock);
  if (!g_server) {
    auto* made = new _MCSERVER;
    if (!made) return ERR_OUT_OF_MEMORY;
    if (!made->LayerStarted()) {
      const int result = made->LayerStartResult();
      // The failed object was never published, so dropping its only reference deletes it and a
      // later call tries again.
      made->Release();
      return result == -3 ? ERR_OUT_OF_MEMORY : ERR_MCAST_DRIVER;
    }
    g_server = made;
  }
  *server = g_server;
  return ZK_OK;
}

void ReleaseMcServer() {
  _MCSERVER* s;
  {
    std::lock_guard lock(g_singletonLock);
    s = g_server;
    // The pointer is detached under the lock but released after it, so the destructor's socket and
    // thread work does not hold up GetMcServer. Holders of an added reference keep the object
    // alive.
    g_server = nullptr;
  }
  if (s) s->Release();
}
