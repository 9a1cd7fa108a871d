// TLMXSplashScreen: the borderless window shown while the program starts. It shows the picture
// "LMXSplash.zkg" beside the program when that file is a readable Windows bitmap, else its
// built-in picture, with the loading text at the top left.
#pragma once

#include <functional>

#include "server/ui/lng_form.h"

class QLabel;

class TLMXSplashScreen : public TlngForm {
 public:
  explicit TLMXSplashScreen(QWidget* owner = nullptr);

  // Shows the window and runs its activation (the program entry's way to show it).
  void ShowSplash();
  // Paints the window at once, then keeps it up for 1,500 ms.
  void FormActivate();
  // True when the picture came from the file beside the program.
  bool PictureFromFile() const { return pictureFromFile_; }

  // How the activation waits (milliseconds); tests put a recorder in place of the real wait.
  using Wait = std::function<void(int milliseconds)>;
  static void SetActivationWait(Wait wait);

  QLabel* imgSplash;
  QLabel* LoadingLbl;

 private:
  bool pictureFromFile_ = false;
};

// The splash window while it exists (set by the program entry, cleared by the main window).
extern TLMXSplashScreen* LMXSplashScreen;
