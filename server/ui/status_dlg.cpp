/*
 * Keeps a message box on screen until the program itself removes it. The constructor and SetTexts
 * both store the texts and let FormCreate put them on the widgets, so the label must exist before
 * FormCreate runs.
 */
#include "server/ui/status_dlg.h"

#include <QtGui/QCloseEvent>
#include <QtWidgets/QLabel>

#include "server/ui/window_kit.h"
#include "server/ui/window_text.h"

TLMXStatusDlg::TLMXStatusDlg(QWidget* owner, const ZKString& message, const ZKString& caption)
    : TlngForm(owner), caption_(caption), message_(message) {
  // Dialog border with minimise and maximise only: no close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint);
  SetClientSize(320, 93);
  lblMessage = new QLabel(this);
  lblMessage->setObjectName("lblMessage");
  lblMessage->setGeometry(8, 6, 305, 81);
  lblMessage->setWordWrap(true);
  lblMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Markup characters in a message, such as "<", show as written.
  lblMessage->setTextFormat(Qt::PlainText);
  AdoptFormFont(this);
  FormCreate();
  CentreOnOwner();
}

void TLMXStatusDlg::FormCreate() {
  lblMessage->setText(winkit::ToQString(message_));
  setWindowTitle(winkit::ToQString(caption_));
}

void TLMXStatusDlg::SetTexts(const ZKString& message, const ZKString& caption) {
  message_ = message;
  caption_ = caption;
  FormCreate();
  // Repaints directly, since a queued update would wait for the event loop while the caller works.
  if (isVisible()) repaint();
}

void TLMXStatusDlg::ShowNow() { winkit::PaintNow(this); }

void TLMXStatusDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

// Escape reaches a dialog here, not through closeEvent.
void TLMXStatusDlg::reject() {}
