#include "disk/disk_switches.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_mutex;
std::map<std::uint32_t, std::string> g_set;

}  // namespace

bool DiskSwitchIsSet(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_set.count(id) != 0;
}

std::string DiskSwitchValue(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_set.find(id);
  return it == g_set.end() ? std::string() : it->second;
}

void SetDiskSwitch(std::uint32_t id, bool on, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (on) g_set[id] = value;
  else g_set.erase(id);
}
