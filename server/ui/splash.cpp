/*
 * Builds the borderless start-up window around a picture and holds it on screen for a fixed time.
 * The constructor settles the picture first, because the label and the window take their sizes
 * from it. ShowSplash then paints, activates the window and runs the wait, which is one
 * replaceable function shared by the whole process.
 */
#include "server/ui/splash.h"

#include <QtGui/QPixmap>
#include <QtWidgets/QLabel>

#include "server/ui/pictures.h"
#include "server/ui/window_kit.h"

TLMXSplashScreen* LMXSplashScreen = nullptr;

namespace {

// The splash stays painted while it waits: the window manager may map it, or another window
// uncover it, only now.
void RealWait(int ms) { winkit::WaitPainting(ms); }

// Returns a reference so that SetActivationWait can assign through it; the static is built at
// first use.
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
  // Made after imgSplash, so it stacks above the picture.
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
  winkit::PaintNow(this);
  activateWindow();
  FormActivate();
}

void TLMXSplashScreen::FormActivate() {
  repaint();
  ActivationWait()(kSplashMilliseconds);
}

// An empty function brings the real wait back, so FormActivate can call the stored one without a
// check.
void TLMXSplashScreen::SetActivationWait(Wait wait) {
  ActivationWait() = wait ? std::move(wait) : Wait(RealWait);
}
