// TUpDown: the pair of small arrow buttons that steps a number and writes it into the edit beside
// it. The number's own text is not shown: the edit beside it is the field the operator types in.
#pragma once

#include <QtWidgets/QSpinBox>

class TUpDown : public QSpinBox {
 public:
  TUpDown(QWidget* parent, int minimum, int maximum);
  // Sets the position without telling anyone (as when the program fills the form).
  void SetPositionQuietly(int position);
};
