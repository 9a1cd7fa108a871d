// Choosing the computer's MAC address among its network links, over sysfs trees made by the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/mac_address.h"

namespace {

namespace fs = std::filesystem;

// One link as sysfs shows it.
struct LINK {
  // The defaults describe an Ethernet link without hardware or marker, so a case spells out only
  // what matters to it. Parameters and members share their names; inside each initializer the name
  // means the parameter.
  LINK(std::string name, int index, int type = 1, std::string address = "", bool hardware = false,
       std::string devType = "", std::string marker = "", int addressLength = 6)
      : name(std::move(name)),
        index(index),
        type(type),
        address(std::move(address)),
        hardware(hardware),
        devType(std::move(devType)),
        marker(std::move(marker)),
        addressLength(addressLength) {}
  std::string name;
  int index;
  int type;  // 1 Ethernet
  std::string address;
  // Becomes a "device" entry in the link's folder, which sysfs has for adapters backed by a
  // device.
  bool hardware;
  std::string devType;  // uevent DEVTYPE
  std::string marker;   // a file or folder that marks the kind: tun_flags, bridge, bonding
  // In bytes: 6 for Ethernet, while the gre0 case uses 4.
  int addressLength;
};

// A temporary folder laid out like sysfs's list of network links, one subfolder per link. Each
// object has its own folder and removes it with everything in it when it goes out of scope.
class SysfsTree {
 public:
  SysfsTree() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zksysfs-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~SysfsTree() { fs::remove_all(root_); }
  void Add(const LINK& l) {
    fs::path d = root_ / l.name;
    fs::create_directories(d);
    Write(d / "type", std::to_string(l.type));
    Write(d / "ifindex", std::to_string(l.index));
    Write(d / "addr_len", std::to_string(l.addressLength));
    Write(d / "address", l.address);
    // The DEVTYPE line is left out when there is no type. For br0 with index 3 the text is
    // INTERFACE=br0, IFINDEX=3 and DEVTYPE=bridge, each on its own line.
    Write(d / "uevent", "INTERFACE=" + l.name + "\nIFINDEX=" + std::to_string(l.index) + "\n" +
                            (l.devType.empty() ? "" : "DEVTYPE=" + l.devType + "\n"));
    if (l.hardware) fs::create_directories(d / "device");
    // Made as an empty folder whatever the marker is, so a case can only rely on its presence, not
    // on its contents.
    if (!l.marker.empty()) fs::create_directories(d / l.marker);
  }
  std::string Root() const { return root_.string(); }

 private:
  // Ends the text with a newline, as sysfs does. The temporary stream closes at the end of the
  // statement, so the text is in the file before anything reads it.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }
  fs::path root_;
};

const LINK kLoopback{"lo", 1, 772, "00:00:00:00:00:00"};

TEST(MacAddress, TheFirstUsableAdapterGivesTheAddress) {
  struct CASE {
    const char* name;
    std::vector<LINK> links;
    const char* expected;  // nullptr: no address
  };
  // Together the cases fix the order of choice: hardware first, then the lower interface index. So
  // enp3s0 with index 5 beats veth1 with index 2, and eth9 with index 2 beats eth0 with index 3.
  // The dial-up placeholder has type 1, hardware and the lower index, so only its address can rule
  // it out.
  const CASE cases[] = {
      {"only loopback", {kLoopback}, nullptr},
      {"a dial-up placeholder before the Ethernet adapter",
       {kLoopback, {"ppp0", 2, 1, "44:45:53:54:00:00", true}, {"eth0", 3, 1, "00:a0:c9:12:34:56", true}},
       "00 a0 c9 12 34 56"},
      {"an all-zero address is none", {{"eth0", 2, 1, "00:00:00:00:00:00", true}}, nullptr},
      {"ppp, tunnels and other non-Ethernet links are skipped",
       {{"ppp0", 2, 512, "", false}, {"gre0", 3, 778, "00:00:00:00", false, "", "", 4},
        {"wg0", 4, 65534, "", false}, {"eth1", 9, 1, "02:11:22:33:44:55", true}},
       "02 11 22 33 44 55"},
      {"taps, bridges, bonds and VLANs are skipped; a veth end counts when nothing else does",
       {{"tap0", 2, 1, "0a:00:00:00:00:01", false, "", "tun_flags"},
        {"br0", 3, 1, "0a:00:00:00:00:02", false, "bridge", "bridge"},
        {"bond0", 4, 1, "0a:00:00:00:00:03", false, "bond", "bonding"},
        {"eth0.5", 5, 1, "0a:00:00:00:00:04", false, "vlan"},
        {"veth1", 7, 1, "0a:00:00:00:00:06", false}},
       "0a 00 00 00 00 06"},
      {"a hardware adapter wins over an earlier veth end",
       {{"veth1", 2, 1, "0a:00:00:00:00:06", false}, {"enp3s0", 5, 1, "00:1b:21:aa:bb:cc", true}},
       "00 1b 21 aa bb cc"},
      {"hardware adapters come in interface order, not name order",
       {{"eth9", 2, 1, "00:00:00:00:00:09", true}, {"eth0", 3, 1, "00:00:00:00:00:01", true}},
       "00 00 00 00 00 09"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so links of an earlier case cannot be chosen.
    SysfsTree tree;
    for (const auto& l : c.links) tree.Add(l);
    std::string text;
    bool found = GetMacAddressText(&text, tree.Root());
    if (c.expected) {
      EXPECT_TRUE(found) << c.name;
      EXPECT_EQ(text, c.expected) << c.name;
    } else {
      EXPECT_FALSE(found) << c.name << ": " << text;
    }
  }
}

TEST(MacAddress, AdapterNamesAreListedEscapedInTheSameOrder) {
  SysfsTree tree;
  tree.Add(kLoopback);
  tree.Add({"veth<1>&", 3, 1, "0a:00:00:00:00:06", false});
  tree.Add({"eth0", 4, 1, "00:a0:c9:12:34:56", true});
  tree.Add({"ppp0", 5, 512, ""});
  // The names must be added after text that is already there, so the document starts out
  // non-empty.
  std::string doc = "<x>";
  AppendAdapterNames(&doc, tree.Root());
  // eth0 comes first despite its higher index because it has hardware; the loopback and the
  // non-Ethernet ppp0 are left out.
  EXPECT_EQ(doc, "<x><nicname>eth0</nicname>\r\n<nicname>veth&lt;1&gt;&amp;</nicname>\r\n");
}

TEST(MacAddress, ThisComputersAnswerIsWellFormed) {
  std::string text;
  // Without a root argument the real links of the machine are read, and a machine such as a
  // container may have none that counts.
  if (!GetMacAddressText(&text)) GTEST_SKIP() << "this computer has no usable adapter";
  // Six pairs of digits and five spaces make 17 characters, with the spaces at 2, 5, 8, 11 and 14.
  EXPECT_EQ(text.size(), 17u);
  for (std::size_t i = 2; i < 17; i += 3) EXPECT_EQ(text[i], ' ');
}

}  // namespace
