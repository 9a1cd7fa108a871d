// The server's windows on a virtual screen with a window manager, as an operator's desktop has
// one: the splash, the status box of the server's search, a new progress window and the image
// browser are on the screen, painted, when the window thread turns to its work (tests/tools/
// paint_probe.cpp reads them back from the screen). Skipped where Xvfb or openbox is missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/spawn_logged.h"
#include "ui_test_support.h"

namespace {

bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits up to the limit for check to come true, looking every 50 ms.
template <typename Check>
bool WaitFor(Check check, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 50) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// A virtual screen of 1024 x 768 on a free display number, and openbox on it; both end with the
// object.
class Desktop {
 public:
  explicit Desktop(const uitest::TempFolder& folder) : folder_(folder) {
    const std::string file = folder.File("display");
    // Xvfb picks a free display number and writes it to descriptor 3.
    xvfb_ = zktest::StartLogged({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>" + file},
                                folder.File("xvfb.log"));
    if (xvfb_ <= 0 || !WaitFor([&] { return !zktest::ReadText(file).empty(); }, 10000)) return;
    std::string number = zktest::ReadText(file);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    openbox_ = zktest::StartLogged({"openbox"}, folder.File("openbox.log"));
    managed_ = openbox_ > 0 && WaitFor(
                                   [&] {
                                     return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
                                                        "grep -q 'window id'") == 0;
                                   },
                                   10000);
    unsetenv("DISPLAY");
  }
  ~Desktop() {
    for (pid_t pid : {openbox_, xvfb_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      zktest::WaitExit(pid);
    }
  }
  bool managed() const { return managed_; }
  const std::string& display() const { return display_; }

 private:
  const uitest::TempFolder& folder_;
  pid_t xvfb_ = -1, openbox_ = -1;
  std::string display_;
  bool managed_ = false;
};

}  // namespace

TEST(WindowsUnderAWindowManager, ArePaintedBeforeTheWindowThreadGoesToWork) {
  for (const char* program : {"Xvfb", "openbox", "xprop"})
    if (!Installed(program)) GTEST_SKIP() << program << " is not installed (packages xvfb, openbox, x11-utils)";
  uitest::TempFolder folder;
  Desktop desktop(folder);
  ASSERT_TRUE(desktop.managed()) << zktest::ReadText(folder.File("xvfb.log"))
                                 << zktest::ReadText(folder.File("openbox.log"));
  const std::string probe = std::string(ZK_TEST_BIN) + "/paint_probe";
  const std::string environment = "env DISPLAY=" + desktop.display() + " QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=" +
                                  folder.path() + " ";
  const pid_t run = zktest::StartLogged({"sh", "-c", environment + probe}, folder.File("probe.log"));
  const int status = zktest::WaitExit(run);
  const std::string said = zktest::ReadText(folder.File("probe.log"));
  EXPECT_EQ(status, 0) << said;
  for (const char* line : {"splash painted", "status painted", "progress painted", "filedialog painted",
                           "in Japanese"})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  EXPECT_EQ(said.find("NOT"), std::string::npos) << said;
}
