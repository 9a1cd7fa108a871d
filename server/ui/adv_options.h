// TLMXAdvOptsDlg: the modal dialog behind the main window's "拡張(&A)" button. It edits the main
// window's SessionSettings in place (the four client options, the time to live, the full-speed
// delay and the sending adapter) and stores the time to live, the delay and the adapter in the
// registry when the operator presses OK. Cancel changes nothing.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <string>

#include "server/ui/lng_form.h"
#include "server/ui/session_settings.h"

class CFSImageOperation;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TUpDown;
class QTreeWidget;

class TLMXAdvOptsDlg : public TlngForm {
 public:
  // Holds a reference to the operation while the dialog exists. settingsKey is the registry key
  // of the session settings; empty takes the one the run-time control file names.
  TLMXAdvOptsDlg(QWidget* owner, SessionSettings& settings, CFSImageOperation* operation,
                 const std::string& settingsKey = {});
  ~TLMXAdvOptsDlg() override;

  // Shows the dialog modally; answers its modal result (1 OK, 2 Cancel).
  int ShowModal();

  void FormActivate();
  void btnOKClick();
  void btnHelpClick();
  void txtTTLChange();
  void txtTTLKillFocus();
  void txtFsdSecondsChange();
  void txtFsdSecondsKillFocus();

  QTreeWidget* lvAdvancedOptions;
  QLabel* lblTTL;
  QLineEdit* txtTTL;
  TUpDown* upTTL;
  QLabel* lblFsdSeconds;
  QLineEdit* txtFsdSeconds;
  TUpDown* upFsdSeconds;
  QLabel* lblNetAdapterIP;
  QComboBox* cbNetAdapterIP;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnHelp;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A time to live that is no whole number is reported once while it stands in the field: the
  // focus change that the box itself makes and a later leaving of the field say nothing more.
  // OK (reportAgain) says it again, as a new press deserves an answer.
  void CheckTTL(bool reportAgain = false);
  void CheckFsdSeconds();

  SessionSettings& settings_;
  CFSImageOperation* operation_;
  std::string settingsKey_;
  bool filled_ = false;
  bool reporting_ = false;  // the box about a bad time to live is up
  QString reported_;        // the bad text that box was about
};

// The local adapter addresses the dialog lists: the n-th address in host byte order, 0 after the
// last. Tests set their own; an empty function restores the network layer's list.
using ADAPTER_LISTER = std::function<std::uint32_t(int n)>;
void SetAdapterLister(ADAPTER_LISTER lister);
