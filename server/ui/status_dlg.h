// TLMXStatusDlg: a box with a caption and a message and no buttons, shown without a modal loop
// while the program prepares something; the operator cannot close it (no close box, the close
// request and Escape are ignored). The program frees it when the work is done.
#pragma once

#include "foundation/zk_string.h"
#include "server/ui/lng_form.h"

class QLabel;

class TLMXStatusDlg : public TlngForm {
 public:
  TLMXStatusDlg(QWidget* owner, const ZKString& message, const ZKString& caption);

  // Puts the message into lblMessage and the caption into the window caption.
  void FormCreate();
  // New texts for a box on show.
  void SetTexts(const ZKString& message, const ZKString& caption);
  // Shows the box without a modal loop and paints it at once, before the caller's work blocks.
  void ShowNow();

  QLabel* lblMessage;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  ZKString caption_;
  ZKString message_;
};
