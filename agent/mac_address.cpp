/*
 * Scans a directory of network links, keeps those that pass the filters as ADAPTER records, and
 * sorts them so that the front one supplies the computer's address. The address getters and the
 * name listers all go through UsableAdapters, so the address belongs to the first name listed as
 * long as the links do not change between calls. Nothing is cached; each call reads the directory
 * again. A link with a missing or malformed attribute is skipped and does not fail the scan.
 */
#include "agent/mac_address.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/system_document.h"

namespace {

namespace fs = std::filesystem;

constexpr int ARPHRD_ETHER_TYPE = 1;

struct ADAPTER {
  std::string name;
  long index;
  bool hardware;
  MAC_ADDRESS address;
};

std::optional<std::string> ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long> ReadNumber(const fs::path& file) {
  auto line = ReadLine(file);
  if (!line) return std::nullopt;
  try {
    // stol throws on text that is no number or does not fit a long; both become "no value" here,
    // so callers test one thing.
    return std::stol(*line);
  } catch (...) {
    return std::nullopt;
  }
}

bool ParseAddress(const std::string& text, MAC_ADDRESS* out) {
  unsigned b[6];
  char tail;
  // The closing %c catches trailing text: "00:a0:c9:12:34:56" converts six items and passes, while
  // the same text with ":78" after it converts seven and is refused. *out is written only after
  // this check.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) (*out)[i] = static_cast<std::uint8_t>(b[i]);
  return true;
}

// The uevent's DEVTYPE: "bridge", "bond", "vlan", "team", "wlan" and the like; empty for none.
std::string DevType(const fs::path& link) {
  std::ifstream in(link / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

std::optional<ADAPTER> ReadAdapter(const fs::path& link) {
  std::error_code ec;
  auto type = ReadNumber(link / "type");
  auto index = ReadNumber(link / "ifindex");
  auto length = ReadNumber(link / "addr_len");
  auto text = ReadLine(link / "address");
  if (!type || *type != ARPHRD_ETHER_TYPE || !index || !length || *length != 6 || !text) return std::nullopt;
  // These entries mark tap devices, bridges and bonds by what the kernel exposes for them; the
  // DEVTYPE test below adds teams and VLANs.
  if (fs::exists(link / "tun_flags", ec) || fs::exists(link / "bridge", ec) || fs::exists(link / "bonding", ec)) {
    return std::nullopt;
  }
  const std::string devType = DevType(link);
  if (devType == "bridge" || devType == "bond" || devType == "team" || devType == "vlan") return std::nullopt;
  // A link has a "device" entry when a device stands behind it, so a veth end counts as virtual
  // and sorts after real cards.
  ADAPTER a{link.filename().string(), *index, fs::exists(link / "device", ec), {}};
  if (!ParseAddress(*text, &a.address) || IsRejectedMacAddress(a.address)) return std::nullopt;
  return a;
}

std::vector<ADAPTER> UsableAdapters(const std::string& sysfsNet) {
  std::vector<ADAPTER> adapters;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, and an error while advancing ends the
  // loop with the adapters found so far.
  for (auto it = fs::directory_iterator(sysfsNet, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto a = ReadAdapter(it->path())) adapters.push_back(std::move(*a));
  }
  std::sort(adapters.begin(), adapters.end(), [](const ADAPTER& x, const ADAPTER& y) {
    // Hardware outranks the index: virtual 1, hardware 3 and hardware 2 come out as 2, 3, 1.
    if (x.hardware != y.hardware) return x.hardware;
    return x.index < y.index;
  });
  return adapters;
}

}  // namespace

bool IsRejectedMacAddress(const MAC_ADDRESS& a) {
  if (std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; })) return true;
  return a[0] == 'D' && a[1] == 'E' && a[2] == 'S';
}

std::string MacAddressText(const MAC_ADDRESS& a) {
  // Six digit pairs, five spaces and the terminator make 12 + 5 + 1 = 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x %02x %02x %02x %02x %02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

bool GetMacAddress(MAC_ADDRESS* address, const std::string& sysfsNet) {
  auto adapters = UsableAdapters(sysfsNet);
  if (adapters.empty()) return false;
  *address = adapters.front().address;
  return true;
}

bool GetMacAddressText(std::string* text, const std::string& sysfsNet) {
  MAC_ADDRESS a{};
  if (!GetMacAddress(&a, sysfsNet)) return false;
  *text = MacAddressText(a);
  return true;
}

std::vector<std::string> AdapterNames(const std::string& sysfsNet) {
  std::vector<std::string> names;
  for (const auto& a : UsableAdapters(sysfsNet)) names.push_back(a.name);
  return names;
}

void AppendAdapterNames(std::string* document, const std::string& sysfsNet) {
  for (const auto& a : UsableAdapters(sysfsNet)) {
    *document += "<nicname>";
    AppendXmlEscaped(document, a.name);
    *document += "</nicname>\r\n";
  }
}
