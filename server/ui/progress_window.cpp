/*
 * Runs the window of one multicast session: a form with the client list, progress bar and
 * countdown, and a session object that receives the server's calls. The session object keeps the
 * row and byte counts; the form points back to it until that pointer is nulled just before the
 * form is released. Calls from the server add, mark and remove rows, and the waiting clients are
 * counted from the state text in the list. The Start button, the countdown and a reached client
 * count all lead to StartTransfer. Closing ends in CloseSteps, which does its work once, stops the
 * server session and enables the owner again.
 */
#include "server/ui/progress_window.h"

#include <QtCore/QSignalBlocker>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <set>

#include "foundation/file_access.h"
#include "foundation/format.h"
#include "foundation/logging_file.h"
#include "server/multicast/mc_address.h"
#include "engine/operations/op_interfaces.h"
#include "server/settings/throttle.h"
#include "server/ui/form_controls.h"
#include "server/ui/help.h"
#include "server/ui/status_dlg.h"
#include "server/ui/up_down.h"
#include "server/ui/window_kit.h"
#include "server/ui/window_text.h"

namespace {

constexpr int kHelpContext = 4;
constexpr int kCountMin = 1;
constexpr int kCountMax = 999;
constexpr int kDefaultDelayMinutes = 5;
// One minute, so that a tick of the auto-start timer takes exactly one from minutesLeft.
constexpr int kAutostartIntervalMs = 60000;
// The row's key is stored as item data, because its position in the list shifts when an earlier
// row goes.
constexpr int kRowKeyRole = Qt::UserRole;

constexpr const char* kCaption = "Lumetraサーバーの処理中";
constexpr const char* kCloseText = "閉じる";
constexpr const char* kCancelText = "キャンセル";
constexpr const char* kNoTime = "00:00:00";

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

const char* StateText(int state) {
  switch (state) {
    case CLIENT_ROW_PROCESSING: return CLIENT_STATE_PROCESSING_TEXT;
    case CLIENT_ROW_DONE: return CLIENT_STATE_DONE_TEXT;
    // Any state other than processing or done reads as waiting, and CountWaiting will count such a
    // row.
    default: return CLIENT_STATE_WAITING_TEXT;
  }
}

QTreeWidgetItem* FindRow(QTreeWidget* list, std::int32_t key) {
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    if (item->data(0, kRowKeyRole).toInt() == key) return item;
  }
  return nullptr;
}

// The count field's text as a count: every character a digit and the value within 1..999.
bool ParseCount(const QString& text, int* count) {
  if (text.isEmpty()) return false;
  int value = 0;
  for (QChar c : text) {
    if (c.unicode() < '0' || c.unicode() > '9') return false;
    // The value sticks at 1000 once it passes the maximum, so a long run of digits cannot
    // overflow: "12345" goes 1, 12, 123, 1000, 1000 and is then refused by the range check.
    value = std::min(value * 10 + (c.unicode() - '0'), kCountMax + 1);
  }
  if (value < kCountMin || value > kCountMax) return false;
  *count = value;
  return true;
}

}  // namespace

// 3725 seconds give "01:02:05". Hours do not wrap into days; 100 hours read "100:00:00".
std::string FormatElapsed(std::int64_t seconds) {
  // The wall clock can be set back during a transfer; a negative span then shows as zero.
  if (seconds < 0) seconds = 0;
  const std::int64_t hours = seconds / 3600;
  const std::int64_t minutes = (seconds / 60) % 60;
  return zk::Format("%02d:%02d:%02d", static_cast<std::int32_t>(std::min<std::int64_t>(hours, 0x7FFFFFFF)),
                    static_cast<std::int32_t>(minutes), static_cast<std::int32_t>(seconds % 60));
}

int ShowRemovableMediaRefusal() {
  winkit::MessageBoxByFlags("リムーバブルメディアにより分割されたイメージのLumetraはサポートされていません。",
                            winkit::kFlagIconError | winkit::kFlagOk, "エラー");
  // The answer is 0 whatever the operator does with the box.
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The form

TLMXProgressDlg::TLMXProgressDlg(QWidget* owner, LMXMulticastServerUI& ui, bool closeAfterwards)
    : TlngForm(nullptr), closeAfterwards(closeAfterwards), ui_(&ui) {
  (void)owner;
  // The form has no Qt parent, so it does not go with the owner. FormCreate gets the owner from
  // the session object instead, and the session object's destructor releases the form.
  setObjectName("TLMXProgressDlg");
  setWindowTitle(Q(kCaption));
  SetClientSize(442, 367);

  lblAdapterAddr = winkit::MakeLabel(this, "lblAdapterAddr", "ネットワークアダプタのIPアドレス:", 8, 10, 200, 16);
  txtAdapterAddr = winkit::MakeLabel(this, "txtAdapterAddr", "", 212, 10, 222, 16);
  lblMulticastAddr = winkit::MakeLabel(this, "lblMulticastAddr", "マルチキャストのアドレス:", 8, 30, 200, 16);
  txtMulticastAddr = winkit::MakeLabel(this, "txtMulticastAddr", "", 212, 30, 222, 16);

  LMXProgressPanel = new QWidget(this);
  LMXProgressPanel->setObjectName("LMXProgressPanel");
  LMXProgressPanel->setGeometry(0, 50, 442, 317);
  QWidget* p = LMXProgressPanel;

  lblConnectedClients = winkit::MakeLabel(p, "lblConnectedClients", "接続したクライアント:", 8, 2, 200, 16);
  lvConnectedClients = new QTreeWidget(p);
  lvConnectedClients->setObjectName("lvConnectedClients");
  lvConnectedClients->setGeometry(8, 20, 426, 148);
  lvConnectedClients->setColumnCount(2);
  lvConnectedClients->setHeaderLabels({Q("クライアント名"), Q("状況")});
  lvConnectedClients->setColumnWidth(0, 300);
  lvConnectedClients->setColumnWidth(1, 80);
  lvConnectedClients->setRootIsDecorated(false);
  lvConnectedClients->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvConnectedClients->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvConnectedClients->header()->setSectionsClickable(false);

  lblTotal = winkit::MakeLabel(p, "lblTotal", "%i合計", 274, 172, 160, 16);
  lblTotal->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lblProgressMessage = winkit::MakeLabel(p, "lblProgressMessage", "%iのクライアントを追加中です...", 8, 192, 426, 16);
  pbProgress = new QProgressBar(p);
  pbProgress->setObjectName("pbProgress");
  pbProgress->setGeometry(8, 212, 426, 18);
  pbProgress->setRange(0, 100);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);
  lblTimeElapsed = winkit::MakeLabel(p, "lblTimeElapsed", "経過時間:", 8, 238, 80, 16);
  lblTime = winkit::MakeLabel(p, "lblTime", kNoTime, 92, 238, 100, 16);

  lblAutoStart = winkit::MakeLabel(p, "lblAutoStart", "自動起動するクライアント数(&A):", 8, 262, 204, 16);
  txtCount = new QLineEdit(Q("30"), p);
  txtCount->setObjectName("txtCount");
  txtCount->setGeometry(216, 259, 44, 22);
  upCount = new TUpDown(p, kCountMin, kCountMax);
  upCount->setObjectName("upCount");
  upCount->setGeometry(260, 259, 18, 22);
  upCount->SetPositionQuietly(30);
  lblAutoStart->setBuddy(txtCount);

  btnHelp = winkit::MakeButton(p, "btnHelp", "ヘルプ(&H)", 8, 286, 88);
  btnStart = winkit::MakeButton(p, "btnStart", "開始(&G)", 254, 286, 88);
  btnStart->setDefault(true);
  // Stays disabled until RefreshState finds a waiting client and no transfer under way.
  btnStart->setEnabled(false);
  btnClose = winkit::MakeButton(p, "btnClose", kCloseText, 346, 286, 88);

  // Both timers come from the clock in force now; replacing the clock later does not reach this
  // window.
  tmrAutostart = GetWindowClock().MakeTimer();
  tmrAutostart->SetInterval(kAutostartIntervalMs);
  tmrAutostart->SetEnabled(false);
  tmrAutostart->SetOnTimer([this] { tmrAutostartTimer(); });
  tmrFullSpeedDelay = GetWindowClock().MakeTimer();
  tmrFullSpeedDelay->SetEnabled(false);
  tmrFullSpeedDelay->SetOnTimer([this] { tmrFullSpeedDelayTimer(); });

  connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });
  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  // textEdited reports the operator's typing and not setText, so the corrections CheckCount writes
  // into the field do not come back here.
  connect(txtCount, &QLineEdit::textEdited, this, [this] { txtCountChange(); });
  // The field is written before udCountClick, because CheckCount reads the count from the field's
  // text and not from the up-down.
  connect(upCount, &QSpinBox::valueChanged, this, [this](int value) {
    txtCount->setText(QString::number(value));
    udCountClick();
  });
  // The filter sees a key before the edit does, which lets it keep the old text and take over the
  // arrow keys.
  txtCount->installEventFilter(this);

  AdoptFormFont(this);
  winkit::InstallHelpKey(this);
}

TLMXProgressDlg::~TLMXProgressDlg() {
  // The timer handlers hold a raw pointer to this form, so both timers stop before its members go.
  tmrAutostart->SetEnabled(false);
  tmrFullSpeedDelay->SetEnabled(false);
}

// Must run after the session object has stored its form pointer and set autoStartMinutes:
// ShowRowTotal goes back through that pointer, and the minutes decide whether the countdown
// starts.
void TLMXProgressDlg::FormCreate() {
  winkit::SetFormHelpContext(this, kHelpContext);
  if (ui_ == nullptr) return;
  if (QWidget* owner = ui_->Owner()) {
    // The owner takes no input while the session window is open; CloseSteps enables it again.
    owner->setEnabled(false);
    // Keep the window above its owner where the platform stacks windows.
    create();
    // A window handle exists only once the native window does, hence the create() before this
    // test; without both handles the stacking hint is skipped.
    if (windowHandle() != nullptr && owner->window()->windowHandle() != nullptr)
      windowHandle()->setTransientParent(owner->window()->windowHandle());
    const QRect area = owner->window()->frameGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  } else {
    CentreOnScreen();
  }
  ui_->ShowRowTotal();
  if (autoStartMinutes != 0) tmrAutostart->SetEnabled(true);
}

// Asks for confirmation only while a transfer is under way. A stop from outside, a session not yet
// started or a detached form closes without a question.
bool TLMXProgressDlg::FormCloseQuery() {
  if (ui_ == nullptr || !ui_->Started() || stopAsked) return true;
  winkit::BoxRequest ask;
  ask.caption = kCaption;
  ask.text = "Lumetraセッションをキャンセルしますか?";
  ask.type = winkit::kTypeConfirmation;
  ask.buttons = winkit::kButtonYes | winkit::kButtonNo;
  // Any answer other than No lets the window close.
  return winkit::AskQuestion(ask, this) != winkit::kAnswerNo;
}

void TLMXProgressDlg::FormClose() {
  // Set before the close steps, so that a further close event arriving while they run is accepted
  // at once and does not ask again.
  closed = true;
  tmrAutostart->SetEnabled(false);
  if (ui_ != nullptr) ui_->CloseSteps();
}

void TLMXProgressDlg::closeEvent(QCloseEvent* event) {
  // After the close steps, or once the session object has let go of the form, there is nothing
  // left to ask or stop.
  if (closed || ui_ == nullptr) {
    event->accept();
    return;
  }
  if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

// Escape closes the form as the Close button does.
void TLMXProgressDlg::reject() { close(); }

bool TLMXProgressDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == txtCount) {
    if (event->type() == QEvent::KeyPress) {
      // The arrow keys step the count as the up-down's arrows do, from what the field holds.
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Up || key == Qt::Key_Down) {
        // The typed text is applied first, so the step starts from it: with 12 typed while the
        // up-down still stands at 30, Up gives 13 and not 31.
        CheckCount(true);
        upCount->stepBy(key == Qt::Key_Up ? 1 : -1);
        // The key is consumed here and does not reach the edit.
        return true;
      }
      txtCountKeyDown();
    } else if (event->type() == QEvent::FocusOut) {
      txtCountKillFocus();
    }
  }
  return TlngForm::eventFilter(watched, event);
}

void TLMXProgressDlg::btnHelpClick() { winkit::ShowHelpContext(kHelpContext, this); }

void TLMXProgressDlg::btnStartClick() {
  if (ui_ != nullptr) ui_->StartTransfer();
}

void TLMXProgressDlg::btnCloseClick() { close(); }

void TLMXProgressDlg::StopFromOutside() {
  // Must be set before close(), since FormCloseQuery reads it to leave out the question.
  stopAsked = true;
  if (!closed) close();
}

// Keeps the text as it was before the key takes effect, for CheckCount to restore if the result is
// no valid count.
void TLMXProgressDlg::txtCountKeyDown() {
  lastCountText = txtCount->text().toStdString();
  lastCountTextKept = true;
}

void TLMXProgressDlg::txtCountChange() {
  // An empty field is tolerated while typing, so that the operator can delete the old number and
  // enter a new one; leaving the field empty brings back the count in force.
  if (!txtCount->text().isEmpty()) CheckCount(false);
}

void TLMXProgressDlg::txtCountKillFocus() { CheckCount(true); }

void TLMXProgressDlg::udCountClick() { CheckCount(true); }

void TLMXProgressDlg::SetCountColour(const char* colour) {
  txtCount->setStyleSheet(QStringLiteral("QLineEdit { color: %1; }").arg(QLatin1String(colour)));
}

// Checks the field and, with apply, puts its count in force. Fuchsia marks a valid number that is
// typed but not yet applied, black the one in force. The checking_ flag turns away nested calls
// caused by the changes made here.
void TLMXProgressDlg::CheckCount(bool apply) {
  if (checking_ || ui_ == nullptr) return;
  checking_ = true;
  const int caret = txtCount->cursorPosition();
  int count = 0;
  // With 30 in force, typing x makes "30x", which fails; the kept "30" comes back, the caret moves
  // from 3 to 2, and the colour is black because the text equals the count in force.
  if (!ParseCount(txtCount->text(), &count)) {
    // While typing the text before the last key comes back; leaving the field (or without a kept
    // text) the count in force does, so that the field never shows other than what counts.
    const QString inForce = QString::number(static_cast<int>(ui_->AutoStartCount()));
    const QString back = lastCountTextKept && !apply ? QString::fromStdString(lastCountText) : inForce;
    lastCountText.clear();
    lastCountTextKept = false;
    txtCount->setText(back);
    txtCount->setCursorPosition(std::max(0, caret - 1));
    if (back == inForce) SetCountColour("black");
  } else {
    SetCountColour("fuchsia");
    if (apply) {
      // The count must be stored before RefreshMessage, which works out the number of missing
      // clients from it.
      ui_->SetAutoStartCount(count);
      SetCountColour("black");
      // Rewriting the number drops leading zeros, so "007" becomes "7"; the caret is then held
      // within the shorter text.
      txtCount->setText(QString::number(count));
      txtCount->setCursorPosition(std::min(caret, static_cast<int>(txtCount->text().size())));
      upCount->SetPositionQuietly(count);
      ui_->RefreshMessage();
    }
  }
  checking_ = false;
}

// Counts the minutes down and acts at zero: 5 minutes take five ticks. With clients present the
// transfer starts, without any an unattended window closes, and otherwise the countdown begins
// again.
void TLMXProgressDlg::tmrAutostartTimer() {
  if (ui_ == nullptr) return;
  --minutesLeft;
  ui_->RefreshMessage();
  if (minutesLeft > 0) return;
  if (ui_->Rows() > 0 || ui_->Waiting() > 0 || ui_->Started()) {
    ui_->StartTransfer();
  } else if (closeAfterwards) {
    tmrAutostart->SetEnabled(false);
    close();
  } else {
    minutesLeft = autoStartMinutes;
    ui_->RefreshMessage();
  }
}

void TLMXProgressDlg::tmrFullSpeedDelayTimer() {
  // Disabled first to make it fire once per start; StartTransfer arms it again when needed.
  tmrFullSpeedDelay->SetEnabled(false);
  SetThrottle(0);
}

// ---------------------------------------------------------------------------------------------
// The session's window object

LMXMulticastServerUI::LMXMulticastServerUI(MCSERVER* server, CFSImageOperation* operation,
                                           const AUTO_START_SETTINGS& autoStart, bool closeAfterwards,
                                           std::int32_t fullSpeedDelaySeconds, std::int32_t fullSpeedThrottle,
                                           QWidget* owner)
    : owner_(owner),
      server_(server),
      operation_(operation),
      autoStart_(autoStart),
      autoStartCount_(std::make_unique<double>(0.0)),
      fullSpeedDelay_(fullSpeedDelaySeconds),
      fullSpeedThrottle_(fullSpeedThrottle) {
  // No broadcast happens yet: the session's sockets are not open.
  if (server_ != nullptr) server_->SetValue(START_INSTANCE_VALUE, 0);

  // A count below 1 takes the default and one above 999 is cut to 999, so the field, the up-down
  // and the stored count agree from the start.
  std::int32_t count = autoStart_.clientCount;
  if (count < kCountMin) count = DEFAULT_AUTO_START_CLIENTS;
  if (count > kCountMax) count = kCountMax;
  *autoStartCount_ = count;
  std::int32_t delay = autoStart_.minutes;
  // A delay outside 1..999 becomes 5 minutes, but it is used only when minutes were given;
  // otherwise there is no countdown.
  if (delay < 1 || delay > kCountMax) delay = kDefaultDelayMinutes;

  form_ = new TLMXProgressDlg(owner, *this, closeAfterwards);
  if (autoStart_.minutesGiven) {
    form_->autoStartMinutes = delay;
    form_->minutesLeft = delay;
  }
  form_->FormCreate();

  form_->txtCount->setText(QString::number(count));
  form_->SetCountColour("black");
  form_->upCount->SetPositionQuietly(count);
  RefreshMessage();
  ShowRowTotal();
  RefreshState();
  // Painted before the session's start keeps the window thread (its search for other servers).
  winkit::PaintNow(form_);

  std::uint64_t size = 0;
  const char* image = operation_ != nullptr ? operation_->GetImageFile() : nullptr;
  // A size of 0 means unknown: SetBytesSent then leaves the percentage alone until SetTotalBytes
  // supplies a total.
  if (image == nullptr || !FileSysGetFileInfo(image, nullptr, 0, nullptr, nullptr, &size)) size = 0;
  totalBytes_ = size;
}

LMXMulticastServerUI::~LMXMulticastServerUI() {
  // A session that ended without this window closing (one that could not start) still gets the
  // close steps, so the main window does not stay disabled and an unattended run ends.
  if (!closeStepsRan_) {
    // Marks the form closed before the steps, so a close event during them is simply accepted.
    form_->closed = true;
    CloseSteps();
  }
  form_->tmrAutostart->SetEnabled(false);
  form_->tmrFullSpeedDelay->SetEnabled(false);
  // The form may outlive this object after its release, and its handlers test this pointer before
  // using the session.
  form_->ui_ = nullptr;
  winkit::ReleaseForm(form_);
  form_ = nullptr;
}

MCSERVERUI* LMXMulticastServerUI::AddRef() {
  refs_.fetch_add(1);
  return this;
}

void LMXMulticastServerUI::Release() {
  // fetch_sub answers the value before the decrement, so 1 means that the last reference has gone.
  if (refs_.fetch_sub(1) == 1) delete this;
}

// Lets the window handle its pending input and timers, then updates the rows and the clock. Before
// a start it compares waiting clients with the auto-start count: with a count of 2, the second
// waiting client triggers the transfer.
void LMXMulticastServerUI::OnTick() {
  winkit::ProcessMessages();
  if (rows_ == 0) return;
  RefreshState();
  if (started_) ShowElapsed();
  else if (waiting_ >= *autoStartCount_) StartTransfer();
}

// The passed value is ignored; ShowElapsed computes the time from startTime_ and the window's own
// clock.
void LMXMulticastServerUI::SetElapsedSeconds(std::uint32_t) {}

void LMXMulticastServerUI::SetBytesSent(std::uint64_t bytes) {
  winkit::ProcessMessages();
  // The highest count reported is kept, so a reset to 0 moves the bar back but does not lose the
  // bytes already sent.
  bytesSent_ = std::max(bytesSent_, bytes);
  if (bytesSentOut_ != nullptr) *bytesSentOut_ = SentBytes();
  if (started_ && totalBytes_ != 0 && bytes != 0) {
    // The product is formed in 128 bits because bytes * 100 would overflow 64 bits for very large
    // counts. 750 of 1000 bytes give 75; a count beyond the total stays at 100.
    const auto percent = static_cast<unsigned __int128>(bytes) * 100 / totalBytes_;
    lastPercent_ = static_cast<int>(std::min<unsigned __int128>(percent, 100));
    form_->pbProgress->setValue(lastPercent_);
  } else if (bytes == 0) {
    form_->pbProgress->setValue(0);
    RefreshState();
  }
}

void LMXMulticastServerUI::SetTotalBytes(std::uint64_t bytes) { totalBytes_ = bytes; }

void LMXMulticastServerUI::SetGroupAddress(const char* dotted) {
  form_->txtMulticastAddr->setText(QString::fromUtf8(dotted != nullptr ? dotted : ""));
  const std::string local = AddressToText(GetLocalAddressRecord());
  // An address that is still unset leaves the label as it was.
  if (!local.empty() && local != "0.0.0.0") form_->txtAdapterAddr->setText(QString::fromStdString(local));
}

// Adds a row and answers the key by which the server names it in later calls. The search for a
// free key starts at the row count: if rows 0, 1 and 2 exist and row 0 leaves, the count is 2, key
// 2 is taken, and the new row gets 3.
std::int32_t LMXMulticastServerUI::AddClient(const char* dotted) {
  winkit::ProcessMessages();
  QTreeWidget* list = form_->lvConnectedClients;
  std::set<std::int32_t> keys;
  for (int i = 0; i < list->topLevelItemCount(); ++i) keys.insert(list->topLevelItem(i)->data(0, kRowKeyRole).toInt());
  auto key = static_cast<std::int32_t>(list->topLevelItemCount());
  while (keys.count(key) != 0) ++key;
  auto* item = new QTreeWidgetItem(list);
  item->setText(0, QString::fromUtf8(dotted != nullptr ? dotted : ""));
  // The state is blank at first, so the client does not count as waiting until SetClientState says
  // so.
  item->setText(1, QString());
  item->setData(0, kRowKeyRole, key);
  ++rows_;
  ShowRowTotal();
  return key;
}

// Changes the row's text but not waiting_, which is recounted at the next refresh or removal. An
// unknown key is ignored.
void LMXMulticastServerUI::SetClientState(std::int32_t rowKey, int state) {
  winkit::ProcessMessages();
  QTreeWidgetItem* item = FindRow(form_->lvConnectedClients, rowKey);
  if (item == nullptr) return;
  const QString text = Q(StateText(state));
  if (item->text(1) != text) item->setText(1, text);
  // Remembered once a transfer has run, so that RemoveClient can count the client as served even
  // if started_ is false by then.
  if (transferRan_ && (state == CLIENT_ROW_PROCESSING || state == CLIENT_ROW_DONE)) receivedRows_.insert(rowKey);
}

void LMXMulticastServerUI::ClientLost(std::int32_t rowKey, const char* dotted) {
  // Marks the row so that its removal is not counted as a client served; a negative key names no
  // row and is not kept.
  if (rowKey >= 0) lostRows_.insert(rowKey);
  WriteLogFile(zk::Format("Lumetraサーバー: クライアント %s は完了前に失われました", dotted));
}

void LMXMulticastServerUI::RemoveClient(std::int32_t rowKey) {
  QTreeWidgetItem* item = FindRow(form_->lvConnectedClients, rowKey);
  if (item == nullptr) return;
  // A client leaves its row once it is done; a row that goes while the transfer runs was served,
  // and so was one that received in it, whatever the rows showed when it went.
  const bool received = receivedRows_.erase(rowKey) != 0;
  // Both sets drop the key here, because AddClient may give the same key to a later client, which
  // must not inherit the mark.
  if (lostRows_.erase(rowKey) == 0 && (started_ || received)) {
    ++clientsServed_;
    if (bytesSentOut_ != nullptr) *bytesSentOut_ = SentBytes();
    // The summary measures up to the last client served, not up to the closing of the window.
    transferEnded_ = std::chrono::steady_clock::now();
  }
  delete item;
  --rows_;
  ShowRowTotal();
  // The waiting count as it is now, not as the last refresh left it: a removed waiting row must
  // not make the rows still being served count as all waiting.
  waiting_ = CountWaiting();
  if (rows_ == 0) {
    startTime_ = 0;
    form_->lblTime->setText(Q(kNoTime));
    RefreshState();
  }
  // Nobody is being served any more, either because the list is empty or because the remaining
  // rows all wait. With three rows, two served ones leaving bring this to 1 == 1; started_ is then
  // cleared and the remaining client can get a transfer of its own.
  if (rows_ == waiting_) {
    startTime_ = 0;
    form_->lblTime->setText(Q(kNoTime));
    started_ = false;
    RestartAutoStart();
  }
}

void* LMXMulticastServerUI::GetAppInstance() { return QCoreApplication::instance(); }

// The text in the second column is the record of a row's state, so it must come from the same
// constant that StateText uses.
int LMXMulticastServerUI::CountWaiting() const {
  const QString waitingText = Q(CLIENT_STATE_WAITING_TEXT);
  int waiting = 0;
  QTreeWidget* list = form_->lvConnectedClients;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(1) == waitingText) ++waiting;
  return waiting;
}

void LMXMulticastServerUI::RefreshState() {
  // Recounted first, since the buttons and the message below depend on it.
  waiting_ = CountWaiting();
  // Reads as Cancel while a transfer runs with rows still waiting, and as Close otherwise.
  const char* closeText = (waiting_ > 0 && started_) ? kCancelText : kCloseText;
  form_->btnClose->setText(Q(closeText));
  form_->btnStart->setEnabled(waiting_ > 0 && !started_);
  RefreshMessage();
}

void LMXMulticastServerUI::RefreshMessage() {
  std::string text;
  if (!started_) {
    // With a count of 30 and 4 clients waiting, 26 are still missing. At zero or below the text
    // stays empty and the label is cleared.
    const int remaining = static_cast<int>(*autoStartCount_) - waiting_;
    if (remaining > 0) {
      text = form_->autoStartMinutes != 0
                 ? zk::Format("%dのクライアントを処理中です。%d分お待ちください...", remaining, form_->minutesLeft)
                 : zk::Format("%iのクライアントを追加中です...", remaining);
    }
  } else if (rows_ > 0) {
    text = "全体の処理";
  } else {
    return;
  }
  const QString line = QString::fromStdString(text);
  // Setting the label only on a change spares repaints, as this runs on every tick with clients
  // present.
  if (form_->lblProgressMessage->text() != line) form_->lblProgressMessage->setText(line);
}

void LMXMulticastServerUI::ShowRowTotal() {
  // The form keeps the number last shown, so an unchanged total does not touch the label.
  if (form_->rowTotalShown == rows_) return;
  form_->rowTotalShown = rows_;
  form_->lblTotal->setText(QString::fromStdString(zk::Format("%i合計", rows_)));
}

// A start time of 0 stands for no transfer, which works because the clock does not answer 0 for a
// real time.
void LMXMulticastServerUI::ShowElapsed() {
  const QString text =
      startTime_ == 0 ? Q(kNoTime)
                      : QString::fromStdString(FormatElapsed(GetWindowClock().NowSeconds() - startTime_));
  if (form_->lblTime->text() != text) form_->lblTime->setText(text);
}

void LMXMulticastServerUI::StartTransfer() {
  // Without clients there is nobody to send to, and the countdown and state stay untouched.
  if (rows_ == 0) return;
  const THROTTLE_PAIR throttle = GetThrottle();
  // A throttle already in force is left alone; the slow beginning applies only when none is set
  // and a delay was asked for.
  if (throttle.burst == 0 && throttle.delay == 0 && fullSpeedDelay_ != 0) {
    // The first seconds go out throttled; the timer then lets the sender run at full speed.
    SetThrottle(fullSpeedThrottle_);
    form_->tmrFullSpeedDelay->SetInterval(fullSpeedDelay_ * 1000);
    form_->tmrFullSpeedDelay->SetEnabled(true);
  }
  if (server_ != nullptr) {
    std::int32_t instance = 0;
    server_->GetValue(START_INSTANCE_VALUE, &instance);
    // The raised instance number is what announces the start: the constructor sets 0, the first
    // start makes it 1, the next one 2.
    server_->SetValue(START_INSTANCE_VALUE, instance + 1);
  }
  started_ = true;
  // Kept from the first start, so the summary covers later transfers of the same session too.
  if (!transferRan_) transferBegun_ = std::chrono::steady_clock::now();
  transferRan_ = true;
  form_->tmrAutostart->SetEnabled(false);
  form_->minutesLeft = 0;
  // Taken anew at every start, unlike transferBegun_, because the elapsed label shows the current
  // transfer.
  startTime_ = GetWindowClock().NowSeconds();
  RefreshState();
}

void LMXMulticastServerUI::RestartAutoStart() {
  // An unattended run is over once the clients it served have all left, with or without an
  // auto-start delay.
  if (form_->closeAfterwards && transferRan_ && rows_ == 0 && waiting_ == 0 && !started_) {
    form_->tmrAutostart->SetEnabled(false);
    // No question appears, since started_ is false here and FormCloseQuery then agrees at once.
    form_->close();
    return;
  }
  // Zero minutes mean that no countdown was asked for, so the window just waits for clients or the
  // Start button.
  if (form_->autoStartMinutes == 0) return;
  if (form_->closeAfterwards && rows_ == 0 && waiting_ == 0 && !started_) {
    form_->tmrAutostart->SetEnabled(false);
    form_->close();
    return;
  }
  // The countdown begins again at its full length for the clients that still wait or will come.
  form_->minutesLeft = form_->autoStartMinutes;
  form_->tmrAutostart->SetEnabled(true);
  RefreshMessage();
}

void LMXMulticastServerUI::ShutDown() {
  if (waiting_ > 0 && !started_ && server_ != nullptr) {
    // The waiting clients hear the start and then find the session gone, instead of waiting on.
    std::int32_t instance = 0;
    server_->GetValue(START_INSTANCE_VALUE, &instance);
    server_->SetValue(START_INSTANCE_VALUE, instance + 1);
  }
  auto* status = new TLMXStatusDlg(owner_, ZKString(u"クライアントの接続解除を待機中..."),
                                   ZKString(u"Lumetraサーバーのシャットダウン"));
  // Shown before StopSession, which keeps this thread busy until it returns.
  status->ShowNow();
  if (server_ != nullptr) server_->StopSession();
  status->hide();
  delete status;
}

std::uint64_t LMXMulticastServerUI::SentBytes() const {
  // A client served has had the whole image, also when the server did not count its bytes.
  return std::max(bytesSent_, clientsServed_ > 0 ? totalBytes_ : 0);
}

void LMXMulticastServerUI::ReportBytesSentTo(std::uint64_t* out) {
  // The target is not owned and is written until it is replaced, so it must stay valid while the
  // session reports; null ends the reporting.
  bytesSentOut_ = out;
  // Filled at once, so the caller has a defined value even if nothing is ever sent.
  if (out != nullptr) *out = SentBytes();
}

void LMXMulticastServerUI::WriteSummary() {
  // If no client was served there is no end time, and the span runs up to now.
  const double seconds =
      std::chrono::duration<double>((clientsServed_ > 0 ? transferEnded_ : std::chrono::steady_clock::now()) -
                                    transferBegun_)
          .count();
  const std::uint64_t bytes = SentBytes();
  // Megabytes are decimal: 500,000,000 bytes in 10 seconds give 50.0 MB/s. A span of zero prints
  // 0.0 instead of dividing by it.
  const std::string line = zk::Format("Lumetraサーバー: クライアント%d台、%sバイト、%.1f秒、%.1f MB/s", clientsServed_,
                                      std::to_string(bytes), seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  WriteLogFile(line);
  std::printf("%s\n", line.c_str());
  // Flushed so that a reader behind a pipe gets the line now and not when the buffer fills.
  std::fflush(stdout);
}

// Reached from FormClose and from the destructor, whichever comes first; the flag is set before
// any work so that a nested or second call does nothing.
void LMXMulticastServerUI::CloseSteps() {
  if (closeStepsRan_) return;
  closeStepsRan_ = true;
  // Written before ShutDown, so that waiting for the session to stop does not lengthen a span that
  // runs up to now.
  if (form_->closeAfterwards && transferRan_) WriteSummary();
  form_->tmrAutostart->SetEnabled(false);
  ShutDown();
  // Enabled before the unattended branch closes it; without an owner both steps fall away.
  if (owner_ != nullptr) owner_->setEnabled(true);
  if (form_->closeAfterwards && owner_ != nullptr) {
    winkit::CloseMainForm(owner_);
    // Lets the main window handle its close before this call returns.
    winkit::ProcessMessages();
  }
}
