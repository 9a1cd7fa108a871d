/*
 * Sets up a spin box that takes no focus and stops at its ends.
 */
#include "server/ui/up_down.h"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QLineEdit>

TUpDown::TUpDown(QWidget* parent, int minimum, int maximum) : QSpinBox(parent) {
  setRange(minimum, maximum);
  setWrapping(false);
  setFocusPolicy(Qt::NoFocus);
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  lineEdit()->setVisible(false);
}

void TUpDown::SetPositionQuietly(int position) {
  // Blocks valueChanged until return; setValue still clamps to the range.
  const QSignalBlocker quiet(this);
  setValue(position);
}
