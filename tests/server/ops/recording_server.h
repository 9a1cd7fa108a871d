// A multicast server that records what a send stores and what session it is asked to run, and
// answers the run with a chosen result without sending anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/multicast/mc_server.h"
#include "tests/support/null_mc_server.h"

class RECORDING_SERVER final : public zktest::NULL_MCSERVER {
 public:
  int SetBinary(const char* name, const void* data, std::uint32_t length) override {
    if (tableFull) return 0;
    binaryName = name;
    binary.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    return 1;
  }
  int RunSession(const char* sessionName, const char* const* spanFiles, MCSERVERUI*, const char* interfaceAddress,
                 const char* secondAddress, int ttl) override {
    ++runs;
    name = sessionName;
    files.clear();
    for (const char* const* p = spanFiles; *p; ++p) files.emplace_back(*p);
    iface = interfaceAddress;
    second = secondAddress;
    this->ttl = ttl;
    if (onRun) onRun();
    return answer;
  }

  bool tableFull = false;
  int answer = 1;  // what RunSession answers
  std::function<void()> onRun;
  int runs = 0;
  std::string binaryName, name, iface, second;
  std::vector<std::uint8_t> binary;
  std::vector<std::string> files;
  int ttl = 0;
};
