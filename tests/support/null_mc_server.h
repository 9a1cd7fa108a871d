// A multicast server and a session window that do nothing, for tests whose stand-ins need only a
// few of their calls: values are taken and never found, a session never runs, and every report
// is dropped. The stand-ins override what they use.
#pragma once

#include <cstdint>

#include "server/multicast/mc_server.h"

namespace zktest {

class NULL_MCSERVER : public MCSERVER {
 public:
  MCSERVER* AddRef() override { return this; }
  void Release() override {}
  int SetValue(const char*, std::int32_t) override { return 1; }
  int SetString(const char*, const char*) override { return 1; }
  int SetBinary(const char*, const void*, std::uint32_t) override { return 1; }
  int GetValue(const char*, std::int32_t*) override { return 0; }
  int GetString(const char*, char*, std::uint32_t) override { return 0; }
  int GetBinary(const char*, void*, std::uint32_t) override { return 0; }
  int RunSession(const char*, const char* const*, MCSERVERUI*, const char*, const char*, int) override { return 0; }
  void StopSession() override {}
};

class NULL_MCSERVERUI : public MCSERVERUI {
 public:
  MCSERVERUI* AddRef() override { return this; }
  void Release() override {}
  void OnTick() override {}
  void SetElapsedSeconds(std::uint32_t) override {}
  void SetBytesSent(std::uint64_t) override {}
  void SetTotalBytes(std::uint64_t) override {}
  void SetGroupAddress(const char*) override {}
  std::int32_t AddClient(const char*) override { return 0; }
  void SetClientState(std::int32_t, int) override {}
  void RemoveClient(std::int32_t) override {}
};

}  // namespace zktest
