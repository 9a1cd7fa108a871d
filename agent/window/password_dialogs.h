// The password dialogs: the prompt before the status window or the settings are shown, and the
// setting of a new password from the General page. Typed passwords are wiped once used.
#pragma once

#include <QtWidgets/QDialog>

#include <functional>
#include <string>

class QLineEdit;
class QPushButton;

namespace agentwin {

inline constexpr int PASSWORD_MAX = 15;

// Overwrites the edit's text in memory, then empties it.
void WipeEdit(QLineEdit* edit);

class PasswordPromptDialog : public QDialog {
 public:
  // check: asks the agent about the typed password: "ok", "denied", or anything else when the
  // check could not be made.
  explicit PasswordPromptDialog(std::function<std::string(const std::string&)> check, QWidget* parent = nullptr);
  ~PasswordPromptDialog() override;

  // Empties the field and runs the dialog; true when the password was right.
  bool Ask();
  // What OK does: the check, its message box, and the end of the dialog on a match.
  void OnOk();

  QLineEdit* password = nullptr;  // 1012
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;

 private:
  std::function<std::string(const std::string&)> m_check;
};

class SetPasswordDialog : public QDialog {
 public:
  // store: stores the new password with the agent: "ok", "forbidden", or anything else on failure.
  explicit SetPasswordDialog(std::function<std::string(const std::string&)> store, QWidget* parent = nullptr);
  ~SetPasswordDialog() override;

  void OnOk();

  QLineEdit* password = nullptr;  // 1012
  QLineEdit* confirm = nullptr;   // 1027
  QPushButton* ok = nullptr;      // 1028
  QPushButton* cancel = nullptr;

 private:
  std::function<std::string(const std::string&)> m_store;
};

}  // namespace agentwin
