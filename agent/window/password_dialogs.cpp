/*
 * Two dialogs, one that asks for a password and one that sets a new one. Neither judges the
 * password against a stored one: OnOk takes it out with Typed, hands it to the function given to
 * the constructor and acts on the answer word, closing only on "ok". Wipe clears the string copies
 * and WipeEdit the edits. The constructor's function must be set, since it is called unchecked.
 */
#include "agent/window/password_dialogs.h"

#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <openssl/crypto.h>

#include "agent/window/window_boxes.h"
#include "agent/window/window_icon.h"
#include "agent/window/window_texts.h"

namespace agentwin {

namespace {

QLineEdit* PasswordEdit(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setEchoMode(QLineEdit::Password);  // bullets
  // The limit counts UTF-16 units, so the UTF-8 text can have more bytes: é is one unit but two
  // bytes.
  edit->setMaxLength(PASSWORD_MAX);
  edit->setMinimumWidth(180);
  return edit;
}

// The typed text as UTF-8; the caller wipes it.
std::string Typed(QLineEdit* edit) {
  const QByteArray bytes = edit->text().toUtf8();
  std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  OPENSSL_cleanse(const_cast<char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
  return text;
}

void Wipe(std::string& text) {
  // Overwritten while size() still gives the length; after clear() it would be 0. OPENSSL_cleanse
  // is made so that the compiler does not drop the write as useless.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

QHBoxLayout* Buttons(QPushButton* ok, QPushButton* cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  row->addWidget(cancel);
  // The row has no parent yet; the caller's addLayout takes ownership of it.
  return row;
}

}  // namespace

void WipeEdit(QLineEdit* edit) {
  // The overwrite below needs constData(): data() would detach from the edit's buffer, and just
  // the copy would be overwritten.
  QString text = edit->text();
  // The edit shares its buffer: overwrite it in place before emptying the edit.
  if (!text.isEmpty() && text.data_ptr().isMutable())
    OPENSSL_cleanse(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text = QString();
  edit->clear();
  edit->setText(QString());  // also drops the undo history
}

PasswordPromptDialog::PasswordPromptDialog(std::function<std::string(const std::string&)> check, QWidget* parent)
    : QDialog(parent), m_check(std::move(check)) {
  setObjectName("PasswordPromptDialog");
  setWindowTitle(Text(IDD_PASSWORD_PROMPT));
  setWindowIcon(AgentIcon());
  password = PasswordEdit(this, "1012");
  auto* label = new QLabel(Text(IDC_ENTER_PASSWORD), this);
  label->setBuddy(password);
  ok = new QPushButton(Text(IDOK), this);
  ok->setDefault(true);
  cancel = new QPushButton(Text(IDCANCEL), this);
  auto* form = new QHBoxLayout;
  form->addWidget(label);
  form->addWidget(password, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(form);
  all->addLayout(Buttons(ok, cancel));
  QObject::connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// The edit is a child widget and still exists here; the base class deletes it later.
PasswordPromptDialog::~PasswordPromptDialog() { WipeEdit(password); }

bool PasswordPromptDialog::Ask() {
  // The dialog can be used for several questions, so the edit is emptied before and after each.
  // Cancel, Escape and closing the window return false.
  WipeEdit(password);
  password->setFocus();
  const bool right = exec() == QDialog::Accepted;
  WipeEdit(password);
  return right;
}

void PasswordPromptDialog::OnOk() {
  std::string typed = Typed(password);
  const std::string answer = m_check(typed);
  // Wiped ahead of the branches, so this copy does not stay in memory while a message is shown.
  Wipe(typed);
  if (answer == "ok") {
    accept();
  } else if (answer == "denied") {
    ShowBox(this, BOX::ERROR, Text(MSG_INVALID_PASSWORD));
  } else if (answer.rfind("wait ", 0) == 0) {
    // "wait 30" leaves "30" once its first five characters are cut off.
    ShowBox(this, BOX::ERROR, Text(MSG_PASSWORD_WAIT).arg(QString::fromStdString(answer.substr(5))));
  } else {
    // Every other word lands here, the empty one included.
    ShowBox(this, BOX::ERROR, Text(MSG_DECRYPT_ERROR));
  }
}

SetPasswordDialog::SetPasswordDialog(std::function<std::string(const std::string&)> store, QWidget* parent)
    : QDialog(parent), m_store(std::move(store)) {
  setObjectName("SetPasswordDialog");
  setWindowTitle(Text(IDD_SET_PASSWORD));
  setWindowIcon(AgentIcon());
  password = PasswordEdit(this, "1012");
  confirm = PasswordEdit(this, "1027");
  ok = new QPushButton(Text(IDOK), this);
  ok->setObjectName("1028");
  ok->setDefault(true);
  cancel = new QPushButton(Text(IDCANCEL), this);
  auto* form = new QFormLayout;
  form->addRow(Text(IDC_NEW_PASSWORD), password);
  form->addRow(Text(IDC_CONFIRM_PASSWORD), confirm);
  auto* all = new QVBoxLayout(this);
  all->addLayout(form);
  all->addLayout(Buttons(ok, cancel));
  QObject::connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

SetPasswordDialog::~SetPasswordDialog() {
  WipeEdit(password);
  WipeEdit(confirm);
}

void SetPasswordDialog::OnOk() {
  // Tested first, so two empty edits are reported as empty and do not reach m_store as a matching
  // pair.
  if (password->text().isEmpty() || confirm->text().isEmpty()) {
    ShowBox(this, BOX::ERROR, Text(MSG_EMPTY_PASSWORD));
    return;
  }
  if (password->text() != confirm->text()) {
    ShowBox(this, BOX::ERROR, Text(MSG_PASSWORDS_DIFFER));
    return;
  }
  std::string typed = Typed(password);
  const std::string answer = m_store(typed);
  Wipe(typed);
  if (answer == "ok") {
    WipeEdit(password);
    WipeEdit(confirm);
    accept();
  } else {
    // The dialog stays open and both edits keep their text, so the user can press OK again.
    ShowBox(this, BOX::ERROR, Text(answer == "forbidden" ? MSG_NOT_ADMIN : MSG_ENCRYPT_ERROR));
  }
}

}  // namespace agentwin
