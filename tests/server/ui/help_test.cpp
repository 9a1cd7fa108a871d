// Help pages by context id and the support web page: what is started, with which arguments, and
// the warning when a page is missing or cannot be opened.
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "server/ui/help.h"
#include "server/ui/program_files.h"
#include "ui_test_support.h"

using namespace winkit;

namespace {

// Replaces the program launcher with a recorder, so that help and web pages can be requested
// without starting anything. A request goes from a help or web function to the recorder, which
// keeps the argument list and the late-failure callback and returns the result chosen by the test.
// Calling that callback later plays an opener that started and then failed. Tests point the
// program folder at the built help pages or at an empty folder before asking for a page, and the
// destructor undoes both settings.
struct Launches {
  std::vector<std::vector<std::string>> calls;
  bool result = true;
  LaterFailure later;  // of the last start
  Launches() {
    // The launcher captures this object, so the object must stay where it is until the destructor
    // removes the launcher.
    SetLauncher([this](const std::vector<std::string>& argv, LaterFailure failedLater) {
      calls.push_back(argv);
      later = std::move(failedLater);
      return result;
    });
  }
  ~Launches() {
    SetLauncher(nullptr);
    OverrideProgramFolder("");
  }
};

// Building a std::string from a null pointer is undefined, so an unset variable is turned into an
// empty text first.
std::string TestBin() { return std::getenv("ZK_TEST_BIN") ? std::getenv("ZK_TEST_BIN") : ""; }

}  // namespace

TEST(Help, EveryContextOfTheWindowsHasAPageThatOpensWithXdgOpen) {
  uitest::WindowScript script;
  script.AnswerBoxes(kAnswerOk);
  Launches launches;
  OverrideProgramFolder(TestBin());
  for (int context : {1, 2, 3, 4, 9, 10}) {
    SCOPED_TRACE(context);
    launches.calls.clear();
    EXPECT_TRUE(ShowHelpContext(context));
    ASSERT_EQ(launches.calls.size(), 1u);
    // The page path travels as an argument of its own, with no shell command line to quote.
    EXPECT_EQ(launches.calls[0], (std::vector<std::string>{"xdg-open", HelpPagePath(context)}));
    EXPECT_TRUE(std::filesystem::is_regular_file(HelpPagePath(context)));
  }
  EXPECT_TRUE(ShowHelpContents());
  EXPECT_TRUE(script.boxes.empty());
}

TEST(Help, MissingPageOrFailedStartShowsTheNotFoundWarning) {
  uitest::WindowScript script;
  script.AnswerBoxes(kAnswerOk);
  Launches launches;
  uitest::TempFolder empty;
  OverrideProgramFolder(empty.path());
  EXPECT_FALSE(ShowHelpContext(4));
  // The missing page is noticed before the launcher is called, so nothing is started for it.
  EXPECT_TRUE(launches.calls.empty());
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, "ヘルプファイル" + empty.path() + "/help/context-4.html" + "が見つかりません。");
  EXPECT_EQ(script.boxes[0].caption, "警告");
  EXPECT_EQ(script.boxes[0].type, kTypeWarning);
  EXPECT_EQ(script.boxes[0].buttons, kButtonOk);

}

TEST(Help, AViewerOrBrowserThatCannotStartIsSaidInAnErrorBox) {
  uitest::WindowScript script;
  script.AnswerBoxes(kAnswerOk);
  Launches launches;
  OverrideProgramFolder(TestBin());
  // The table below keeps pointers into these two strings, so they must be named variables that
  // live as long as it does.
  const std::string contents = "ヘルプファイル" + HelpContentsPath() + "を表示するプログラムを起動できません。";
  const std::string web = "サポートWebサイトhttps://example.com/を表示するブラウザを起動できません。";
  const struct {
    const char* name;
    std::function<bool()> open;
    bool startFails;  // else the opener starts and fails soon after
    const char* text;
  } cases[] = {
      {"help, opener not started", [] { return ShowHelpContents(); }, true, contents.c_str()},
      {"help, opener failed", [] { return ShowHelpContents(); }, false, contents.c_str()},
      {"web page, opener not started", [] { return OpenWebPage("https://example.com/"); }, true, web.c_str()},
      {"web page, opener failed", [] { return OpenWebPage("https://example.com/"); }, false, web.c_str()},
  };
  for (const auto& c : cases) {
    script.boxes.clear();
    launches.result = !c.startFails;
    // Cleared for each case, so that a callback found afterwards was handed over by this start.
    launches.later = nullptr;
    // The return value speaks for the start alone: an opener that fails later has already given
    // true.
    EXPECT_EQ(c.open(), !c.startFails) << c.name;
    if (!c.startFails) {
      EXPECT_TRUE(script.boxes.empty()) << c.name;
      ASSERT_TRUE(launches.later) << c.name;
      // Until this call no box may appear. The callback then has to show the same text as a failed
      // start.
      launches.later();
    }
    ASSERT_EQ(script.boxes.size(), 1u) << c.name;
    EXPECT_EQ(script.boxes[0].text, c.text) << c.name;
    EXPECT_EQ(script.boxes[0].caption, "エラー") << c.name;
    EXPECT_EQ(script.boxes[0].type, kTypeError) << c.name;
  }
}

TEST(Help, ContextOfAControlComesFromItOrItsParents) {
  uitest::WindowScript script;
  QWidget form;
  // Children belong to their parent widget, so the form on the stack deletes them.
  auto* group = new QWidget(&form);
  auto* button = new QWidget(group);
  SetHelpContext(&form, 1);
  // The search climbs from the button over the group, neither of which has an id, to the form with
  // 1. Once the button has its own 10, that one wins.
  EXPECT_EQ(HelpContextOf(button), 1);
  SetHelpContext(button, 10);
  EXPECT_EQ(HelpContextOf(button), 10);
  EXPECT_EQ(HelpContextOf(group), 1);
  EXPECT_EQ(HelpContextOf(nullptr), 0);
}

TEST(Help, HelpKeyOpensThePageOfTheFocusedControl) {
  uitest::WindowScript script;
  Launches launches;
  OverrideProgramFolder(TestBin());
  QWidget form;
  auto* start = new QLineEdit(&form);
  auto* other = new QLineEdit(&form);
  SetHelpContext(&form, 1);
  SetHelpContext(start, 10);
  InstallHelpKey(&form);
  form.show();
  form.activateWindow();
  start->setFocus();
  // Focus reaches the widget only after the activation events have been handled, and the assertion
  // below confirms it before any help is asked for.
  ProcessMessages();
  ASSERT_EQ(QApplication::focusWidget(), start);
  EXPECT_TRUE(ShowHelpOfFocus(&form));
  // This field has no id of its own, so the form's page is expected.
  other->setFocus();
  EXPECT_TRUE(ShowHelpOfFocus(&form));
  ASSERT_EQ(launches.calls.size(), 2u);
  EXPECT_EQ(launches.calls[0][1], HelpPagePath(10));
  EXPECT_EQ(launches.calls[1][1], HelpPagePath(1));
}

TEST(SupportPage, OnlyWebAddressesReachTheBrowserAsOneArgument) {
  uitest::WindowScript script;
  Launches launches;
  // The scheme is accepted in either case, but it must be http or https and be followed by // and
  // a host. Blanks and line breaks are refused anywhere, and a leading dash is refused because the
  // opener could read it as an option.
  const struct {
    const char* address;
    bool opens;
  } cases[] = {
      {"https://support.example.com/lumetra", true},
      {"http://192.0.2.7:8080/help?q=1", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"https://", false},
      {"https:example.com", false},
      {"--help", false},
      {"-https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--new-window", false},
      {"https://example.com/;rm -rf ~", false},  // spaces never reach the browser
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    launches.calls.clear();
    EXPECT_EQ(OpenWebPage(c.address), c.opens);
    if (c.opens) {
      ASSERT_EQ(launches.calls.size(), 1u);
      // The address must arrive exactly as given, capitals included.
      EXPECT_EQ(launches.calls[0], (std::vector<std::string>{"xdg-open", c.address}));
    } else {
      EXPECT_TRUE(launches.calls.empty());
    }
  }
}

TEST(SupportPage, WithoutADisplayTheDefaultLauncherOnlyLogs) {
  // No recorder is installed here, so the call reaches the default launcher.
  uitest::WindowScript script;
  EXPECT_FALSE(Launch({"xdg-open", "https://example.com/"}));
  EXPECT_NE(script.log.find("no display"), std::string::npos);
}
