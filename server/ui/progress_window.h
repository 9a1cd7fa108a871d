// The session progress window: TLMXProgressDlg shows the adapter and group addresses, the clients
// with their states, the overall progress and the elapsed time; LMXMulticastServerUI, the
// session's MCSERVERUI, owns it and turns the session's calls into changes of it. It also decides
// when the transfer starts (Start button, enough waiting clients, or the auto-start delay) and
// ends the session when the window closes. Everything runs on the window thread.
#pragma once

#include <QtCore/QPointer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "server/multicast/mc_server.h"
#include "server/ui/lng_form.h"
#include "server/ui/progress_clock.h"
#include "server/ui/session_settings.h"

class CFSImageOperation;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class TUpDown;
class QTreeWidget;
class QWidget;
class LMXMulticastServerUI;

// Texts of a client row's state.
inline constexpr const char* CLIENT_STATE_WAITING_TEXT = "待機中";
inline constexpr const char* CLIENT_STATE_PROCESSING_TEXT = "処理中";
inline constexpr const char* CLIENT_STATE_DONE_TEXT = "完了";

// The named value whose rise tells the clients to start.
inline constexpr const char* START_INSTANCE_VALUE = "StartInstance";

class TLMXProgressDlg : public TlngForm {
 public:
  // The form is a window of its own (not a child of owner, which it disables while open).
  TLMXProgressDlg(QWidget* owner, LMXMulticastServerUI& ui, bool closeAfterwards);
  ~TLMXProgressDlg() override;

  // Form events.
  void FormCreate();
  bool FormCloseQuery();
  void FormClose();
  void btnHelpClick();
  void btnStartClick();
  void btnCloseClick();
  // The operator's Stop asked from outside (a stop signal): the form closes without the question,
  // through the same close steps.
  void StopFromOutside();
  void txtCountChange();
  void txtCountKeyDown();
  void txtCountKillFocus();
  void udCountClick();
  void tmrAutostartTimer();
  void tmrFullSpeedDelayTimer();

  QLabel* lblAdapterAddr;
  QLabel* txtAdapterAddr;
  QLabel* lblMulticastAddr;
  QLabel* txtMulticastAddr;
  QWidget* LMXProgressPanel;
  QLabel* lblConnectedClients;
  QTreeWidget* lvConnectedClients;
  QLabel* lblTotal;
  QLabel* lblProgressMessage;
  QProgressBar* pbProgress;
  QLabel* lblTimeElapsed;
  QLabel* lblTime;
  QLabel* lblAutoStart;
  QLineEdit* txtCount;
  TUpDown* upCount;
  QPushButton* btnHelp;
  QPushButton* btnStart;
  QPushButton* btnClose;
  std::unique_ptr<WINDOW_TIMER> tmrAutostart;
  std::unique_ptr<WINDOW_TIMER> tmrFullSpeedDelay;

  // The row total on show (-1 before the first).
  int rowTotalShown = -1;
  bool closeAfterwards;
  // The text of the count field before the last key, or empty when none is kept.
  std::string lastCountText;
  bool lastCountTextKept = false;
  // The auto-start delay in minutes (0: no delay) and the minutes left of it.
  int autoStartMinutes = 0;
  int minutesLeft = 0;
  // True once the form was closed (its close steps ran).
  bool closed = false;
  bool stopAsked = false;  // closing needs no question

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class LMXMulticastServerUI;
  // Checks the count field: a bad text gives way to the one kept before the last key; a good
  // one turns fuchsia, or with apply becomes the auto-start count (black, rewritten plainly).
  void CheckCount(bool apply);
  void SetCountColour(const char* colour);

  LMXMulticastServerUI* ui_;  // null once the session object has let the form go
  bool checking_ = false;
};

class LMXMulticastServerUI : public MCSERVERUI {
 public:
  // Takes a reference to neither the server nor the operation: both outlive the session. The
  // form is made owned by owner (the main window), shown without a modal loop, and disables owner
  // while it is open.
  LMXMulticastServerUI(MCSERVER* server, CFSImageOperation* operation, const AUTO_START_SETTINGS& autoStart,
                       bool closeAfterwards, std::int32_t fullSpeedDelaySeconds, std::int32_t fullSpeedThrottle,
                       QWidget* owner);
  LMXMulticastServerUI(const LMXMulticastServerUI&) = delete;
  LMXMulticastServerUI& operator=(const LMXMulticastServerUI&) = delete;

  MCSERVERUI* AddRef() override;
  void Release() override;
  void OnTick() override;
  void SetElapsedSeconds(std::uint32_t seconds) override;
  void SetBytesSent(std::uint64_t bytes) override;
  void SetTotalBytes(std::uint64_t bytes) override;
  void SetGroupAddress(const char* dotted) override;
  std::int32_t AddClient(const char* dotted) override;
  void SetClientState(std::int32_t rowKey, int state) override;
  void RemoveClient(std::int32_t rowKey) override;
  // A client gone before it finished: its row does not count as served, and the log names it.
  void ClientLost(std::int32_t rowKey, const char* dotted) override;
  void* GetAppInstance() override;

  // Keeps the bytes the session has sent in *out from now on; null stops it.
  void ReportBytesSentTo(std::uint64_t* out);

  TLMXProgressDlg* Form() { return form_; }
  bool Started() const { return started_; }
  double AutoStartCount() const { return *autoStartCount_; }
  std::uint64_t TotalBytes() const { return totalBytes_; }
  int Rows() const { return rows_; }
  int Waiting() const { return waiting_; }

  // Steps the form's events share.
  void StartTransfer();
  void RefreshState();
  void RefreshMessage();
  void ShowRowTotal();
  void ShowElapsed();
  void RestartAutoStart();
  void ShutDown();
  // The close steps: shut the session down, then close the main window (close-afterwards) or
  // enable it again. They run once, whether the window closes or this object goes first.
  void CloseSteps();
  void SetAutoStartCount(double count) { *autoStartCount_ = count; }
  QWidget* Owner() const { return owner_; }

 protected:
  ~LMXMulticastServerUI() override;

 private:
  std::atomic<int> refs_{1};
  // The rows whose state text is waiting.
  int CountWaiting() const;

  TLMXProgressDlg* form_ = nullptr;
  QPointer<QWidget> owner_;
  bool closeStepsRan_ = false;
  MCSERVER* server_;
  CFSImageOperation* operation_;
  AUTO_START_SETTINGS autoStart_;
  std::unique_ptr<double> autoStartCount_;
  std::uint64_t totalBytes_ = 0;
  int rows_ = 0;
  int waiting_ = 0;
  int lastPercent_ = 0;
  std::int64_t startTime_ = 0;
  bool started_ = false;
  // What the session did, for the summary of an unattended run: clients whose rows went while the
  // transfer ran or after they had received in it, the most bytes sent, and the time from the
  // first start to the last row gone.
  bool transferRan_ = false;
  int clientsServed_ = 0;
  // Rows that have received (processing or done) while a transfer ran: a client that waits for
  // its resends shows as waiting again, and when every row left shows so the transfer counts as
  // over, yet such a client still completes afterwards.
  std::set<std::int32_t> receivedRows_;
  std::set<std::int32_t> lostRows_;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t* bytesSentOut_ = nullptr;
  std::chrono::steady_clock::time_point transferBegun_{}, transferEnded_{};
  void WriteSummary();
  // The bytes the session sent, as its summary counts them.
  std::uint64_t SentBytes() const;
  std::int32_t fullSpeedDelay_;
  std::int32_t fullSpeedThrottle_;
};

// "リムーバブルメディアにより分割されたイメージ..." error box; answers 0.
int ShowRemovableMediaRefusal();

// The elapsed time as "hh:mm:ss" (hours grow past 99 as needed).
std::string FormatElapsed(std::int64_t seconds);
