#include "server/ui/password_form.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "server/ui/window_text.h"

TfrmPassword* frmPassword = nullptr;

namespace {

constexpr const char* kPartitionNameCaption = "パーティション名:";

}  // namespace

TfrmPassword::TfrmPassword(QWidget* owner) : TlngForm(owner) {
  setWindowTitle(QString::fromUtf8("パスワードの指定"));
  // Dialog border with the system menu only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  SetClientSize(306, 160);
  lblMessage = new QLabel(QString::fromUtf8("このイメージはパスワード保護されています。"), this);
  lblMessage->setObjectName("lblMessage");
  lblMessage->setGeometry(12, 12, 282, 18);
  lblPartitionName = new QLabel(QString::fromUtf8(kPartitionNameCaption), this);
  lblPartitionName->setObjectName("lblPartitionName");
  lblPartitionName->setGeometry(12, 38, 282, 18);
  lblPassword = new QLabel(QString::fromUtf8("パスワード(&A):"), this);
  lblPassword->setObjectName("lblPassword");
  lblPassword->setGeometry(12, 70, 282, 18);
  edtPassword = new QLineEdit(this);
  edtPassword->setObjectName("edtPassword");
  edtPassword->setGeometry(12, 90, 282, 24);
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // "*"
  lblPassword->setBuddy(edtPassword);
  btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnOK->setObjectName("btnOK");
  btnOK->setGeometry(138, 126, 75, 25);
  btnOK->setDefault(true);
  btnCancel = new QPushButton(QString::fromUtf8("キャンセル"), this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(219, 126, 75, 25);
  QObject::connect(btnOK, &QPushButton::clicked, this, [this] { done(1); });
  QObject::connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
  AdoptFormFont(this);
  edtPassword->setFocus();
  CentreOnScreen();
}

TfrmPassword::~TfrmPassword() { WipePassword(); }

void TfrmPassword::SetPartitionName(const QString& name) {
  lblPartitionName->setText(QString::fromUtf8(kPartitionNameCaption) + " " + name);
}

std::size_t TfrmPassword::TakePassword(std::span<char> buffer) {
  std::size_t n = 0;
  {
    const QString text = edtPassword->text();
    n = winkit::ToCp932Secret(text, buffer);
  }
  WipePassword();
  return n;
}

void TfrmPassword::WipePassword() {
  // The edit hands out its own buffer shared; overwrite it in place before emptying the edit, so
  // that the characters do not stay behind in freed memory.
  QString text = edtPassword->text();
  // Text set from a literal lives in read-only program data: nothing typed to wipe there.
  if (!text.isEmpty() && text.data_ptr().isMutable())
    winkit::WipeMemory(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text = QString();
  edtPassword->clear();
  edtPassword->setText(QString());  // also drops the edit's undo history
}
