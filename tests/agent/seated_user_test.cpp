// Who sits at the computer: the user the settings name, else the login manager's active user of
// the first seat, read from its state file.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/seated_user.h"

namespace {

// Rows with a missing, empty, signed or partly numeric value must all be refused. 4294967295 is
// refused although it is all digits: as a 32-bit uid_t it equals -1, the value that system calls
// take for no user.
TEST(SeatedUser, TheSeatFileNamesTheActiveUser) {
  struct CASE {
    const char* text;
    bool found;
    uid_t uid;
  } cases[] = {
      {"# This is private data. Do not parse.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2 3\nUIDS=1000 0\n",
       true, 1000},
      {"ACTIVE_UID=0", true, 0},
      {"IS_SEAT0=1\nCAN_GRAPHICAL=1\n", false, 0},  // nobody logged on at the seat
      {"ACTIVE_UID=\n", false, 0},
      {"ACTIVE_UID=10x0\n", false, 0},
      {"ACTIVE_UID=-1\n", false, 0},
      {"ACTIVE_UID=4294967295\n", false, 0},
      {"UIDS=1000\n", false, 0},
  };
  for (const auto& c : cases) {
    // 77 is a uid no row expects, so a reader that returns true without storing a uid fails the
    // comparison below.
    uid_t uid = 77;
    EXPECT_EQ(c.found, ActiveUidFromSeatText(c.text, &uid)) << c.text;
    if (c.found) EXPECT_EQ(c.uid, uid) << c.text;
  }
}

TEST(SeatedUser, TheSettingsNameComesBeforeTheSeat) {
  char tmpl[] = "/tmp/zkseat-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string seatFile = std::string(tmpl) + "/seat0";
  std::ofstream(seatFile) << "ACTIVE_UID=4242\n";
  passwd* root = ::getpwuid(0);
  ASSERT_NE(nullptr, root);
  // The seat file says 4242, so a row that yields 0 shows that the setting won. An unknown name
  // must fail and not fall back to 4242.
  struct CASE {
    std::string windowUser;
    bool found;
    uid_t uid;
  } cases[] = {
      {"", true, 4242},
      {root->pw_name, true, 0},
      {"0", true, 0},
      {"zk-no-such-user", false, 0},
  };
  for (const auto& c : cases) {
    uid_t uid = 77;
    EXPECT_EQ(c.found, SeatedUser(c.windowUser, seatFile, &uid)) << c.windowUser;
    if (c.found) EXPECT_EQ(c.uid, uid) << c.windowUser;
  }
  uid_t uid = 77;
  EXPECT_FALSE(SeatedUser("", seatFile + ".missing", &uid));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
