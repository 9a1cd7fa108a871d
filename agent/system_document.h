// The system-information and volume-information documents that the console asks for: XML texts
// with every value the agent collects written with XML's escapes.
//
// The system document wraps the inventory file "system.txt" of the agent's folder (written by
// the suite's inventory program when it is installed) and adds the agent's own "wininfo" part:
// the account, adapters, computer name, language, memory, system release, domain and DNS
// servers. The directory-service groups are always the "N/A" forms: this computer has neither
// directory client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class AGENT_LOG;
class CHILD_SLOT;

// Appends text with & < > " ' written as XML entities.
void AppendXmlEscaped(std::string* out, std::string_view text);

// The text as valid UTF-8: valid sequences stay, every other byte is taken as a Latin-1
// character. At most 1023 bytes; a text that does not fit is cut before the first sequence that
// would not fit.
std::string ToUtf8(std::string_view text);

// What the "wininfo" part reports.
struct SYSTEM_FACTS {
  std::string userName;
  std::vector<std::string> adapterNames;
  std::string computerName;
  std::string language = "0409";
  std::uint64_t totalRamBytes = 0;
  std::string os;
  std::string domainName;  // empty: "N/A"
  bool dhcpEnabled = false;
  std::vector<std::string> dnsServers;
};

// Collects the facts of this computer (getpwuid, /sys/class/net, gethostname, the locale,
// sysinfo, uname, getdomainname, resolvConf).
SYSTEM_FACTS CollectSystemFacts(const std::string& resolvConf = "/etc/resolv.conf");
// The language id of a locale name ("de_DE.UTF-8" gives "0407"); "0409" for one not known.
std::string LanguageId(std::string_view locale);

// Appends the directory-service groups and the wininfo part.
void BuildWinInfo(std::string* document, const SYSTEM_FACTS& facts);

// The whole system document, with "system.txt" of the folder (running the folder's inventory
// program "invscan" when the file is missing). False when the inventory program could not run.
bool BuildSystemDocument(const std::string& agentFolder, const SYSTEM_FACTS& facts, CHILD_SLOT& slot, AGENT_LOG& log,
                         std::string* document);

// The volume document from the volume plugin "libzkvolumes.so" of the folder; false when the
// plugin or one of its entries is missing or it gives no handle.
bool BuildVolumeDocument(const std::string& agentFolder, std::string* document);
