// A multicast server for the tests of its users: it keeps the named values, records every value
// set and the calls that matter to a session's end in order, and runs no session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/multicast/mc_server.h"
#include "tests/support/null_mc_server.h"

namespace zktest {

class FAKE_MCSERVER : public NULL_MCSERVER {
 public:
  int SetValue(const char* name, std::int32_t value) override {
    values[name] = value;
    sets.push_back(value);
    calls.push_back(std::string("SetValue ") + name + "=" + std::to_string(value));
    return 1;
  }
  int GetValue(const char* name, std::int32_t* value) override {
    auto it = values.find(name);
    if (it == values.end()) return 0;
    *value = it->second;
    return 1;
  }
  void StopSession() override {
    ++stops;
    calls.push_back("StopSession");
  }

  std::map<std::string, std::int32_t> values;
  std::vector<std::int32_t> sets;  // every value set, in order
  std::vector<std::string> calls;
  int stops = 0;
};

}  // namespace zktest
