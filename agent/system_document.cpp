/*
 * Builds two XML texts in memory, one describing the computer and one its volumes. For the first,
 * CollectSystemFacts fills a SYSTEM_FACTS from system calls and files, and BuildSystemDocument
 * puts the inventory text ahead of what BuildWinInfo writes from those facts. The second comes
 * from a plugin loaded at run time and is wrapped here. Inventory and plugin text go in unescaped,
 * so they must already be well-formed XML fragments. Both builders hand over their result only on
 * success.
 */
#include "agent/system_document.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/agent_log.h"
#include "agent/child_process.h"
#include "agent/mac_address.h"

void AppendXmlEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      default: *out += c;
    }
  }
}

namespace {

// The length of a valid UTF-8 sequence at text[i], or 0.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n;
  std::uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
  else return 0;
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // The smallest code point that needs n bytes; n is 2 to 4 here. The bytes C0 AF decode to 0x2F,
  // which is below 0x80, so this overlong form is refused, as are surrogates and values above
  // 0x10FFFF.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The name is written as it is and must be a valid element name; the value is escaped here, so
// callers pass it raw.
void Element(std::string* doc, const char* name, std::string_view value) {
  *doc += "<";
  *doc += name;
  *doc += ">";
  AppendXmlEscaped(doc, value.empty() ? std::string_view("N/A") : value);
  *doc += "</";
  *doc += name;
  *doc += ">\r\n";
}

// Appends the file to text. On false, missing tells an absent file from one that could not be
// opened or read, and text may hold a part of the file. O_NOFOLLOW refuses a symbolic link as the
// last path component, which counts as an error and not as missing.
bool ReadWhole(const std::string& path, std::string* text, bool* missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      *missing = false;
      return false;
    }
    text->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string ToUtf8(std::string_view text) {
  constexpr std::size_t room = 1023;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = SequenceLength(text, i);
    if (n > 0) {
      // Sequences go in whole: with 1022 bytes written, a two-byte character ends the text here
      // instead of leaving half of itself.
      if (out.size() + n > room) break;
      out.append(text.substr(i, n));
      i += n;
    } else {
      if (out.size() + 2 > room) break;
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
      // becomes 0xC3 0xA9. The next byte is tested afresh.
      const auto b = static_cast<unsigned char>(text[i++]);
      out += static_cast<char>(0xC0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string LanguageId(std::string_view locale) {
  struct ENTRY {
    const char* prefix;
    const char* id;
  } static const kTable[] = {
      {"en_GB", "0809"}, {"en", "0409"}, {"de_AT", "0C07"}, {"de_CH", "0807"}, {"de", "0407"},
      {"fr_CA", "0C0C"}, {"fr_BE", "080C"}, {"fr_CH", "100C"}, {"fr", "040C"}, {"es", "0C0A"},
      {"it", "0410"},    {"ja", "0411"},    {"ko", "0412"},    {"nl_BE", "0813"}, {"nl", "0413"},
      {"pt_BR", "0416"}, {"pt", "0816"},    {"ru", "0419"},    {"sv", "041D"},    {"zh_TW", "0404"},
      {"zh", "0804"},    {"pl", "0415"},    {"cs", "0405"},    {"da", "0406"},    {"fi", "040B"},
      {"nb", "0414"},    {"hu", "040E"},    {"tr", "041F"},
  };
  // The first matching prefix wins, so a regional entry must stand before its bare language: with
  // "de" ahead of "de_AT", the id "0C07" could not be reached.
  for (const auto& e : kTable) {
    if (locale.substr(0, std::string_view(e.prefix).size()) == e.prefix) return e.id;
  }
  return "0409";
}

SYSTEM_FACTS CollectSystemFacts(const std::string& resolvConf) {
  SYSTEM_FACTS facts;
  if (passwd* pw = ::getpwuid(::geteuid())) facts.userName = pw->pw_name;
  facts.adapterNames = AdapterNames();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) facts.computerName = std::string(host).substr(0, 15);
  const char* locale = std::getenv("LC_ALL");
  if (!locale || !*locale) locale = std::getenv("LANG");
  facts.language = LanguageId(locale ? locale : "");
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) facts.totalRamBytes = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  struct utsname un {};
  if (::uname(&un) == 0) {
    // Parts that sscanf cannot match stay 0. The release "6.1.0-18-amd64" gives 6, 1 and 0, and so
    // "[Version 6.01.0]".
    long major = 0, minor = 0, patch = 0;
    std::sscanf(un.release, "%ld.%ld.%ld", &major, &minor, &patch);
    char text[512];
    std::snprintf(text, sizeof text, "%s %s [Version %ld.%02ld.%ld]", un.sysname, un.release, major, minor, patch);
    facts.os = text;
  }
  char domain[256] = {};
  if (::getdomainname(domain, sizeof domain - 1) == 0 && std::string_view(domain) != "(none)") facts.domainName = domain;
  std::ifstream resolv(resolvConf);
  for (std::string line; std::getline(resolv, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") facts.dnsServers.push_back(value);
  }
  return facts;
}

void BuildWinInfo(std::string* doc, const SYSTEM_FACTS& f) {
  *doc += "<autogroup>\r\n<ds>nds</ds>\r\n<dscontext>N/A</dscontext>\r\n<dstree>N/A</dstree>\r\n"
          "<dsusername>N/A</dsusername>\r\n</autogroup>\r\n";
  *doc += "<autogroup>\r\n<ds>ads</ds>\r\n<dscontext>N/A</dscontext>\r\n<dsusername>N/A</dsusername>\r\n"
          "</autogroup>\r\n";
  *doc += "<wininfo>\r\n";
  Element(doc, "username", ToUtf8(f.userName));
  for (const auto& n : f.adapterNames) Element(doc, "nicname", ToUtf8(n));
  Element(doc, "computername", ToUtf8(f.computerName));
  Element(doc, "language", f.language);
  // Whole MiB, rounded up: 8000000000 bytes are about 7629.4 MiB and are written as 7630.
  Element(doc, "totalramsize", std::to_string((f.totalRamBytes + (1u << 20) - 1) >> 20));
  Element(doc, "isserver", "yes");
  Element(doc, "os", ToUtf8(f.os));
  Element(doc, "RegisteredOwner", "N/A");
  Element(doc, "RegisteredOrganization", "N/A");
  Element(doc, "ProductId", "N/A");
  Element(doc, "domainname", ToUtf8(f.domainName));
  Element(doc, "DhcpEnabled", f.dhcpEnabled ? "1" : "0");
  Element(doc, "WINS1", "N/A");
  // DNS1 to DNS3 are written however many servers there are; absent ones get N/A and a fourth is
  // left out.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "DNS" + std::to_string(i + 1);
    Element(doc, name.c_str(), i < static_cast<int>(f.dnsServers.size()) ? ToUtf8(f.dnsServers[i]) : "N/A");
  }
  *doc += "</wininfo>\r\n";
}

// agentFolder must end with a slash, since file names are joined to it directly.
bool BuildSystemDocument(const std::string& agentFolder, const SYSTEM_FACTS& facts, CHILD_SLOT& slot, AGENT_LOG& log,
                         std::string* document) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<systeminfo>\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string inventory;
    bool missing = false;
    if (ReadWhole(agentFolder + "system.txt", &inventory, &missing)) {
      doc += inventory;
      break;
    }
    // Only an absent file is a reason to run the inventory program. After another read error the
    // document is built without the inventory, and the partly read text is dropped.
    if (!missing) {
      log.AgentLog("Error while getting bios info", LOG_ERROR);
      break;
    }
    CHILD_REQUEST request;
    request.argv = {agentFolder + "invscan"};
    request.waitMs = 60000;
    request.workingFolder = agentFolder;
    if (CreateChildProcess(slot, log, request) < 0) return false;
  }
  BuildWinInfo(&doc, facts);
  doc += "</systeminfo>\n";
  *document = std::move(doc);
  return true;
}

bool BuildVolumeDocument(const std::string& agentFolder, std::string* document) {
  // Kept for the life of the process: after one successful load agentFolder no longer matters,
  // while a failed load is tried again at the next call.
  static void* library = nullptr;
  if (library == nullptr) library = ::dlopen((agentFolder + "libzkvolumes.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using GET = void* (*)();
  using INIT = void (*)(void*, int);
  using STEP = void (*)(void*);
  using BUFFER = const char* (*)(void*);
  auto get = reinterpret_cast<GET>(::dlsym(library, "GetKovanet"));
  auto init = reinterpret_cast<INIT>(::dlsym(library, "InitKovanet"));
  auto disks = reinterpret_cast<STEP>(::dlsym(library, "EnumerateDisks"));
  auto vols = reinterpret_cast<STEP>(::dlsym(library, "EnumerateVols"));
  auto buffer = reinterpret_cast<BUFFER>(::dlsym(library, "GetBuffer"));
  auto uninit = reinterpret_cast<STEP>(::dlsym(library, "UnInitKovanet"));
  auto release = reinterpret_cast<STEP>(::dlsym(library, "FreeKovanet"));
  if (!get || !init || !disks || !vols || !buffer || !uninit || !release) return false;
  void* handle = get();
  if (handle == nullptr) return false;
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zksystem>\n";
  init(handle, 3);
  disks(handle);
  vols(handle);
  // The text is copied before the plugin is shut down and its handle released, because it may
  // belong to the handle. A null text leaves the root element without content.
  if (const char* text = buffer(handle)) doc += text;
  uninit(handle);
  doc += "</zksystem>\n";
  release(handle);
  *document = std::move(doc);
  return true;
}
