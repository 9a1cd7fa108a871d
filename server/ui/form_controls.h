// Controls of a form placed with absolute geometry, named as the form declares them, with texts
// given in UTF-8.
#pragma once

#include <initializer_list>

class QLabel;
class QPushButton;
class QRadioButton;
class QWidget;

namespace winkit {

// A label of plain text (an "&" marks its shortcut when a buddy is set).
QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int width, int height);
// A push button, 25 pixels high, that is not a default button unless the form makes it one.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, int x, int y, int width);
// Tab into a group of radio buttons lands on the checked one: the others take the focus only by
// a click or the arrow keys, so that Space never changes the choice from a button the operator
// did not pick.
void TabToCheckedRadio(std::initializer_list<QRadioButton*> group);
// The help context of the form and of every control on it.
void SetFormHelpContext(QWidget* form, int context);

}  // namespace winkit
