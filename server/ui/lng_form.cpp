/*
 * Gives forms their font, size, position and anchor behaviour. SetAnchors records a control's
 * rectangle, and resizeEvent works out the new rectangle from that record and from anchorBase_,
 * the form size it belongs to. FitClientToControls changes the size without moving anchored
 * controls and then renews both records, so later resizing counts from the fitted layout.
 */
#include "server/ui/lng_form.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QResizeEvent>
#include <QtGui/QScreen>

#include <algorithm>

namespace {

constexpr const char* kFormFontName = "ＭＳ Ｐゴシック";
constexpr int kFormFontPoints = 9;

}  // namespace

TlngForm::TlngForm(QWidget* owner) : QDialog(owner) {
  setFont(UiFont());
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

QFont TlngForm::UiFont() {
  static const bool mapped = [] {
    QFont::insertSubstitution(QString::fromUtf8(kFormFontName), QString::fromUtf8(kCjkFamily));
    return true;
  }();
  (void)mapped;
  QFont font;
  font.setFamilies({QString::fromUtf8(kFormFontName), QString::fromUtf8(kCjkFamily)});
  font.setPointSize(kFormFontPoints);
  return font;
}

void TlngForm::AdoptFormFont(QWidget* component) {
  for (QObject* child : component->children()) {
    auto* control = qobject_cast<QWidget*>(child);
    if (control == nullptr || control->isWindow()) continue;
    if (control->testAttribute(Qt::WA_SetFont)) {
      // Take the parent's font name; keep the control's own style and size.
      const QFont own = control->font();
      QFont font = component->font();
      font.setBold(own.bold());
      font.setItalic(own.italic());
      font.setUnderline(own.underline());
      font.setStrikeOut(own.strikeOut());
      // QFont holds a point or a pixel size and gives -1 for the other, so the one that was set is
      // carried over.
      if (own.pointSize() > 0) font.setPointSize(own.pointSize());
      else if (own.pixelSize() > 0) font.setPixelSize(own.pixelSize());
      control->setFont(font);
    }
    // Runs after setFont, so that the control's children take the name from its new font.
    AdoptFormFont(control);
  }
}

void TlngForm::FitClientToControls() {
  // With no visible control these start values give back the current size, as right is 0 and left
  // is width().
  int top = height(), left = width(), right = 0, bottom = 0;
  for (QObject* child : children()) {
    auto* control = qobject_cast<QWidget*>(child);
    if (control == nullptr || control->isWindow() || control->isHidden()) continue;
    const QRect r = control->geometry();
    top = std::min(top, r.top());
    left = std::min(left, r.left());
    // Left plus width, since QRect::right() is one pixel less. Controls from x 8 to 615 give a
    // form width of 615 + 8 = 623.
    right = std::max(right, r.left() + r.width());
    bottom = std::max(bottom, r.top() + r.height());
  }
  const bool fixed = minimumSize() == maximumSize();
  // Every control stays where it is while the client area is fitted; the anchors then count from
  // the fitted size.
  anchorsHeld_ = true;
  SetClientSize(right + left, bottom + top, !fixed);
  anchorsHeld_ = false;
  // A form not yet shown gets its resize event when it is shown, after anchorsHeld_ is false
  // again; with the base renewed here, dx and dy are then 0.
  PlaceAnchorsHere();
}

void TlngForm::SetAnchors(QWidget* control, int anchors) {
  if (anchored_.empty()) anchorBase_ = size();
  anchored_.push_back({control, anchors, control->geometry()});
}

void TlngForm::PlaceAnchorsHere() {
  anchorBase_ = size();
  for (ANCHORED& a : anchored_)
    if (a.control) a.placed = a.control->geometry();
}

void TlngForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (anchorsHeld_ || anchored_.empty()) return;
  // Counted from the base, not from the last event, so a width clamped to 0 recovers when the form
  // grows. From 623 to 700 dx is 77: a control with the right anchor alone moves 77 pixels, one
  // with left and right becomes 77 wider.
  const int dx = width() - anchorBase_.width();
  const int dy = height() - anchorBase_.height();
  for (const ANCHORED& a : anchored_) {
    if (!a.control) continue;
    QRect r = a.placed;
    if (a.anchors & kAnchorRight) {
      if (a.anchors & kAnchorLeft) r.setWidth(std::max(0, r.width() + dx));
      else r.translate(dx, 0);
    }
    if (a.anchors & kAnchorBottom) {
      if (a.anchors & kAnchorTop) r.setHeight(std::max(0, r.height() + dy));
      else r.translate(0, dy);
    }
    a.control->setGeometry(r);
  }
}

void TlngForm::SetClientSize(int width, int height, bool resizable) {
  if (resizable) {
    resize(width, height);
  } else {
    setFixedSize(width, height);
  }
}

void TlngForm::CentreOnScreen() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  move(area.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
}

void TlngForm::CentreOnOwner() {
  QWidget* owner = parentWidget();
  if (owner == nullptr) {
    CentreOnScreen();
    return;
  }
  const QRect o = owner->frameGeometry();
  move(o.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
}

// QDialog's own reject() would end with 0, not the Cancel value 2.
void TlngForm::reject() { done(2); }
