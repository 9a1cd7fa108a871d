// TlngForm: the base of every window of the server program. It gives the form the Japanese user
// interface font (the form library's "ＭＳ Ｐゴシック" at 9 points, which maps to the CJK font
// "Noto Sans CJK JP" here), lets controls that carry a font of their own take its name while
// keeping their style and size, and fits a form's client area to its controls.
//
// Forms are placed with absolute geometry (client sizes and control rectangles in pixels). Modal
// results follow the form library: 1 OK, 2 Cancel; closing a modal form answers Cancel.
#pragma once

#include <QtCore/QPointer>
#include <QtGui/QFont>
#include <QtWidgets/QDialog>

#include <vector>

class TlngForm : public QDialog {
 public:
  explicit TlngForm(QWidget* owner = nullptr);

  // The user-interface font: the form library's name and size, mapped to the installed CJK font.
  static QFont UiFont();
  // The family that font resolves to.
  static constexpr const char* kCjkFamily = "Noto Sans CJK JP";

  // Every control below component that has a font of its own takes the form's font name and keeps
  // its own style and size.
  static void AdoptFormFont(QWidget* component);
  // Sets the client size so that the right and bottom margins equal the smallest left and top
  // margins of the visible controls placed directly on the form.
  void FitClientToControls();
  // A fixed client size (dialog border) or, with resizable true, the size it starts with.
  void SetClientSize(int width, int height, bool resizable = false);
  void CentreOnScreen();
  void CentreOnOwner();

  // Anchors of a control placed on a resizable form: the edges of the form its own edges keep
  // their distance to. Left and right together stretch it with the form's width, right alone moves
  // it with the right edge; top and bottom likewise. Unanchored controls keep their place.
  enum Anchor : int { kAnchorLeft = 1, kAnchorTop = 2, kAnchorRight = 4, kAnchorBottom = 8 };
  void SetAnchors(QWidget* control, int anchors);

  void reject() override;  // closing a modal form answers Cancel

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct ANCHORED {
    QPointer<QWidget> control;
    int anchors;
    QRect placed;  // its rectangle on the form at the size the anchors count from
  };
  // The form's size and the controls' rectangles from now on are what the anchors count from.
  void PlaceAnchorsHere();
  std::vector<ANCHORED> anchored_;
  QSize anchorBase_;
  bool anchorsHeld_ = false;
};
