// TfrmPassword: asks the operator for the password of a protected image. The entered text is
// shown as "*" and leaves the form only through TakePassword, which wipes it from the form; the
// form wipes what is left when it goes. No text of this form's edit is ever logged or put into a
// message box.
#pragma once

#include <cstddef>
#include <span>

#include "server/ui/lng_form.h"

class QLabel;
class QLineEdit;
class QPushButton;

class TfrmPassword : public TlngForm {
 public:
  explicit TfrmPassword(QWidget* owner = nullptr);
  ~TfrmPassword() override;

  // lblPartitionName becomes its caption, a blank and the name.
  void SetPartitionName(const QString& name);
  // Moves the entered text into buffer as code-page-932 bytes ended by a NUL (see ToCp932Secret)
  // and wipes it from the edit. Answers the bytes written.
  std::size_t TakePassword(std::span<char> buffer);
  // Wipes the edit's text in place and empties it.
  void WipePassword();

  QLabel* lblMessage;
  QLabel* lblPartitionName;
  QLabel* lblPassword;
  QLineEdit* edtPassword;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

// The password form while it exists.
extern TfrmPassword* frmPassword;
