// The server's windows on a real display, for the test that runs them under a window manager: each
// window that is shown before work holds the window thread (the splash, the status box of the
// server's search, a new progress window) is read back from the screen at the moment the work
// would begin, with no event handled in between, and compared with what the window paints.
//
//   paint_probe [--plain]
//
// Prints "<window> painted <matching>/<points>" or "<window> NOT painted <matching>/<points>" for
// each, then the image browser's buttons, and exits 0 when every window was on the screen as
// painted and the browser's buttons are in Japanese. --plain shows a status box
// with show() and repaint() alone, as the windows were shown before they waited for the window
// manager: under a manager it is not on the screen (a check that the probe sees the difference).
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "server/ui/progress_window.h"
#include "server/ui/splash.h"
#include "server/ui/status_dlg.h"
#include "server/ui/window_kit.h"
#include "tests/server/ui/session_fakes.h"

namespace {

constexpr int kGrid = 12;
constexpr int kTolerance = 24;

bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) <= kTolerance && std::abs(qGreen(a) - qGreen(b)) <= kTolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= kTolerance;
}

// Reads the screen first (the framebuffer as it is now), then what the window paints, and compares
// a grid of points of the window's client area.
bool Check(const char* name, QWidget* window) {
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  const QImage painted = window->grab().toImage();
  int points = 0, matching = 0;
  for (int i = 1; i < kGrid; ++i) {
    for (int j = 1; j < kGrid; ++j) {
      const QPoint p(painted.width() * i / kGrid, painted.height() * j / kGrid);
      const QPoint s = origin + p;
      if (!screen.rect().contains(s)) continue;
      ++points;
      if (Near(screen.pixel(s), painted.pixel(p))) ++matching;
    }
  }
  const bool ok = points > 0 && matching * 10 >= points * 9;
  std::printf("%s %s %d/%d\n", name, ok ? "painted" : "NOT painted", matching, points);
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool plain = argc > 1 && std::string(argv[1]) == "--plain";
  QApplication app(argc, argv);
  if (plain) {
    TLMXStatusDlg status(nullptr, ZKString(u"DHCPサーバーの検索中..."), ZKString(u"Lumetra"));
    status.show();
    status.raise();
    status.repaint();
    return Check("plain-status", &status) ? 0 : 1;
  }
  bool all = true;

  // The splash: its wait is where the work would be.
  TLMXSplashScreen::SetActivationWait([&all](int) { all = Check("splash", LMXSplashScreen) && all; });
  LMXSplashScreen = new TLMXSplashScreen();
  LMXSplashScreen->ShowSplash();
  delete LMXSplashScreen;
  LMXSplashScreen = nullptr;

  // The status box while the server looks for the others on the network.
  {
    TLMXStatusDlg status(nullptr, ZKString(u"DHCPサーバーの検索中..."), ZKString(u"Lumetra"));
    status.ShowNow();
    all = Check("status", &status) && all;
  }

  // A new progress window as the session starts.
  {
    QWidget owner;
    owner.resize(623, 462);
    winkit::PaintNow(&owner);
    uitest::FAKE_MCSERVER server;
    uitest::FAKE_IMAGE_OPERATION operation;
    auto* ui = new LMXMulticastServerUI(&server, &operation, AUTO_START_SETTINGS{}, false, 0, 8, &owner);
    all = Check("progress", ui->Form()) && all;
    ui->Form()->closed = true;
    ui->Release();
    winkit::FlushReleasedForms();
  }
  // The image browser, with Qt's Japanese translations: painted, and its buttons and labels in
  // Japanese.
  {
    const bool translated = winkit::LoadQtTranslations();
    std::unique_ptr<QFileDialog> browse = winkit::MakeOpenFileDialog(nullptr, QStringLiteral("Stagewell (*.zki)"));
    winkit::PaintNow(browse.get());
    all = Check("filedialog", browse.get()) && all;
    std::string texts;
    bool english = !translated;
    for (QAbstractButton* b : browse->findChildren<QAbstractButton*>()) {
      if (b->text().isEmpty()) continue;
      texts += " [" + b->text().toStdString() + "]";
      for (const char* word : {"Open", "Cancel"}) english = english || b->text().contains(QLatin1String(word));
    }
    std::printf("filedialog buttons%s %s\n", texts.c_str(), english ? "NOT in Japanese" : "in Japanese");
    all = !english && all;
  }
  return all ? 0 : 1;
}
