#include "server/ui/splash.h"

#include <QtGui/QPixmap>
#include <QtWidgets/QLabel>

#include <chrono>
#include <thread>

#include "server/ui/pictures.h"

TLMXSplashScreen* LMXSplashScreen = nullptr;

namespace {

void RealWait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TLMXSplashScreen::Wait& ActivationWait() {
  static TLMXSplashScreen::Wait wait = RealWait;
  return wait;
}

constexpr int kSplashMilliseconds = 1500;

}  // namespace

TLMXSplashScreen::TLMXSplashScreen(QWidget* owner) : TlngForm(owner) {
  setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
  QImage picture = winkit::BuiltInSplashPicture();
  if (std::optional<QImage> file = winkit::LoadPictureBeside("LMXSplash.zkg")) {
    picture = *file;
    pictureFromFile_ = true;
  }
  imgSplash = new QLabel(this);
  imgSplash->setObjectName("imgSplash");
  imgSplash->setPixmap(QPixmap::fromImage(picture));
  imgSplash->setAlignment(Qt::AlignCenter);
  imgSplash->setGeometry(0, 0, picture.width(), picture.height());
  LoadingLbl = new QLabel(QString::fromUtf8("ロード中です。しばらくお待ちください..."), this);
  LoadingLbl->setObjectName("LoadingLbl");
  LoadingLbl->move(8, 8);
  LoadingLbl->adjustSize();
  LoadingLbl->setAttribute(Qt::WA_TranslucentBackground);
  AdoptFormFont(this);
  SetClientSize(picture.width(), picture.height());
  CentreOnScreen();
}

void TLMXSplashScreen::ShowSplash() {
  show();
  raise();
  activateWindow();
  FormActivate();
}

void TLMXSplashScreen::FormActivate() {
  repaint();
  ActivationWait()(kSplashMilliseconds);
}

void TLMXSplashScreen::SetActivationWait(Wait wait) {
  ActivationWait() = wait ? std::move(wait) : Wait(RealWait);
}
