/*
 * Creates labels and buttons at fixed pixel positions and applies focus and help settings across
 * groups of controls. The parent widget owns what MakeLabel and MakeButton return, so callers must
 * not delete it while the parent lives on. SetFormHelpContext reaches only the controls that exist
 * when it runs, so call it after the form is filled.
 */
#include "server/ui/form_controls.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>

#include <vector>

#include "server/ui/help.h"

namespace winkit {

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int width, int height) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(name);
  label->setGeometry(x, y, width, height);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, int x, int y, int width) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(name);
  button->setGeometry(x, y, width, 25);
  // Inside a QDialog a push button is otherwise auto-default, and Enter could press it.
  button->setAutoDefault(false);
  return button;
}

void TabToCheckedRadio(std::initializer_list<QRadioButton*> group) {
  const std::vector<QRadioButton*> buttons(group);
  auto follow = [buttons] {
    // With none checked, the first takes Tab as before.
    bool any = false;
    for (QRadioButton* b : buttons) any = any || b->isChecked();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const bool tab = buttons[i]->isChecked() || (!any && i == 0);
      buttons[i]->setFocusPolicy(tab ? Qt::StrongFocus : Qt::ClickFocus);
    }
  };
  // Each toggle recomputes the whole group; the lambda holds its own copy of the list because it
  // runs long after this call has returned.
  for (QRadioButton* b : buttons) QObject::connect(b, &QRadioButton::toggled, b, follow);
  follow();
}

void SetFormHelpContext(QWidget* form, int context) {
  SetHelpContext(form, context);
  for (QWidget* control : form->findChildren<QWidget*>()) SetHelpContext(control, context);
}

}  // namespace winkit
