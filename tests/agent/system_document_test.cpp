// The system and volume documents: values with XML's special characters, the inventory file and
// program, memory rounding, UTF-8; each document is judged by xmllint.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/agent_actions.h"
#include "agent/child_process.h"
#include "agent/system_document.h"
#include "agent_fixture.h"
#include "recording_session.h"

namespace {

using zkagent_test::AgentTest;
using zkagent_test::RECORDING_SESSION;
using zkagent_test::TEST_OWNER;
namespace fs = std::filesystem;

class SystemDocument : public AgentTest {
 protected:
  // Whether xmllint reads the text as well-formed XML.
  bool WellFormed(const std::string& text) {
    // Any exit code but 0 counts as not well-formed, and so does a missing xmllint, because the
    // shell then returns an error code.
    const fs::path file = dir / "document.xml";
    std::ofstream(file, std::ios::binary) << text;
    return std::system(("xmllint --noout '" + file.string() + "' 2>/dev/null").c_str()) == 0;
  }
  // A second call with the same name replaces the script. The owner's execute permission is needed
  // for the agent to start it.
  void Program(const std::string& name, const std::string& script) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  std::string folder() const { return dir.string() + "/"; }
  CHILD_SLOT slot;
};

TEST_F(SystemDocument, HostileValuesAndTheInventoryMakeAWellFormedDocument) {
  SYSTEM_FACTS facts;
  // Between them the values hold all five characters that XML reserves, in elements that come from
  // different facts.
  facts.userName = "a&b<c>\"d'e";
  facts.adapterNames = {"eth<0>", "wl&n"};
  facts.computerName = "host'&\"";
  facts.os = "Linux 6.1 <x> & y";
  facts.domainName = "<dom>";
  facts.dnsServers = {"10.0.0.1", "&"};
  std::ofstream(dir / "system.txt") << "<bios><vendor>Acme</vendor></bios>\r\n";
  std::string doc;
  ASSERT_TRUE(BuildSystemDocument(folder(), facts, slot, log, &doc));
  EXPECT_TRUE(WellFormed(doc)) << doc;
  // A find that returns 0 pins the start of the document: declaration, root element, then the
  // inventory text as markup, not escaped like the facts.
  EXPECT_EQ(0u, doc.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<systeminfo>\n<bios>"));
  // Two DNS servers are given, so the second element holds the escaped & and the third is filled
  // with N/A.
  for (const char* part : {"<username>a&amp;b&lt;c&gt;&quot;d&apos;e</username>\r\n", "<nicname>eth&lt;0&gt;</nicname>",
                           "<computername>host&apos;&amp;&quot;</computername>", "<DNS2>&amp;</DNS2>",
                           "<DNS3>N/A</DNS3>", "<domainname>&lt;dom&gt;</domainname>"}) {
    EXPECT_NE(std::string::npos, doc.find(part)) << part;
  }
  // The facts of this computer make a well-formed document too.
  ASSERT_TRUE(BuildSystemDocument(folder(), CollectSystemFacts(), slot, log, &doc));
  EXPECT_TRUE(WellFormed(doc)) << doc;
}

TEST_F(SystemDocument, TheInventoryProgramRunsWhenItsFileIsMissing) {
  std::string doc;
  EXPECT_FALSE(BuildSystemDocument(folder(), {}, slot, log, &doc)) << "no file and no program";

  // Each run appends one line to the file, so the number of lines is the number of runs.
  Program("invscan", "echo run >> '" + (dir / "runs").string() + "'");
  ASSERT_TRUE(BuildSystemDocument(folder(), {}, slot, log, &doc));
  std::ifstream runs(dir / "runs");
  int count = 0;
  for (std::string line; std::getline(runs, line);) ++count;
  EXPECT_EQ(2, count) << "the program writes no file: it runs twice";
  // Without an inventory the document is still built, and the root element is followed directly by
  // autogroup.
  EXPECT_EQ(0u, doc.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<systeminfo>\n<autogroup>"));
  EXPECT_TRUE(WellFormed(doc));

  // The script writes to a relative path, so its file is found only if the program runs with the
  // agent's folder as its working directory.
  Program("invscan", "echo '<inventory/>' > system.txt");
  fs::remove(dir / "runs");
  ASSERT_TRUE(BuildSystemDocument(folder(), {}, slot, log, &doc));
  EXPECT_NE(std::string::npos, doc.find("<systeminfo>\n<inventory/>\n<autogroup>"));
}

TEST_F(SystemDocument, MemoryIsReportedInMegabytesRoundedUp) {
  struct CASE {
    std::uint64_t bytes;
    // 124 << 20 bytes are exactly 124 megabytes; a single byte more gives 125, while 0 stays 0.
    const char* element;
  } cases[] = {{124ull << 20, "<totalramsize>124</totalramsize>"},
               {(124ull << 20) + 1, "<totalramsize>125</totalramsize>"},
               {0, "<totalramsize>0</totalramsize>"}};
  for (const auto& c : cases) {
    SYSTEM_FACTS facts;
    facts.totalRamBytes = c.bytes;
    std::string doc;
    BuildWinInfo(&doc, facts);
    EXPECT_NE(std::string::npos, doc.find(c.element)) << c.bytes;
  }
}

TEST(ToUtf8, KeepsValidTextTakesOtherBytesAsLatin1AndCutsWhole) {
  EXPECT_EQ("caf\xC3\xA9", ToUtf8("caf\xC3\xA9"));
  // E9 alone is not valid UTF-8, so it is read as Latin-1 and becomes the two bytes C3 A9, the
  // same text as in the line above.
  EXPECT_EQ("caf\xC3\xA9", ToUtf8("caf\xE9"));
  EXPECT_EQ("\xF0\x9F\x98\x80", ToUtf8("\xF0\x9F\x98\x80"));
  // ED A0 80 would encode the surrogate U+D800. Each byte is converted by itself instead: ED to C3
  // AD, A0 to C2 A0 and 80 to C2 80.
  EXPECT_EQ("\xC3\xAD\xC2\xA0\xC2\x80", ToUtf8("\xED\xA0\x80")) << "a surrogate is no valid sequence";
  // 1022 letters and a two-byte character make 1024 bytes, which is over the limit. Both bytes of
  // the character go, so no lone C3 is left at the end.
  const std::string cut = ToUtf8(std::string(1022, 'a') + "\xC3\xA9");
  EXPECT_EQ(std::string(1022, 'a'), cut);
  EXPECT_EQ(LanguageId("de_DE.UTF-8"), "0407");
  EXPECT_EQ(LanguageId(""), "0409");
}

TEST_F(SystemDocument, AVolumeRequestWithoutTheVolumePluginFails) {
  std::string doc;
  EXPECT_FALSE(BuildVolumeDocument(folder(), &doc));
  TEST_OWNER owner;
  CHILD_SLOT childSlot;
  ACTION_CONFIG config;
  // The folder is set before the actions are built from this configuration; it holds no plugin, so
  // the request has to fail.
  config.agentFolder = folder();
  AGENT_ACTIONS actions(log, config, childSlot);
  owner.actions = &actions;
  RECORDING_SESSION session(owner, log, CLIENT_TYPE_MONITOR, "10.77.0.1", "");
  const std::string text = "<6|6>";
  // The length counts the terminating zero, so it is sent as part of the datagram.
  session.ServeDatagram(text.c_str(), text.size() + 1, "10.77.0.1");
  EXPECT_EQ("<6|33|0>", session.WaitFor("<6|33|"));
}

}  // namespace
