#include "server/ui/form_controls.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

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
  button->setAutoDefault(false);
  return button;
}

void SetFormHelpContext(QWidget* form, int context) {
  SetHelpContext(form, context);
  for (QWidget* control : form->findChildren<QWidget*>()) SetHelpContext(control, context);
}

}  // namespace winkit
