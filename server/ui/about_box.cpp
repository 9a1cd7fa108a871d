/*
 * Builds the About box once in the constructor and composes its text anew at each show, from the
 * lines and owner key set beforehand. The setters only store their values, so a change made while
 * the box is visible appears at the next show or FormShow call. The OK button and Escape both end
 * the box with result 1.
 */
#include "server/ui/about_box.h"

#include <QtGui/QPixmap>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#include "platform/registry/registry.h"
#include "server/ui/pictures.h"
#include "server/ui/window_text.h"

namespace {

// The legal notices of the About box.
constexpr const char* kNoticeRights = "本製品は著作権法および国際条約によって保護されています。";
constexpr const char* kNoticeCopying =
    "本製品の全部または一部を許可なく複製、改変、再配布することは法律で禁じられています。";
constexpr const char* kNoticeWarranty =
    "本製品は現状のまま提供されます。本製品の使用により生じたいかなる損害についても責任を負いません。";

}  // namespace

TAboutBox::TAboutBox(QWidget* owner) : TlngForm(owner) {
  setWindowTitle(QStringLiteral("About"));
  SetClientSize(448, 299);
  QImage picture = winkit::BuiltInAboutPicture();
  if (std::optional<QImage> file = winkit::LoadPictureBeside("LMXAbout.zkg")) {
    picture = *file;
    pictureFromFile_ = true;
  }
  imgAbout = new QLabel(this);
  imgAbout->setObjectName("imgAbout");
  imgAbout->setGeometry(8, 8, 128, 256);
  imgAbout->setAlignment(Qt::AlignCenter);
  // Only a picture larger than the label is scaled, keeping its proportions: 256 by 256 becomes
  // 128 by 128. A smaller one stays at its own size, centred.
  imgAbout->setPixmap(QPixmap::fromImage(picture.width() > 128 || picture.height() > 256
                                             ? picture.scaled(128, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                             : picture));
  mmoText = new QPlainTextEdit(this);
  mmoText->setObjectName("mmoText");
  mmoText->setGeometry(140, 8, 300, 256);
  mmoText->setReadOnly(true);
  mmoText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Click focus keeps the text out of the Tab order while it can still be clicked to select and
  // copy.
  mmoText->setFocusPolicy(Qt::ClickFocus);
  btnOk = new QPushButton(QStringLiteral("OK"), this);
  btnOk->setObjectName("btnOk");
  btnOk->setGeometry(365, 268, 75, 25);
  btnOk->setDefault(true);
  QObject::connect(btnOk, &QPushButton::clicked, this, [this] { done(1); });
  AdoptFormFont(this);
  CentreOnScreen();
}

void TAboutBox::SetCaption(const QString& caption) { setWindowTitle(caption); }

// Returns nothing when no key is set or it cannot be opened. With the key present but a value
// absent, the label is still shown with an empty name. Registry texts are converted from code page
// 932, whereas the literals are UTF-8, so they are joined only as QStrings.
QString TAboutBox::OwnerBlock() const {
  REGISTRY reg(HKEY_LOCAL_MACHINE, KEY_READ);
  if (ownerKey_.isEmpty() || !reg.OpenKeyReadOnly(ownerKey_.toStdString())) return QString();
  const std::string name = reg.ReadString("Name").value_or(std::string());
  const std::string company = reg.ReadString("Company").value_or(std::string());
  return QString::fromUtf8("本製品の使用者 :") + "\n" + QString::fromUtf8("ユーザー :") + "   " +
         winkit::FromCp932(name) + "\n" + QString::fromUtf8("会社 :") + "   " + winkit::FromCp932(company) + "\n";
}

void TAboutBox::FormShow() {
  QString text = productLine_ + "\n" + versionLine_ + "\n\n" + QString::fromUtf8(kNoticeRights) + "\n\n" +
                 QString::fromUtf8(kNoticeCopying) + "\n\n";
  text += OwnerBlock();
  text += "\n" + QString::fromUtf8(kNoticeWarranty);
  mmoText->setPlainText(text);
}

void TAboutBox::showEvent(QShowEvent* event) {
  // The text is filled before the base class handles the event.
  FormShow();
  TlngForm::showEvent(event);
}

void TAboutBox::reject() { done(1); }
