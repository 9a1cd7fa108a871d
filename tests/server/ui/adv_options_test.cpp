/*
 * Drives the advanced options dialog as an operator would, and checks what it shows, how it
 * corrects typed values and what OK writes to the session settings and the registry. Each test
 * builds a DialogFixture, which points the registry at a folder of its own and supplies a fixed
 * list of adapters. Its Show runs a function of the test in place of the modal loop, so checks on
 * the fields belong inside that function, and checks on stored values come after Show has returned
 * and the dialog is gone. The registry variable and the adapter lister belong to the whole
 * process, so the fixture has to outlive the dialog and the registry reads of its test.
 */
#include "server/ui/adv_options.h"

#include <QtGui/QFocusEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/server/ops/control_file.h"
#include "server/settings/registry_settings.h"
#include "server/ui/up_down.h"
#include "session_fakes.h"
#include "ui_test_support.h"

namespace {

// Given to the dialog and to the Read functions alike, so that the checks look at the key the
// dialog writes.
constexpr const char* kKey = "Vantelmore\\LMX\\Settings";

// A registry of the test's own, a scripted window layer and a fixed list of adapters.
struct DialogFixture {
  // Addresses are numbers with their first part in the top byte: 0x0A000001 begins with 10.
  explicit DialogFixture(std::vector<std::uint32_t> adapters = {0x0A000001, 0xC0A80102}) {
    setenv("ZK_REGISTRY_DIR", registry.path().c_str(), 1);
    // The lister is asked by index and answers 0 past the end, which marks the end of the list. It
    // holds its own copy of the adapters, because the constructor's parameter is gone by the time
    // the dialog asks.
    SetAdapterLister([adapters](int n) {
      return n < static_cast<int>(adapters.size()) ? adapters[static_cast<std::size_t>(n)] : 0u;
    });
  }
  // Both settings would otherwise reach the next test. The body runs before the members are
  // destroyed, so the variable is unset while the folder object still exists.
  ~DialogFixture() {
    SetAdapterLister({});
    unsetenv("ZK_REGISTRY_DIR");
  }
  // Shows the dialog with the operator's part played by act; answers the modal result.
  int Show(SessionSettings& settings, const std::function<void(TLMXAdvOptsDlg&)>& act) {
    TLMXAdvOptsDlg dialog(nullptr, settings, &operation, kKey);
    // The dialog holds a reference of its own next to the fixture's. On a second Show this also
    // proves that the first dialog gave its reference back.
    EXPECT_EQ(operation.refs, 2);
    winkit::SetModalAnswerer([&](QDialog&) {
      act(dialog);
      // The result is still 0 when act did not close the dialog, which is how tests tell that OK
      // was refused.
      return dialog.result();
    });
    return dialog.ShowModal();
  }

  uitest::WindowScript script;
  uitest::TempFolder registry;
  uitest::FAKE_IMAGE_OPERATION operation;
};

// The four check options alternate, so two swapped rows would show up. The adapter is the second
// of the fixture's default list, so that a dialog that just selects the first entry fails.
SessionSettings Sample() {
  SessionSettings s;
  s.TimeToLive = 7;
  s.CheckFileSystem = true;
  s.SkipBadSectorCheck = false;
  s.VerifyWrites = true;
  s.HideAfterRestore = false;
  s.FullSpeedDelay = 45;
  s.AdapterAddress = 0xC0A80102;
  return s;
}

std::vector<bool> Checks(const QTreeWidget* list) {
  std::vector<bool> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->checkState(0) == Qt::Checked);
  return out;
}

TEST(AdvancedOptions, ShowsTheSettingsAndTheAdapters) {
  DialogFixture f;
  SessionSettings settings = Sample();
  f.Show(settings, [](TLMXAdvOptsDlg& d) {
    EXPECT_EQ(d.txtTTL->text().toStdString(), "7");
    EXPECT_EQ(d.upTTL->value(), 7);
    EXPECT_EQ(d.txtFsdSeconds->text().toStdString(), "45");
    // The rows stand in the order file system check, skipped bad sector check, verified writes,
    // hiding after the restore. Later tests address them by these indices.
    EXPECT_EQ(Checks(d.lvAdvancedOptions), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(d.lvAdvancedOptions->topLevelItem(3)->text(0).toStdString(), "復元後にパーティションを非表示にする");
    EXPECT_TRUE(d.lvAdvancedOptions->topLevelItem(0)->isSelected());
    ASSERT_EQ(d.cbNetAdapterIP->count(), 2);
    EXPECT_EQ(d.cbNetAdapterIP->itemText(0).toStdString(), "10.0.0.1");
    EXPECT_EQ(d.cbNetAdapterIP->currentText().toStdString(), "192.168.1.2");
    EXPECT_TRUE(d.cbNetAdapterIP->isEnabled());
    d.FormActivate();  // activated again (after the help, say): nothing is listed twice
    EXPECT_EQ(d.cbNetAdapterIP->count(), 2);
  });
}

TEST(AdvancedOptions, AdapterListEdges) {
  // With one adapter there is nothing to choose, so the list is disabled. With none it shows a
  // single all-zero address. A stored address that no adapter has falls back to the first entry.
  const struct {
    std::vector<std::uint32_t> adapters;
    std::uint32_t chosen;
    std::vector<std::string> listed;
    std::string selected;
    bool enabled;
  } cases[] = {
      {{0x0A000001}, 0x0A000001, {"10.0.0.1"}, "10.0.0.1", false},
      {{}, 0, {"0.0.0.0"}, "0.0.0.0", false},
      {{0x0A000001, 0x0A000002, 0x0A000003}, 0x01020304, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    DialogFixture f(c.adapters);
    SessionSettings settings = Sample();
    settings.AdapterAddress = c.chosen;
    f.Show(settings, [&](TLMXAdvOptsDlg& d) {
      std::vector<std::string> listed;
      for (int i = 0; i < d.cbNetAdapterIP->count(); ++i) listed.push_back(d.cbNetAdapterIP->itemText(i).toStdString());
      EXPECT_EQ(listed, c.listed);
      EXPECT_EQ(d.cbNetAdapterIP->currentText().toStdString(), c.selected);
      EXPECT_EQ(d.cbNetAdapterIP->isEnabled(), c.enabled);
    });
  }
}

TEST(AdvancedOptions, FieldRules) {
  // The time to live is held to 1..32 and the delay to 0..32767. A text that is no number gives
  // the lower limit as a whole: "3x" becomes 1, not 3. 99999 is cut to 32767, but 99999999999
  // doesn't fit 32 bits and counts as no number, so it gives 0.
  const struct {
    bool ttl;  // else the full-speed delay
    const char* typed;
    const char* result;
  } cases[] = {
      {true, "0", "1"},         {true, "45", "32"},       {true, "x", "1"},          {true, "3x", "1"},
      {true, "", "1"},          {true, "7", "7"},         {true, "100", "32"},       {false, "-5", "0"},
      {false, "abc", "0"},      {false, "", "0"},         {false, "30", "30"},       {false, "99999", "32767"},
      {false, "99999999999", "0"},
  };
  for (const auto& c : cases) {
    DialogFixture f;
    SessionSettings settings = Sample();
    f.Show(settings, [&](TLMXAdvOptsDlg& d) {
      QLineEdit* field = c.ttl ? d.txtTTL : d.txtFsdSeconds;
      field->setText(QString::fromUtf8(c.typed));
      // The handler is called directly because setting the text moves no focus.
      if (c.ttl) d.txtTTLKillFocus();
      else d.txtFsdSecondsKillFocus();
      EXPECT_EQ(field->text().toStdString(), c.result) << c.typed;
      // The up-down control has to follow the corrected text, or its next step would start from a
      // stale value.
      EXPECT_EQ((c.ttl ? d.upTTL : d.upFsdSeconds)->value(), std::atoi(c.result)) << c.typed;
    });
    // Leaving a field corrects it silently; no message may appear.
    EXPECT_TRUE(f.script.boxes.empty()) << c.typed;
  }
}

TEST(AdvancedOptions, OkStoresEverythingCancelNothing) {
  DialogFixture f;
  SessionSettings settings = Sample();
  const int result = f.Show(settings, [](TLMXAdvOptsDlg& d) {
    d.txtTTL->setText("12");
    d.txtTTLChange();
    d.txtFsdSeconds->setText("90");
    d.txtFsdSecondsChange();
    // Rows 0, 1 and 3 are flipped and row 2 is left alone, so the checks below cover both changed
    // and unchanged options.
    d.lvAdvancedOptions->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    d.lvAdvancedOptions->topLevelItem(1)->setCheckState(0, Qt::Checked);
    d.lvAdvancedOptions->topLevelItem(3)->setCheckState(0, Qt::Checked);
    d.cbNetAdapterIP->setCurrentIndex(0);
    d.btnOK->click();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(settings.TimeToLive, 12);
  EXPECT_EQ(settings.FullSpeedDelay, 90);
  EXPECT_FALSE(settings.CheckFileSystem);
  EXPECT_TRUE(settings.SkipBadSectorCheck);
  EXPECT_TRUE(settings.VerifyWrites);
  EXPECT_TRUE(settings.HideAfterRestore);
  EXPECT_EQ(settings.AdapterAddress, 0x0A000001u);
  EXPECT_EQ(ReadMaxTimeToLive(kKey), 12);
  EXPECT_EQ(ReadFullSpeedDelay(kKey), 90);
  EXPECT_EQ(ReadNetAdapterIP(kKey), "10.0.0.1");
  EXPECT_EQ(f.operation.refs, 1);  // the dialog's reference went with it

  // The second run starts from what the first one stored and edits different values, so anything
  // that Cancel let through would differ from 12 and the first adapter.
  SessionSettings again = settings;
  const int cancelled = f.Show(again, [](TLMXAdvOptsDlg& d) {
    d.txtTTL->setText("3");
    d.lvAdvancedOptions->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
    d.cbNetAdapterIP->setCurrentIndex(1);
    d.btnCancel->click();
  });
  // Cancel answers 2, against 1 for OK and 0 for a dialog that is still open.
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(again.TimeToLive, 12);
  EXPECT_TRUE(again.VerifyWrites);
  EXPECT_EQ(again.AdapterAddress, 0x0A000001u);
  EXPECT_EQ(ReadMaxTimeToLive(kKey), 12);
  EXPECT_EQ(ReadNetAdapterIP(kKey), "10.0.0.1");
}

TEST(AdvancedOptions, ATimeToLiveThatIsNoNumberIsReportedAndNothingIsStored) {
  DialogFixture f;
  f.script.AnswerBoxes(winkit::kAnswerOk);
  SessionSettings settings = Sample();
  f.Show(settings, [&](TLMXAdvOptsDlg& d) {
    d.txtTTL->setText("12a");
    d.txtTTLChange();
    EXPECT_EQ(d.txtTTL->text().toStdString(), "12a");  // kept, with the box
    ASSERT_EQ(f.script.boxes.size(), 1u);
    EXPECT_EQ(f.script.boxes[0].type, winkit::kTypeError);
    d.btnOK->click();
    EXPECT_EQ(d.result(), 0);  // still open
  });
  EXPECT_EQ(settings.TimeToLive, 7);
  // Reading a value that was not stored gives its default, so these two checks show that the
  // refused OK wrote nothing to the key.
  EXPECT_EQ(ReadMaxTimeToLive(kKey), DEFAULT_MAX_TIME_TO_LIVE);
  EXPECT_EQ(ReadNetAdapterIP(kKey), DEFAULT_NET_ADAPTER_IP);
}

// Types into a field as the operator does: a key press per character.
void Type(QLineEdit* edit, const char* keys) {
  for (const char* k = keys; *k; ++k) {
    // The key code is 0 because the field inserts the event's text. Unlike setText, a key press
    // counts as an edit by the user, so Qt also emits textEdited.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(*k)));
    QApplication::sendEvent(edit, &press);
  }
}

void FocusOut(QWidget* w) {
  // The event is sent straight to the widget, so the test doesn't depend on which window really
  // has the focus. The reason is the one Qt gives when another window is activated.
  QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QApplication::sendEvent(w, &out);
}

TEST(AdvancedOptions, OneBadTimeToLiveIsOneMessageEachTimeTheOperatorActs) {
  DialogFixture f;
  SessionSettings settings = Sample();
  // A box takes the focus from the field while it is up, as it does on the screen.
  TLMXAdvOptsDlg* dialog = nullptr;
  f.script.boxes.clear();
  // This replaces the script's own answerer but records into the same list. The focus event is
  // sent while the first box is still up, so a second message raised from inside the field's focus
  // handler would be counted too.
  winkit::SetBoxAnswerer([&](const winkit::BoxRequest& box) {
    f.script.boxes.push_back(box);
    if (dialog != nullptr) FocusOut(dialog->txtTTL);
    return winkit::kAnswerOk;
  });
  // The counts are running totals. Typing 45 is cut to 32 before the a arrives, so the first
  // message is about "32a". In the last step 31 is within the range and stays, which gives "31b".
  const struct {
    const char* step;
    std::function<void(TLMXAdvOptsDlg&)> act;
    std::size_t boxes;  // in all, after the step
  } steps[] = {
      {"typing 45a", [](TLMXAdvOptsDlg& d) { d.txtTTL->clear(); Type(d.txtTTL, "45a"); }, 1},
      {"leaving the field", [](TLMXAdvOptsDlg& d) { FocusOut(d.txtTTL); }, 1},
      {"pressing OK", [](TLMXAdvOptsDlg& d) { FocusOut(d.txtTTL); d.btnOK->click(); }, 2},
      {"pressing OK again", [](TLMXAdvOptsDlg& d) { d.btnOK->click(); }, 3},
      {"another bad text", [](TLMXAdvOptsDlg& d) { d.txtTTL->setText("3"); Type(d.txtTTL, "1b"); }, 4},
  };
  f.Show(settings, [&](TLMXAdvOptsDlg& d) {
    dialog = &d;
    for (const auto& s : steps) {
      s.act(d);
      EXPECT_EQ(f.script.boxes.size(), s.boxes) << s.step;
    }
    // The pointer is cleared here because the dialog is destroyed when Show returns, while the
    // answerer can still be called.
    dialog = nullptr;
    EXPECT_EQ(d.result(), 0);  // never closed
  });
  ASSERT_EQ(f.script.boxes.size(), 4u);
  EXPECT_EQ(f.script.boxes[0].text, "'32a'は有効な整数値ではありません。");
  EXPECT_EQ(f.script.boxes[3].text, "'31b'は有効な整数値ではありません。");
  EXPECT_EQ(settings.TimeToLive, 7);
}

TEST(AdvancedOptions, TheEditionWithoutHidingHasThreeRowsAndClearsTheOption) {
  zktest::ScopedControlFile control("[OEMFeatures]\r\nToruvoSE=1\r\n");
  ASSERT_TRUE(control.opened());
  DialogFixture f;
  SessionSettings settings = Sample();
  // The option starts out set, so that OK has something to clear. With its row missing the
  // operator could not switch it off.
  settings.HideAfterRestore = true;
  f.Show(settings, [](TLMXAdvOptsDlg& d) {
    EXPECT_EQ(d.lvAdvancedOptions->topLevelItemCount(), 3);
    d.btnOK->click();
  });
  EXPECT_FALSE(settings.HideAfterRestore);
}

TEST(AdvancedOptions, ASettingsKeyThatCannotBeOpenedIsSkipped) {
  DialogFixture f;
  // The registry folder is a file: no key can be opened or made; OK still closes and keeps the
  // settings, and nothing is written anywhere.
  const std::string blocked = f.registry.File("not-a-folder");
  uitest::WriteFile(blocked, {'x'});
  // This overrides the folder that the fixture has just set, so it must come after the fixture and
  // before the dialog is made.
  setenv("ZK_REGISTRY_DIR", blocked.c_str(), 1);
  SessionSettings settings = Sample();
  const int result = f.Show(settings, [](TLMXAdvOptsDlg& d) {
    d.txtTTL->setText("9");
    d.btnOK->click();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(settings.TimeToLive, 9);
  // The key can't be opened for reading either, so the default comes back although the session
  // settings hold 9.
  EXPECT_EQ(ReadMaxTimeToLive(kKey), DEFAULT_MAX_TIME_TO_LIVE);
}

TEST(AdvancedOptions, Screenshot) {
  DialogFixture f;
  SessionSettings settings = Sample();
  TLMXAdvOptsDlg dialog(nullptr, settings, &f.operation, kKey);
  // The dialog is shown without ShowModal here, so the activation is called by hand before it is
  // drawn.
  dialog.FormActivate();
  dialog.show();
  uitest::ExpectJapaneseFont(dialog);
  EXPECT_FALSE(uitest::SaveScreenshot(dialog, "advanced_options").empty());
  dialog.hide();
}

}  // namespace
