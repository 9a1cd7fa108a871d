/*
 * Answers the imaging code's calls to the front end. ShowResizeOptions builds a modal form with
 * one radio button for each option offered, keeps the value in the button's property and writes
 * the result back through choice; the other two hooks just write a log line.
 */
#include "server/ui/front_hooks.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QVBoxLayout>

#include "foundation/format.h"
#include "server/ui/window_kit.h"

void ShowResizeOptions(std::int32_t* choice, std::uint32_t options) {
  if (!choice) return;
  const std::int32_t preset = *choice == -1 ? 0 : *choice;
  if (!winkit::ModalCanBeAnswered()) {
    winkit::Log(zk::Format("ShowResizeOptions(): options 0x%lX, no operator, choice %ld", options, preset));
    *choice = preset;
    return;
  }

  QDialog form;
  form.setWindowTitle(QStringLiteral("ShowResizeOptions"));
  auto* layout = new QVBoxLayout(&form);
  auto* group = new QButtonGroup(&form);
  auto addOption = [&](std::int32_t value) {
    auto* button = new QRadioButton(QString::fromStdString(zk::Format("0x%lX", value)), &form);
    button->setProperty("zkChoice", value);
    button->setChecked(value == preset);
    group->addButton(button);
    layout->addWidget(button);
  };
  addOption(0);
  // Options 0x5 give the rows 0x0, 0x1 and 0x4. The loop ends at 0x40000000, so the values stay
  // positive as int32 and cannot be mistaken for the -1 of a cancel.
  for (std::uint32_t bit = 1; bit != 0 && bit <= 0x40000000u; bit <<= 1) {
    if (options & bit) addOption(static_cast<std::int32_t>(bit));
  }
  // A preset that was not offered, such as 0x2 with options 0x5, checks no button; the first one,
  // 0, is taken then.
  if (!group->checkedButton()) group->buttons().front()->setChecked(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &form);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &form, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &form, &QDialog::reject);
  layout->addWidget(buttons);

  if (winkit::ShowModal(form) != QDialog::Accepted) {
    *choice = -1;
  } else {
    QAbstractButton* chosen = group->checkedButton();
    *choice = chosen ? chosen->property("zkChoice").toInt() : preset;
  }
  winkit::Log(zk::Format("ShowResizeOptions(): options 0x%lX, choice %ld", options, *choice));
}

void ShowResultView() { winkit::Log("ShowResultView(): no partition view in this program"); }

void ShowSetActiveDialog() { winkit::Log("ShowSetActiveDialog(): no partition model in this program"); }
