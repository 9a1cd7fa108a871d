/*
 * Drives the multicast progress window against a fake server, image operation and clock, and reads
 * the outcome from its widgets, the throttle and the calls the fake server recorded. A test
 * typically builds a Session, adds client rows, gives them states, then calls OnTick or advances
 * the fake clock, so no real time passes. Rows that are waiting push the window towards its start,
 * either by reaching the wanted count or when a countdown runs out; removing rows or closing the
 * window leads back out. The throttle and the interface address are shared by the whole process,
 * so Session resets the first and the tests that change the second put it back.
 */
#include "server/ui/progress_window.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>
#include <gtest/gtest.h>

#include <memory>

#include "server/multicast/mc_address.h"
#include "server/settings/throttle.h"
#include "server/ui/up_down.h"
#include "session_fakes.h"
#include "ui_test_support.h"

namespace {

using uitest::FAKE_IMAGE_OPERATION;
using uitest::FAKE_MCSERVER;
using uitest::FAKE_PROGRESS_CLOCK;

// toStdString yields UTF-8, so the Japanese captions can be compared with plain string literals.
std::string Text(const QLabel* l) { return l->text().toStdString(); }
std::string Text(const QPushButton* b) { return b->text().toStdString(); }

// Everything a progress window needs: the main window it disables, the server, the operation and
// the clock; the window object is released at the end unless the test did so.
struct Session {
  explicit Session(AUTO_START_SETTINGS autoStart = {}, bool closeAfterwards = false, std::int32_t fsd = 0,
                   std::int32_t fsdThrottle = 8) {
    // The throttle outlives a single test. It is cleared before the window exists, so that a level
    // left behind does not count as one already in force.
    SetThrottle(0);
    owner.resize(623, 462);
    owner.show();
    ui = new LMXMulticastServerUI(&server, &operation, autoStart, closeAfterwards, fsd, fsdThrottle, &owner);
  }
  ~Session() {
    // A test that called Release left ui null, and the window must not be released twice. The
    // flush runs in both cases, while the owner and the fakes still exist, because members are
    // destroyed after this body.
    if (ui != nullptr) ui->Release();
    winkit::FlushReleasedForms();
    SetThrottle(0);
  }
  void Release() {
    ui->Release();
    // The null tells the destructor that the window is already given back. A test may also store a
    // new window here, which the destructor then releases.
    ui = nullptr;
  }
  TLMXProgressDlg& form() { return *ui->Form(); }
  // Adds clients that all wait; answers their keys.
  std::vector<std::int32_t> AddWaiting(int n) {
    std::vector<std::int32_t> keys;
    for (int i = 0; i < n; ++i) {
      // The last part of the address counts up from 10, so each row has its own text. The keys
      // come back in the order the rows were added.
      keys.push_back(ui->AddClient(("10.0.0." + std::to_string(10 + i)).c_str()));
      ui->SetClientState(keys.back(), CLIENT_ROW_WAITING);
    }
    return keys;
  }
  int StartInstance() const {
    // Answers -1 when the value was never written, which keeps that case apart from a written 0 or
    // 1.
    auto it = server.values.find(START_INSTANCE_VALUE);
    return it == server.values.end() ? -1 : it->second;
  }

  // Declaration order matters: script, clock, server, operation and owner are constructed before
  // the constructor body creates the window, and destroyed only after the destructor body has
  // released it.
  uitest::WindowScript script;
  FAKE_PROGRESS_CLOCK clock;
  FAKE_MCSERVER server;
  FAKE_IMAGE_OPERATION operation;
  QWidget owner;
  LMXMulticastServerUI* ui = nullptr;
};

// Marks both the count and the minutes as given, which makes the window run a countdown. Tests
// without a countdown fill the structure directly and leave minutesGiven false.
AUTO_START_SETTINGS Delay(int minutes, int count = 30) {
  AUTO_START_SETTINGS s;
  s.clientCount = count;
  s.clientCountGiven = true;
  s.minutes = minutes;
  s.minutesGiven = true;
  return s;
}

// 3725 seconds are 1 x 3600 + 2 x 60 + 5, hence 01:02:05. Hours do not wrap into days and may grow
// past two digits, as 360000 seconds show, and a negative time reads as zero.
TEST(ProgressWindow, ElapsedTimeIsWholeHoursMinutesAndSeconds) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "00:00:00"},     {31, "00:00:31"},      {59, "00:00:59"},     {60, "00:01:00"},
               {61, "00:01:01"},    {3599, "00:59:59"},    {3600, "01:00:00"},   {3725, "01:02:05"},
               {86399, "23:59:59"}, {360000, "100:00:00"}, {-5, "00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.seconds), c.text) << c.seconds;
}

// A count of 0 falls back to 30 and 1500 is cut to 999, while 0 and 1000 minutes both become 5.
// The message shows the wanted count less the waiting rows, so 30 with 12 waiting gives 18.
// Without given minutes the wording names no delay, and with nobody left to wait for the text is
// empty.
TEST(ProgressWindow, SettingsOutOfRangeFallBackAndTheMessageCountsWhoIsMissing) {
  const struct {
    AUTO_START_SETTINGS settings;
    int waiting;
    double count;
    const char* countText;
    const char* message;
  } cases[] = {
      {Delay(0, 0), 0, 30, "30", "30のクライアントを処理中です。5分お待ちください..."},
      {Delay(1000, 1500), 0, 999, "999", "999のクライアントを処理中です。5分お待ちください..."},
      {Delay(7, 30), 12, 30, "30", "18のクライアントを処理中です。7分お待ちください..."},
      {AUTO_START_SETTINGS{}, 12, 30, "30", "18のクライアントを追加中です..."},
      {AUTO_START_SETTINGS{12, true, 5, false}, 12, 12, "12", ""},
  };
  for (const auto& c : cases) {
    Session s(c.settings);
    EXPECT_EQ(s.StartInstance(), 0);
    EXPECT_EQ(s.ui->AutoStartCount(), c.count);
    EXPECT_EQ(s.form().txtCount->text().toStdString(), c.countText);
    s.AddWaiting(c.waiting);
    // RefreshState updates the texts without starting the transfer. In the last case 12 of 12
    // clients wait, yet the start button stays enabled, whereas a started session disables it.
    s.ui->RefreshState();
    EXPECT_EQ(Text(s.form().lblProgressMessage), c.message);
    EXPECT_EQ(Text(s.form().lblTotal), std::to_string(c.waiting) + "合計");
    EXPECT_EQ(s.form().btnStart->isEnabled(), c.waiting > 0);
  }
}

TEST(ProgressWindow, TheImageFileSizeIsTheTotalUntilTheSessionSaysOtherwise) {
  uitest::TempFolder dir;
  uitest::WriteFile(dir.File("a.zki"), std::vector<std::uint8_t>(12345, 0));
  Session s;
  // The window built by the fixture is given up, the image name is set, and a second window is
  // created on the same fakes, so that it meets the file from its construction on.
  s.Release();
  s.operation.image = dir.File("a.zki");
  s.ui = new LMXMulticastServerUI(&s.server, &s.operation, {}, false, 0, 8, &s.owner);
  EXPECT_EQ(s.ui->TotalBytes(), 12345u);
  s.ui->SetTotalBytes(99);
  EXPECT_EQ(s.ui->TotalBytes(), 99u);
}

TEST(ProgressWindow, EnoughWaitingClientsStartTheTransferAndTheClockRuns) {
  // The fields are count, count given, minutes, minutes given. Three clients are wanted and the 5
  // minutes are not marked as given, so only the number of waiting rows can start this session.
  Session s(AUTO_START_SETTINGS{3, true, 5, false});
  EXPECT_FALSE(s.owner.isEnabled());  // the main window waits while the session runs
  auto keys = s.AddWaiting(2);
  s.ui->OnTick();
  EXPECT_FALSE(s.ui->Started());
  EXPECT_EQ(Text(s.form().lblProgressMessage), "1のクライアントを追加中です...");
  keys.push_back(s.ui->AddClient("10.0.0.99"));
  s.ui->OnTick();  // a row without a state yet is not waiting
  EXPECT_FALSE(s.ui->Started());
  s.ui->SetClientState(keys.back(), CLIENT_ROW_WAITING);
  s.ui->OnTick();
  ASSERT_TRUE(s.ui->Started());
  EXPECT_EQ(s.StartInstance(), 1);
  EXPECT_FALSE(s.form().btnStart->isEnabled());
  EXPECT_EQ(Text(s.form().btnClose), "キャンセル");
  EXPECT_EQ(Text(s.form().lblProgressMessage), "全体の処理");

  // With every row processing and none waiting, the button caption changes from the cancel text
  // seen just after the start to the close text checked below.
  for (auto key : keys) s.ui->SetClientState(key, CLIENT_ROW_PROCESSING);
  s.clock.AdvanceSeconds(3725);
  s.ui->OnTick();
  EXPECT_EQ(Text(s.form().lblTime), "01:02:05");
  EXPECT_EQ(Text(s.form().btnClose), "閉じる");
  EXPECT_EQ(s.StartInstance(), 1);  // started once only

  s.ui->SetTotalBytes(1000);
  s.ui->SetBytesSent(500);
  EXPECT_EQ(s.form().pbProgress->value(), 50);
  // The sent amount is 3 x 2^60 of 2^62, exactly three quarters. Multiplied by 100 it would need
  // about 2^68, more than 64 bits hold, so the percentage has to be worked out another way.
  s.ui->SetTotalBytes(std::uint64_t{1} << 62);
  s.ui->SetBytesSent((std::uint64_t{3} << 60));  // no overflow of bytes x 100
  EXPECT_EQ(s.form().pbProgress->value(), 75);
  // The bar follows the last value given and may go backwards.
  s.ui->SetBytesSent(0);
  EXPECT_EQ(s.form().pbProgress->value(), 0);
}

TEST(ProgressWindow, TheDelayCountsDownInMinutesAndThenStarts) {
  // One client of the wanted 30 waits, so the message counts 29. The start comes from the
  // countdown alone, since the count is never reached.
  Session s(Delay(2));
  s.AddWaiting(1);
  s.ui->RefreshState();
  EXPECT_EQ(Text(s.form().lblProgressMessage), "29のクライアントを処理中です。2分お待ちください...");
  // Advancing the clock fires the window's own timers, so no OnTick call is needed here. The
  // minutes shown drop only when a full minute has passed, at 60 seconds and not at 59.
  s.clock.AdvanceSeconds(59);
  EXPECT_FALSE(s.ui->Started());
  s.clock.AdvanceSeconds(1);
  EXPECT_EQ(Text(s.form().lblProgressMessage), "29のクライアントを処理中です。1分お待ちください...");
  EXPECT_FALSE(s.ui->Started());
  s.clock.AdvanceSeconds(60);
  EXPECT_TRUE(s.ui->Started());
  EXPECT_EQ(s.StartInstance(), 1);
  EXPECT_FALSE(s.form().tmrAutostart->Enabled());
  // Ten more minutes must change nothing: the countdown timer is off once the transfer has
  // started.
  s.clock.AdvanceSeconds(600);
  EXPECT_EQ(s.StartInstance(), 1);
}

TEST(ProgressWindow, TheDelayRunningOutWithNobodyThere) {
  {  // attended: the countdown starts again
    Session s(Delay(2), false);
    s.clock.AdvanceSeconds(120);
    EXPECT_TRUE(s.form().isVisible());
    // The two minutes have run out and the counter is back at its full value, ready for another
    // round.
    EXPECT_EQ(s.form().minutesLeft, 2);
    EXPECT_EQ(s.server.stops, 0);
  }
  {  // unattended: the window closes, the session stops and so does the program
    Session s(Delay(2), true);
    s.clock.AdvanceSeconds(120);
    EXPECT_FALSE(s.form().isVisible());
    EXPECT_EQ(s.server.stops, 1);
    EXPECT_TRUE(winkit::Terminated());
    EXPECT_FALSE(s.owner.isVisible());
    // The value stays at the 0 written on construction, because no client was waiting to be let
    // go. Closing with waiting rows writes a 1 first.
    EXPECT_EQ(s.StartInstance(), 0);
  }
  {  // unattended without a delay: the window never closes by itself
    Session s(AUTO_START_SETTINGS{}, true);
    s.clock.AdvanceSeconds(3600);
    EXPECT_TRUE(s.form().isVisible());
    EXPECT_EQ(s.server.stops, 0);
  }
}

TEST(ProgressWindow, FullSpeedDelayThrottlesOnlyTheFirstSeconds) {
  {
    // One waiting client is enough to start. The last two arguments ask for throttle level 8
    // during the first 20 seconds, so it still holds at second 19 and is gone at second 20.
    Session s(AUTO_START_SETTINGS{1, true, 5, false}, false, 20, 8);
    s.AddWaiting(1);
    s.ui->OnTick();
    ASSERT_TRUE(s.ui->Started());
    EXPECT_EQ(GetThrottle().burst, ThrottlePairForLevel(8).burst);
    EXPECT_EQ(GetThrottle().delay, ThrottlePairForLevel(8).delay);
    s.clock.AdvanceSeconds(19);
    EXPECT_NE(GetThrottle().burst, 0u);
    s.clock.AdvanceSeconds(1);
    EXPECT_EQ(GetThrottle().burst, 0u);
    EXPECT_EQ(GetThrottle().delay, 0u);
  }
  {  // a throttle already in force is kept
    Session s(AUTO_START_SETTINGS{1, true, 5, false}, false, 20, 8);
    // Set after the Session is built, since its constructor clears the throttle. After 60 seconds,
    // well past the 20, level 100 must be neither replaced by level 8 nor cleared.
    SetThrottle(100);
    s.AddWaiting(1);
    s.ui->OnTick();
    s.clock.AdvanceSeconds(60);
    EXPECT_EQ(GetThrottle().burst, ThrottlePairForLevel(100).burst);
  }
}

// Types into the count field as the operator does: a key press per character.
void Type(QLineEdit* edit, const QString& keys) {
  for (QChar c : keys) {
    // The key code is 0 and the character travels as the event's text, which is what the field has
    // to judge. sendEvent returns after the event is handled, so the text can be checked straight
    // away.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(edit, &press);
  }
}

// Each key is judged on its own: in "3a" the letter is dropped, and in "1000" the fourth character
// is refused and 100 remains. A lone "0" is refused and leaves the old 30 standing.
TEST(ProgressWindow, TheCountFieldRefusesWhatIsNotACountOf1To999) {
  const struct {
    const char* typed;
    const char* shown;
    double applied;  // after leaving the field
  } cases[] = {{"3a", "3", 3}, {"0", "30", 30}, {"1000", "100", 100}, {"12", "12", 12}, {"999", "999", 999}};
  for (const auto& c : cases) {
    Session s;
    QLineEdit* field = s.form().txtCount;
    // With the old text selected, the first accepted key replaces it instead of being added to it.
    // A refused key leaves the selection's text in place.
    field->selectAll();
    Type(field, QString::fromUtf8(c.typed));
    EXPECT_EQ(field->text().toStdString(), c.shown) << c.typed;
    // Only "12" and "999" get here, as every key of theirs was accepted. The other inputs had a
    // key refused, and their colour at this point is not checked.
    if (std::string(c.typed) == c.shown) {  // good, and marked as not yet applied
      EXPECT_NE(field->styleSheet().indexOf("fuchsia"), -1) << c.typed;
    }
    EXPECT_EQ(s.ui->AutoStartCount(), 30) << "typing alone applies nothing";
    // Called directly in place of a real change of focus. This is the step that applies the count
    // and turns the text black.
    s.form().txtCountKillFocus();
    EXPECT_EQ(field->text().toStdString(), c.shown) << c.typed;
    EXPECT_EQ(s.ui->AutoStartCount(), c.applied) << c.typed;
    EXPECT_NE(field->styleSheet().indexOf("black"), -1);
  }
  {  // a good text with leading zeros is applied as the plain number
    Session s;
    // setText sends no key events and so gets past the check on each key, which would refuse the
    // leading zero. That leaves the text to be judged when the field is left.
    s.form().txtCount->setText("0012");
    s.form().txtCountKillFocus();
    EXPECT_EQ(s.form().txtCount->text().toStdString(), "12");
    EXPECT_EQ(s.ui->AutoStartCount(), 12);
  }
  {  // emptied and left: the count in force comes back
    Session s;
    QLineEdit* field = s.form().txtCount;
    field->clear();
    s.form().txtCountKillFocus();
    EXPECT_EQ(field->text().toStdString(), "30");
  }
  {  // emptied with the keys and left with Tab: the count in force comes back, in black
    Session s;
    QLineEdit* field = s.form().txtCount;
    // Position 2 is the end of "30", so the two Backspace presses below empty the field.
    field->setCursorPosition(2);
    for (int key : {Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Tab}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(field, &press);
    }
    s.form().txtCountKillFocus();
    EXPECT_EQ(field->text().toStdString(), "30");
    EXPECT_EQ(s.ui->AutoStartCount(), 30);
    EXPECT_NE(field->styleSheet().indexOf("black"), -1);
  }
  {  // the keyboard's Up and Down step from what the field holds and apply at once
    // The step starts from the text in the field even when it is not applied yet: 45 gives 46
    // although 30 is in force. An empty field steps from the count in force, giving 31, and the
    // ends 1 and 999 hold.
    const struct {
      const char* held;
      int key;
      double count;
    } keys[] = {{"30", Qt::Key_Up, 31}, {"30", Qt::Key_Down, 29}, {"45", Qt::Key_Up, 46}, {"", Qt::Key_Up, 31},
                {"999", Qt::Key_Up, 999}, {"1", Qt::Key_Down, 1}};
    for (const auto& k : keys) {
      Session s;
      QLineEdit* field = s.form().txtCount;
      field->setText(QString::fromUtf8(k.held));
      QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
      QApplication::sendEvent(field, &press);
      EXPECT_EQ(s.ui->AutoStartCount(), k.count) << k.held;
      EXPECT_EQ(field->text().toStdString(), std::to_string(static_cast<int>(k.count))) << k.held;
    }
  }
  {  // the arrows step the count and apply it at once
    Session s;
    s.form().upCount->stepBy(1);
    EXPECT_EQ(s.form().txtCount->text().toStdString(), "31");
    EXPECT_EQ(s.ui->AutoStartCount(), 31);
    s.form().upCount->stepBy(-5);
    EXPECT_EQ(s.ui->AutoStartCount(), 26);
  }
}

TEST(ProgressWindow, RowKeysStayUniqueAndStatesShowAsText) {
  Session s;
  auto keys = s.AddWaiting(3);
  // Keys are compared exactly because the next one depends on them. After row 0 is removed two
  // rows remain, but a key taken from the row count would be 2 again, which is in use.
  EXPECT_EQ(keys, (std::vector<std::int32_t>{0, 1, 2}));
  s.ui->RemoveClient(0);
  const std::int32_t next = s.ui->AddClient("10.0.0.50");
  EXPECT_EQ(next, 3);  // 2 is still on show
  s.ui->SetClientState(1, CLIENT_ROW_PROCESSING);
  s.ui->SetClientState(2, CLIENT_ROW_DONE);
  // 77 is none of the states used elsewhere here; such a row is shown with the waiting text.
  s.ui->SetClientState(next, 77);
  s.ui->RemoveClient(1234);  // unknown: nothing
  QTreeWidget* list = s.form().lvConnectedClients;
  // Row positions close up after a removal while keys stay as they were: position 0 now holds key
  // 1, position 1 key 2 and position 2 key 3.
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), "処理中");
  EXPECT_EQ(list->topLevelItem(1)->text(1).toStdString(), "完了");
  EXPECT_EQ(list->topLevelItem(2)->text(0).toStdString(), "10.0.0.50");
  EXPECT_EQ(list->topLevelItem(2)->text(1).toStdString(), "待機中");
  EXPECT_EQ(Text(s.form().lblTotal), "3合計");
}

TEST(ProgressWindow, RemovingTheLastRowEndsTheTransferAndRestartsTheCountdown) {
  {
    // A count of 1 starts the transfer on the first tick, long before the 4 minutes are over, so
    // the countdown seen after the removal is a fresh one.
    Session s(Delay(4, 1));
    auto keys = s.AddWaiting(1);
    s.ui->OnTick();
    ASSERT_TRUE(s.ui->Started());
    s.ui->SetClientState(keys[0], CLIENT_ROW_PROCESSING);
    s.clock.AdvanceSeconds(90);
    s.ui->OnTick();
    EXPECT_EQ(Text(s.form().lblTime), "00:01:30");
    // Taking away the only row resets the session to its state before the start: the elapsed time
    // is zero and the countdown runs again from 4. The server is not stopped, since the window is
    // attended and stays open for new clients.
    s.ui->RemoveClient(keys[0]);
    EXPECT_FALSE(s.ui->Started());
    EXPECT_EQ(Text(s.form().lblTime), "00:00:00");
    EXPECT_TRUE(s.form().tmrAutostart->Enabled());
    EXPECT_EQ(s.form().minutesLeft, 4);
    EXPECT_TRUE(s.form().isVisible());
    EXPECT_EQ(s.server.stops, 0);
  }
  {  // unattended: the last row gone ends the session and the program
    Session s(Delay(4, 1), true);
    auto keys = s.AddWaiting(1);
    s.ui->OnTick();
    s.ui->RemoveClient(keys[0]);
    EXPECT_FALSE(s.form().isVisible());
    EXPECT_EQ(s.server.stops, 1);
    EXPECT_TRUE(winkit::Terminated());
  }
}

TEST(ProgressWindow, RemovingAWaitingRowKeepsTheTransferOfTheOthersGoing) {
  Session s(Delay(4, 2));
  auto keys = s.AddWaiting(2);
  s.ui->OnTick();
  ASSERT_TRUE(s.ui->Started());
  s.ui->SetClientState(keys[0], CLIENT_ROW_PROCESSING);
  // The state of the rows left behind decides. One of them is still processing, so the transfer
  // goes on and the countdown stays off.
  s.ui->RemoveClient(keys[1]);  // the one still waiting leaves; the other is being served
  EXPECT_TRUE(s.ui->Started());
  EXPECT_FALSE(s.form().tmrAutostart->Enabled());
}

// Under loss a client that waits for resends shows as waiting again; when every row still there
// shows so as another client leaves, the transfer counts as over for the window. The clients
// still complete afterwards, and the closing summary counts each of them.
TEST(ProgressWindow, TheSummaryCountsEveryClientThatCompletedUnderLoss) {
  const int kClients = 8;
  // With 1, key 1 leaves while keys 2 to 7 show waiting, and six clients complete after the
  // transfer counts as over. With 6, only key 7 is left to do so. Later values would leave no
  // waiting row behind after the removal.
  for (int waitingAfter : {1, kClients - 2}) {  // the removal after which the rest show waiting
    SCOPED_TRACE(waitingAfter);
    Session s(Delay(0, kClients), true);
    auto keys = s.AddWaiting(kClients);
    s.ui->SetTotalBytes(1000);
    s.ui->OnTick();
    ASSERT_TRUE(s.ui->Started());
    for (auto k : keys) s.ui->SetClientState(k, CLIENT_ROW_PROCESSING);
    // The summary goes to standard output when the last removal closes the unattended window, so
    // capturing has to begin before the first removal.
    testing::internal::CaptureStdout();
    for (int i = 0; i < kClients; ++i) {
      if (i == waitingAfter) {
        for (int j = i; j < kClients; ++j) s.ui->SetClientState(keys[j], CLIENT_ROW_WAITING);
      }
      if (i == waitingAfter + 1) {
        EXPECT_FALSE(s.ui->Started());
        // The remaining clients receive again before they leave. This makes them count in the
        // summary although the window no longer takes the transfer as running.
        for (int j = i; j < kClients; ++j) s.ui->SetClientState(keys[j], CLIENT_ROW_PROCESSING);
      }
      s.ui->SetBytesSent(1000);
      s.ui->RemoveClient(keys[i]);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("クライアント8台"), std::string::npos) << out;
    EXPECT_TRUE(winkit::Terminated());
  }
}

// A client that never received leaves after the transfer counts as over: it is not counted.
TEST(ProgressWindow, TheSummaryLeavesOutAClientThatNeverReceived) {
  // Minutes of 0 fall back to the default, and the count of 2 starts the session on the tick. Only
  // the first client is ever set to processing, so the summary must name one client and not two.
  Session s(Delay(0, 2), true);
  auto keys = s.AddWaiting(2);
  s.ui->OnTick();
  ASSERT_TRUE(s.ui->Started());
  s.ui->SetClientState(keys[0], CLIENT_ROW_PROCESSING);
  testing::internal::CaptureStdout();
  s.ui->RemoveClient(keys[0]);  // done; the one left shows waiting: the transfer counts as over
  EXPECT_FALSE(s.ui->Started());
  // The list is now empty, which closes the unattended window and writes the summary.
  s.ui->RemoveClient(keys[1]);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("クライアント1台"), std::string::npos) << out;
}

TEST(ProgressWindow, ClosingBeforeTheStartReleasesTheWaitingClientsOnceThenStops) {
  Session s;
  s.AddWaiting(2);
  // Two rows are short of the default count of 30, so this tick does not start the transfer.
  s.ui->OnTick();
  s.form().btnClose->click();
  EXPECT_FALSE(s.form().isVisible());
  // The 0 comes from building the window. On closing, the 1 must reach the server before the
  // session stops, or the waiting clients would not be let go.
  EXPECT_EQ(s.server.calls, (std::vector<std::string>{"SetValue StartInstance=0", "SetValue StartInstance=1",
                                                      "StopSession"}));
  EXPECT_TRUE(s.owner.isEnabled());
  EXPECT_FALSE(winkit::Terminated());
  EXPECT_TRUE(s.script.boxes.empty());  // nothing to confirm before the start
  s.Release();                          // the session returns and lets the window go
  // The close steps already ran on the click, so releasing the window must not stop the server a
  // second time.
  EXPECT_EQ(s.server.stops, 1);
}

TEST(ProgressWindow, ClosingAStartedSessionAsksFirst) {
  Session s(AUTO_START_SETTINGS{1, true, 5, false});
  s.AddWaiting(1);
  s.ui->OnTick();
  ASSERT_TRUE(s.ui->Started());
  s.script.AnswerBoxes(winkit::kAnswerNo);
  s.form().btnClose->click();
  // An assertion that ends the test, because the next lines index the first box.
  ASSERT_EQ(s.script.boxes.size(), 1u);
  EXPECT_EQ(s.script.boxes[0].text, "Lumetraセッションをキャンセルしますか?");
  EXPECT_EQ(s.script.boxes[0].caption, "Lumetraサーバーの処理中");
  EXPECT_EQ(s.script.boxes[0].buttons, winkit::kButtonYes | winkit::kButtonNo);
  EXPECT_TRUE(s.form().isVisible());
  EXPECT_EQ(s.server.stops, 0);
  // The answer No left everything running, so the same button can be pressed again and the
  // question comes a second time.
  s.script.AnswerBoxes(winkit::kAnswerYes);
  s.form().btnClose->click();
  EXPECT_FALSE(s.form().isVisible());
  EXPECT_EQ(s.server.stops, 1);
  EXPECT_EQ(s.StartInstance(), 1);  // started clients are not told to start again
}

TEST(ProgressWindow, ASessionThatEndsWithTheWindowOpenStillRunsTheCloseSteps) {
  {  // attended: the main window is usable again
    Session s;
    EXPECT_FALSE(s.owner.isEnabled());
    // Nobody pressed close here. Releasing the open window runs the same steps, and the owner can
    // still be checked because it belongs to the Session and not to the window.
    s.Release();
    EXPECT_TRUE(s.owner.isEnabled());
    EXPECT_EQ(s.server.stops, 1);
    EXPECT_FALSE(winkit::Terminated());
  }
  {  // unattended: the program ends
    Session s(Delay(5), true);
    s.Release();
    EXPECT_TRUE(winkit::Terminated());
    EXPECT_EQ(s.server.stops, 1);
  }
}

TEST(ProgressWindow, GroupAndAdapterAddressesAreShown) {
  const std::uint32_t before = GetInterfaceAddress();
  Session s;
  // An address of 0 means none is set, and the adapter label then stays empty.
  SetInterfaceAddress(0);
  s.ui->SetGroupAddress("224.47.0.2");
  EXPECT_EQ(Text(s.form().txtMulticastAddr), "224.47.0.2");
  EXPECT_EQ(Text(s.form().txtAdapterAddr), "");
  // Set before the call below, since the label is filled during SetGroupAddress. The highest byte
  // comes first: 0x0A reads as 10 and the lowest byte 0x05 as the final 5.
  SetInterfaceAddress(0x0A000105);
  s.ui->SetGroupAddress("224.47.0.3");
  EXPECT_EQ(Text(s.form().txtAdapterAddr), "10.0.1.5");
  SetInterfaceAddress(before);
}

TEST(ProgressWindow, RemovableMediaRefusal) {
  // No Session is built, as the function under test is a free one that only shows a box. The
  // script therefore has to be created here to answer it.
  uitest::WindowScript script;
  script.AnswerBoxes(winkit::kAnswerOk);
  EXPECT_EQ(ShowRemovableMediaRefusal(), 0);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].type, winkit::kTypeError);
  EXPECT_EQ(script.boxes[0].caption, "エラー");
  EXPECT_EQ(script.boxes[0].text, "リムーバブルメディアにより分割されたイメージのLumetraはサポートされていません。");
}

TEST(ProgressWindow, Screenshot) {
  // Five clients wait and four are wanted, so the tick starts the transfer. The states below then
  // give one row done, two processing and two waiting.
  Session s(Delay(5, 4));
  const std::uint32_t before = GetInterfaceAddress();
  SetInterfaceAddress(0xC0A80164);
  s.ui->SetGroupAddress("224.47.0.2");
  // The old address can return at once, because the label took its text during the call above.
  SetInterfaceAddress(before);
  auto keys = s.AddWaiting(5);
  s.ui->OnTick();
  s.ui->SetClientState(keys[0], CLIENT_ROW_DONE);
  s.ui->SetClientState(keys[1], CLIENT_ROW_PROCESSING);
  s.ui->SetClientState(keys[2], CLIENT_ROW_PROCESSING);
  s.ui->SetTotalBytes(1000);
  // 420 of 1000 bytes put the bar at 42, and the 754 seconds below show as 00:12:34.
  s.ui->SetBytesSent(420);
  s.clock.AdvanceSeconds(754);
  s.ui->OnTick();
  uitest::ExpectJapaneseFont(s.form());
  const std::string path = uitest::SaveScreenshot(s.form(), "progress_window");
  EXPECT_FALSE(path.empty());
}

}  // namespace
