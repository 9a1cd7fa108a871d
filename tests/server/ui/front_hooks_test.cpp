// The front-end hooks of the imaging code and the program's engine front: what the operator's
// answers give back, what happens where nobody can answer, and what the bare engine front
// answers.
#include <gtest/gtest.h>

#include <QtWidgets/QDialog>
#include <QtWidgets/QRadioButton>

#include <cstdint>
#include <set>
#include <string>

#include "server/ui/front_hooks.h"
#include "server/ui/window_kit.h"
#include "engine/operations/zk_engine.h"
#include "ui_test_support.h"

using namespace winkit;

namespace {

// The offered choices of a resize-options form.
std::set<int> OfferedChoices(QDialog& form) {
  std::set<int> offered;
  // A button without the property would read as 0, because an invalid QVariant converts to that.
  // The set also folds two buttons with the same choice into one.
  for (QRadioButton* b : form.findChildren<QRadioButton*>()) offered.insert(b->property("zkChoice").toInt());
  return offered;
}

TEST(ResizeOptions, ScriptedAnswersGiveCancelOnlyForCancel) {
  uitest::WindowScript script;
  struct Case {
    const char* name;
    std::int32_t preset;
    std::uint32_t options;
    int pick;      // the choice the operator selects, or -2 to leave the selection alone
    bool accept;   // OK, else Cancel
    std::int32_t expected;
  };
  // 14 is 8 + 4 + 2, so those three choices are offered beside 0. The result -1 is kept for
  // Cancel, which is why OK with a preset of -1 must give 0. Preset 8 with options 4 names a
  // choice that is not on the form and falls back to 0 as well.
  const Case cases[] = {
      {"cancel", 0, 14, -2, false, -1},
      {"cancel with a preset", 4, 14, 4, false, -1},
      {"ok keeps the preset", 4, 14, -2, true, 4},
      {"ok with a preset of -1 gives 0", -1, 14, -2, true, 0},
      {"ok with a picked option", 0, 14, 8, true, 8},
      {"ok with keep-sizes picked", 2, 14, 0, true, 0},
      {"ok with a preset that is not offered gives 0", 8, 4, -2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> offered;
    // The buttons are read inside the answerer, while the form is known to exist. Picking happens
    // there too, before the return value closes the form with OK (1) or Cancel (2).
    SetModalAnswerer([&](QDialog& form) {
      offered = OfferedChoices(form);
      if (c.pick != -2) {
        for (QRadioButton* b : form.findChildren<QRadioButton*>()) {
          if (b->property("zkChoice").toInt() == c.pick) b->setChecked(true);
        }
      }
      return c.accept ? 1 : 2;
    });
    // The variable carries the preset in and the answer out.
    std::int32_t choice = c.preset;
    ShowResizeOptions(&choice, c.options);
    EXPECT_EQ(choice, c.expected);
    // Keep the sizes, plus one choice per offered bit.
    std::set<int> expectedOffered{0};
    // The loop ends when the single bit is shifted out of the 32-bit value and leaves zero. For 14
    // it adds 2, 4 and 8 to the 0 already there.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
      if (c.options & bit) expectedOffered.insert(static_cast<int>(bit));
    }
    EXPECT_EQ(offered, expectedOffered);
  }
}

TEST(ResizeOptions, NobodyToAnswerKeepsThePresetAndNeverCancels) {
  uitest::WindowScript script;
  // With no operator a preset of -1 must still come back as 0, or the caller would read it as a
  // cancel.
  OverrideOperatorPresent(false);
  const struct {
    std::int32_t preset;
    std::int32_t expected;
  } cases[] = {{-1, 0}, {0, 0}, {4, 4}};
  for (const auto& c : cases) {
    std::int32_t choice = c.preset;
    ShowResizeOptions(&choice, 14);
    EXPECT_EQ(choice, c.expected) << c.preset;
  }
  EXPECT_NE(script.log.find("no operator"), std::string::npos) << script.log;
  ShowResizeOptions(nullptr, 14);  // no place for the choice: nothing happens
  // The override is process-wide, so it is lifted before the next test.
  OverrideOperatorPresent(std::nullopt);
}

TEST(ResultAndActiveHooks, ShowNothingAndLogTheRequest) {
  uitest::WindowScript script;
  script.AnswerBoxes(kAnswerOk);
  bool modalShown = false;
  // Set by the answerer alone, so it stays false unless one of the hooks opens a modal form.
  SetModalAnswerer([&](QDialog&) {
    modalShown = true;
    return 1;
  });
  ShowResultView();
  ShowSetActiveDialog();
  EXPECT_FALSE(modalShown);
  EXPECT_TRUE(script.boxes.empty());
  EXPECT_NE(script.log.find("ShowResultView()"), std::string::npos) << script.log;
  EXPECT_NE(script.log.find("ShowSetActiveDialog()"), std::string::npos) << script.log;
}

TEST(EngineFront, BaseAnswersZeroInEverySlot) {
  ZKEngine base;
  // A non-null start value proves that ParseCommandLine itself stores the null. The pointer is
  // compared and never followed.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(base.Init(2, 2), ZK_OK);
  EXPECT_EQ(base.ParseCommandLine(0, nullptr, &text), ZK_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(base.Start(), ZK_OK);
  EXPECT_EQ(base.Stop(), ZK_OK);
  EXPECT_FALSE(base.QueryOptionA());
  EXPECT_FALSE(base.QueryOptionB());
  EXPECT_EQ(base.GetRebootChanges(), nullptr);
  EXPECT_FALSE(base.RebootNeeded());
  EXPECT_FALSE(base.CanReboot());
  EXPECT_EQ(base.Shutdown(), ZK_OK);
}

}  // namespace
