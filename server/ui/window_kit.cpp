/*
 * Turns flag words and box requests into Qt message boxes, runs modal forms, and frees forms only
 * when their handlers have returned. One shared WindowState links the parts: scripted answerers
 * come before the check for an operator, and a real box or form opens last. AskQuestion, ShowModal
 * and ProcessMessages count themselves in depth, and the zero timer that frees released forms acts
 * only at depth 0. A request to end closes what is on the modal stack and then quits through that
 * same timer.
 */
#include "server/ui/window_kit.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QLibraryInfo>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QTranslator>
#include <QtGui/QWindow>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeView>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/format.h"
#include "server/ui/lng_form.h"
#include "server/ui/status_dlg.h"

namespace {

// The open-file dialog's columns and width.
constexpr int kOpenSizeWidth = 110;
constexpr int kOpenTypeWidth = 110;
constexpr int kOpenDateWidth = 170;
constexpr int kOpenDialogWidth = 760;

}  // namespace

namespace winkit {
namespace {

// One state for the whole process, without a lock, so the layer must be used from the window
// thread.
struct WindowState {
  LogSink logSink;
  UnansweredBoxSink unansweredSink;
  BoxAnswerer boxAnswerer;
  ModalAnswerer modalAnswerer;
  int depth = 0;
  bool terminated = false;
  bool flushPosted = false;
  bool flushWanted = false;  // a flush came while a handler was on the stack
  // A QPointer turns null when its form is destroyed elsewhere, so the flush never frees it twice.
  std::vector<QPointer<QWidget>> released;
  std::vector<QPointer<QDialog>> modalStack;
  QPointer<TLMXStatusDlg> statusBox;
  // Empty lets the platform decide.
  std::optional<bool> operatorPresent;
};

WindowState& State() {
  static WindowState state;
  return state;
}

void PostFlush();

// Counts a message loop or a ProcessMessages call for as long as it runs.
class DepthGuard {
 public:
  DepthGuard() { ++State().depth; }
  // With ProcessMessages inside ShowModal, depth falls from 2 to 1 to 0, and only the step to 0
  // posts the flush that a timer put off.
  ~DepthGuard() {
    WindowState& s = State();
    if (--s.depth == 0 && s.flushWanted) {
      s.flushWanted = false;
      PostFlush();
    }
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// The flush runs from a zero timer: when it fires with no ProcessMessages call and no modal loop
// of ours running, control is in the application's own message loop and nothing of a released
// form is on the stack.
void PostFlush() {
  WindowState& s = State();
  // One pending timer serves all releases made before it fires. Without an application object the
  // forms stay in the list until a later flush.
  if (s.flushPosted || QCoreApplication::instance() == nullptr) return;
  s.flushPosted = true;
  QTimer::singleShot(0, QCoreApplication::instance(), [] {
    WindowState& st = State();
    // Cleared before the flush, so that a ReleaseForm made by a form's destructor can post a new
    // timer.
    st.flushPosted = false;
    if (st.depth > 0) {
      st.flushWanted = true;
      return;
    }
    FlushReleasedForms();
    // Reached only at depth 0, so no box or modal form of this layer is still in exec when quit is
    // called.
    if (st.terminated) QCoreApplication::quit();
  });
}

QString ToQt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Bits and answers are numbered differently (Yes is bit 0x4 but answer 3), so ButtonOf converts
// through this table.
struct ButtonKind {
  std::uint32_t bit;
  int answer;
  const char* text;
  QMessageBox::ButtonRole role;
};
// In the order the buttons stand in the box.
constexpr ButtonKind kButtons[] = {
    {kButtonYes, kAnswerYes, "はい(&Y)", QMessageBox::YesRole},
    {kButtonNo, kAnswerNo, "いいえ(&N)", QMessageBox::NoRole},
    {kButtonOk, kAnswerOk, "OK", QMessageBox::AcceptRole},
    {kButtonCancel, kAnswerCancel, "キャンセル", QMessageBox::RejectRole},
    {kButtonRetry, kAnswerRetry, "再試行(&R)", QMessageBox::ActionRole},
    {kButtonIgnore, kAnswerIgnore, "無視(&I)", QMessageBox::ActionRole},
};

// An answer without a button, such as kAnswerOther, gives 0, which no mask of shown buttons
// matches.
std::uint32_t ButtonOf(int answer) {
  for (const ButtonKind& b : kButtons)
    if (b.answer == answer) return b.bit;
  return 0;
}

void LogBox(const BoxRequest& r, int answer, const char* how) {
  Log(zk::Format("AskQuestion(): [%s] %s (type %d, buttons 0x%X) answered %d%s", r.caption, r.text, r.type,
                 r.buttons, answer, how));
}

}  // namespace

// Example: 0x4000800C gives confirmation (2), default answer No (4) and buttons 0xC, Yes and No.
// Without an icon bit the type stays automatic for ResolvedType to settle.
BoxRequest DecodeBoxFlags(std::string_view text, std::uint32_t flags, std::string_view caption) {
  BoxRequest r;
  r.caption = std::string(caption);
  r.text = std::string(text);
  if (flags & kFlagIconError) r.type = kTypeError;
  else if (flags & kFlagIconWarning) r.type = kTypeWarning;
  else if (flags & kFlagIconQuestion) r.type = kTypeConfirmation;
  else if (flags & kFlagIconInformation) r.type = kTypeInformation;
  else r.type = kTypeAuto;
  if (flags & kFlagDefaultOk) r.defaultAnswer = kAnswerOk;
  else if (flags & kFlagDefaultYes) r.defaultAnswer = kAnswerYes;
  else if (flags & kFlagDefaultRetry) r.defaultAnswer = kAnswerRetry;
  else if (flags & kFlagDefaultNo) r.defaultAnswer = kAnswerNo;
  else if (flags & kFlagDefaultCancel) r.defaultAnswer = kAnswerCancel;
  else r.defaultAnswer = kAnswerOther;
  // The five low bits mean the same on both sides and pass unchanged; only Ignore moves, so 0x43
  // becomes 0x203.
  r.buttons = (flags & (kFlagOk | kFlagCancel | kFlagYes | kFlagNo | kFlagRetry)) |
              ((flags & kFlagIgnore) ? kButtonIgnore : 0);
  return r;
}

// No and Retry cross over: 4 and 5 here are 5 and 4 for the bridge, so an answer must be converted
// exactly once. Ignore (6) becomes 0.
int BridgeAnswer(int answer) {
  switch (answer) {
    case kAnswerOk: return kBridgeOk;
    case kAnswerCancel: return kBridgeCancel;
    case kAnswerYes: return kBridgeYes;
    case kAnswerNo: return kBridgeNo;
    case kAnswerRetry: return kBridgeRetry;
    default: return kBridgeOther;
  }
}

// Unknown bits are dropped before the test, so 0x100 alone still yields OK and a box always has a
// button.
std::uint32_t ResolvedButtons(const BoxRequest& r) {
  constexpr std::uint32_t kShown = kButtonOk | kButtonCancel | kButtonYes | kButtonNo | kButtonRetry | kButtonIgnore;
  return (r.buttons & kShown) ? (r.buttons & kShown) : kButtonOk;
}

// Looks at the raw bits, not at the buttons shown: 0x1 is information, but 0x101 is confirmation
// although its box shows OK alone.
int ResolvedType(const BoxRequest& r) {
  if (r.type != kTypeAuto) return r.type;
  // OK alone, with none of the other answer bits, is a notice; anything else asks.
  constexpr std::uint32_t kOthers = 0x2 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | kButtonIgnore;
  return ((r.buttons & kButtonOk) && !(r.buttons & kOthers)) ? kTypeInformation : kTypeConfirmation;
}

// With buttons 0xC and a requested default of OK, OK is not shown, so the loop goes on to Yes and
// answers 3.
int DefaultAnswer(const BoxRequest& r) {
  const std::uint32_t shown = ResolvedButtons(r);
  if (r.defaultAnswer != kAnswerOther && (shown & ButtonOf(r.defaultAnswer))) return r.defaultAnswer;
  for (int a : {kAnswerOk, kAnswerYes, kAnswerNo, kAnswerCancel, kAnswerRetry, kAnswerIgnore})
    if (shown & ButtonOf(a)) return a;
  return kAnswerOk;
}

QString ColumnsAsTable(std::string_view text) {
  QString html = QStringLiteral("<table cellspacing=\"0\" cellpadding=\"1\">");
  for (const QString& line : ToQt(text).split(QLatin1Char('\n'))) {
    QStringList cells = line.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
    // An empty line has no cells; one empty cell keeps its row in the table.
    if (cells.isEmpty()) cells << QString();
    html += QStringLiteral("<tr>");
    for (int i = 0; i < cells.size(); ++i) {
      const bool spans = cells.size() == 1;
      // Both values go into one arg call, so a "%1" within the message is not replaced. Escaping
      // lets "<" and "&" show as written.
      html += QStringLiteral("<td style=\"white-space:pre; padding-right:16px\"%1>%2</td>")
                  .arg(spans ? QStringLiteral(" colspan=\"2\"") : QString(), cells[i].toHtmlEscaped());
    }
    html += QStringLiteral("</tr>");
  }
  return html + QStringLiteral("</table>");
}

// The returned pointer owns the box even when owner is its Qt parent, so owner must outlive it.
std::unique_ptr<QMessageBox> BuildMessageBox(const BoxRequest& r, QWidget* owner) {
  auto box = std::make_unique<QMessageBox>(owner);
  box->setFont(TlngForm::UiFont());
  box->setWindowTitle(ToQt(r.caption));
  if (r.columns) {
    box->setTextFormat(Qt::RichText);
    box->setText(ColumnsAsTable(r.text));
  } else {
    box->setText(ToQt(r.text));
    // Qt's automatic format would take a message that looks like markup for rich text.
    box->setTextFormat(Qt::PlainText);
  }
  switch (ResolvedType(r)) {
    case kTypeInformation: box->setIcon(QMessageBox::Information); break;
    case kTypeConfirmation: box->setIcon(QMessageBox::Question); break;
    case kTypeWarning: box->setIcon(QMessageBox::Warning); break;
    case kTypeError: box->setIcon(QMessageBox::Critical); break;
    default: box->setIcon(QMessageBox::NoIcon); break;
  }
  const std::uint32_t shown = ResolvedButtons(r);
  const int defaultAnswer = DefaultAnswer(r);
  QPushButton* escape = nullptr;
  // Yes, Retry and Ignore also rank 99 and the test is strict, so they never become the escape
  // button; Yes, No and Cancel together choose Cancel.
  int escapeRank = 99;
  for (const ButtonKind& kind : kButtons) {
    if (!(shown & kind.bit)) continue;
    QPushButton* button = box->addButton(QString::fromUtf8(kind.text), kind.role);
    button->setProperty("zkAnswer", kind.answer);
    if (kind.answer == defaultAnswer) box->setDefaultButton(button);
    // Escape answers Cancel, else No, else OK.
    const int rank = kind.answer == kAnswerCancel ? 0 : kind.answer == kAnswerNo ? 1 : kind.answer == kAnswerOk ? 2 : 99;
    if (rank < escapeRank) escapeRank = rank, escape = button;
  }
  if (escape) box->setEscapeButton(escape);
  return box;
}

int AskQuestion(const BoxRequest& request, QWidget* owner) {
  BoxRequest r = request;
  // Resolved first, so that the log, the answerer and the sink see the type a box would show, not
  // 0.
  r.type = ResolvedType(request);
  if (r.text.empty()) {
    LogBox(r, kAnswerCancel, " (empty text, not shown)");
    return kAnswerCancel;
  }
  WindowState& s = State();
  if (s.boxAnswerer) {
    const int answer = s.boxAnswerer(r);
    LogBox(r, answer, " (scripted)");
    return answer;
  }
  if (!OperatorPresent() || s.terminated) {
    const int answer = DefaultAnswer(r);
    LogBox(r, answer, OperatorPresent() ? " (ending, default button)" : " (no operator, default button)");
    // The sink hears only of a missing operator; a default given because the application is ending
    // is just logged.
    if (!OperatorPresent() && s.unansweredSink) s.unansweredSink(r, answer);
    return answer;
  }
  std::unique_ptr<QMessageBox> box = BuildMessageBox(r, owner);
  s.modalStack.emplace_back(box.get());  // an end of the application closes it unanswered
  {
    DepthGuard guard;
    box->exec();
  }
  s.modalStack.pop_back();
  const QAbstractButton* clicked = box->clickedButton();
  // When RequestTerminate ends the box no button was clicked, and the answer is 0.
  const int answer = clicked ? clicked->property("zkAnswer").toInt() : kAnswerOther;
  LogBox(r, answer, "");
  return answer;
}

int MessageBoxByFlags(std::string_view text, std::uint32_t flags, std::string_view caption, QWidget* owner) {
  if (flags & kFlagStatusOnly) {
    ShowStatusText(caption, text);
    return kBridgeOther;
  }
  return BridgeAnswer(AskQuestion(DecodeBoxFlags(text, flags, caption), owner));
}

void ShowStatusText(std::string_view caption, std::string_view text) {
  Log(zk::Format("ShowStatusText(): [%s] %s", caption, text));
  WindowState& s = State();
  if (QCoreApplication::instance() == nullptr) return;
  // Named locals keep the utf16 pointers below valid through the calls that use them.
  const QString qCaption = ToQt(caption), qText = ToQt(text);
  ZKString zCaption(reinterpret_cast<const char16_t*>(qCaption.utf16()));
  ZKString zText(reinterpret_cast<const char16_t*>(qText.utf16()));
  if (s.statusBox) {
    s.statusBox->SetTexts(zText, zCaption);
  } else {
    s.statusBox = new TLMXStatusDlg(nullptr, zText, zCaption);
    s.statusBox->ShowNow();
  }
}

// Harmless when no box is up. The box is deleted at once, not through ReleaseForm, so never call
// this from one of its own handlers.
void CloseStatusText() {
  WindowState& s = State();
  if (s.statusBox) Log("CloseStatusText()");
  delete s.statusBox.data();
  s.statusBox = nullptr;
}

QWidget* StatusTextWindow() { return State().statusBox.data(); }

void SetBoxAnswerer(BoxAnswerer answerer) { State().boxAnswerer = std::move(answerer); }
void SetModalAnswerer(ModalAnswerer answerer) { State().modalAnswerer = std::move(answerer); }

void SetLogSink(LogSink sink) { State().logSink = std::move(sink); }
void SetUnansweredBoxSink(UnansweredBoxSink sink) { State().unansweredSink = std::move(sink); }

void Log(std::string_view line) {
  // Called by reference: a sink must not replace itself with SetLogSink while it runs.
  const LogSink& sink = State().logSink;
  if (sink) sink(line);
  else DbgPrint("%s\n", line);
}

void PrepareWindowPlatform() {
  // An empty value counts as unset.
  auto unset = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0';
  };
  if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

bool LoadQtTranslations() {
  // Runs once: a first failure remains the answer for the life of the process. The application
  // object must exist by then, as it becomes the translator's parent.
  static QTranslator* translator = [] {
    auto* t = new QTranslator(QCoreApplication::instance());
    if (!t->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      Log("LoadQtTranslations(): Qt's Japanese translations (qtbase_ja) are not installed");
      delete t;
      return static_cast<QTranslator*>(nullptr);
    }
    QCoreApplication::installTranslator(t);
    return t;
  }();
  return translator != nullptr;
}

std::unique_ptr<QFileDialog> MakeOpenFileDialog(QWidget* owner, const QString& filter) {
  auto dialog = std::make_unique<QFileDialog>(owner, QString(), QString(), filter);
  dialog->setFont(TlngForm::UiFont());
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    // Size, type, and the date with its time, whole beside the name.
    const int widths[] = {0, kOpenSizeWidth, kOpenTypeWidth, kOpenDateWidth};
    // Starts at 1: the name column keeps its width, and the leading 0 only lines the array up with
    // the column numbers.
    for (int column = 1; column < 4; ++column) details->header()->resizeSection(column, widths[column]);
  }
  dialog->resize(std::max(dialog->width(), kOpenDialogWidth), dialog->height());
  return dialog;
}

void PaintNow(QWidget* window) {
  window->show();
  window->raise();
  // A platform without a screen has nothing to wait for and nothing to send.
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
    window->repaint();
    return;
  }
  // The window manager maps the window in its own time: until then nothing drawn would stay.
  QElapsedTimer waited;
  waited.start();
  // The time limit frees the caller from a window that is never exposed.
  while (window->windowHandle() != nullptr && !window->windowHandle()->isExposed() && waited.elapsed() < kPaintWaitMs) {
    // Without user input no click can start another handler in the middle of the caller's work.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    // processEvents returns early when nothing is waiting; the sleep keeps the loop from spinning.
    if (!window->windowHandle()->isExposed()) QThread::msleep(5);
  }
  window->repaint();
  // What was drawn goes to the display now, before the caller's work holds the thread.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  QGuiApplication::sync();
}

void WaitPainting(int ms) {
  // ms must not be negative: -1 makes a deadline that never expires. 0 returns at once.
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, static_cast<int>(deadline.remainingTime()));
    if (!deadline.hasExpired()) QThread::msleep(static_cast<unsigned long>(std::min<qint64>(10, deadline.remainingTime())));
  }
}

bool OperatorPresent() {
  if (State().operatorPresent) return *State().operatorPresent;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void OverrideOperatorPresent(std::optional<bool> present) { State().operatorPresent = present; }

void ResetWindowState() {
  // Comes before the sink is cleared, so the closing line still reaches it.
  CloseStatusText();
  FlushReleasedForms();
  WindowState& s = State();
  s.logSink = nullptr;
  s.unansweredSink = nullptr;
  s.boxAnswerer = nullptr;
  s.modalAnswerer = nullptr;
  s.terminated = false;
  s.flushWanted = false;
  s.operatorPresent.reset();
}

void ProcessMessages() {
  if (QCoreApplication::instance() == nullptr) return;
  // A form released by an event handled here outlives this call: the timer sees depth above 0, and
  // the guard posts it again on leaving.
  DepthGuard guard;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int MessageDepth() { return State().depth; }

bool ModalCanBeAnswered() {
  const WindowState& s = State();
  return !s.terminated && (s.modalAnswerer || OperatorPresent());
}

int ShowModal(QDialog& form) {
  WindowState& s = State();
  const std::string title = form.windowTitle().toStdString();
  // Tested before the answerer, unlike in AskQuestion: once the application is ending, scripted
  // forms are refused while scripted boxes are still answered.
  if (s.terminated) {
    Log(zk::Format("ShowModal(): [%s] not shown, the application is ending", title));
    return 2;
  }
  if (s.modalAnswerer) {
    const int result = s.modalAnswerer(form);
    Log(zk::Format("ShowModal(): [%s] answered %d (scripted)", title, result));
    return result;
  }
  if (!OperatorPresent()) {
    Log(zk::Format("ShowModal(): [%s] answered 2 (no operator)", title));
    return 2;
  }
  s.modalStack.emplace_back(&form);
  int result;
  {
    DepthGuard guard;
    result = form.exec();
  }
  s.modalStack.pop_back();
  return result;
}

// The form must come from new, since the flush deletes it. Releasing it twice is harmless: the
// second entry is null by then.
void ReleaseForm(QWidget* form) {
  if (form == nullptr) return;
  form->hide();
  State().released.emplace_back(form);
  PostFlush();
}

void RequestTerminate() {
  WindowState& s = State();
  if (!s.terminated) Log("RequestTerminate()");
  // Set before the loop, so that a form requested by a handler of done is refused and the stack
  // does not grow while it is walked.
  s.terminated = true;
  // Modal loops end with Cancel, as they do when the application ends.
  for (const QPointer<QDialog>& d : s.modalStack)
    if (d) d->done(2);
  // Needed even with nothing released, because the timer is what calls quit.
  PostFlush();
}

bool Terminated() { return State().terminated; }

void CloseMainForm(QWidget* form) {
  if (form) form->hide();
  RequestTerminate();
}

void FlushReleasedForms() {
  std::vector<QPointer<QWidget>> forms;
  // Swapped out first: a destructor that releases another form adds to the fresh list, not to the
  // one being walked.
  forms.swap(State().released);
  for (const QPointer<QWidget>& f : forms) delete f.data();
}

TWaitCursor::TWaitCursor() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

TWaitCursor::~TWaitCursor() {
  // Repeats the constructor's test to keep Qt's stack of override cursors paired; the application
  // object must not come or go in between.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) QGuiApplication::restoreOverrideCursor();
}

FORM_TIMER::FORM_TIMER() : timer_(std::make_unique<QTimer>()) {
  // Capturing this holds because the object cannot be copied and its timer dies with it.
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { Fire(); });
}

// Defined here because unique_ptr needs the complete QTimer to delete it.
FORM_TIMER::~FORM_TIMER() = default;

void FORM_TIMER::SetInterval(int milliseconds) { timer_->setInterval(milliseconds); }
int FORM_TIMER::Interval() const { return timer_->interval(); }

void FORM_TIMER::SetEnabled(bool enabled) {
  if (enabled) timer_->start();
  else timer_->stop();
}

bool FORM_TIMER::Enabled() const { return timer_->isActive(); }

void FORM_TIMER::Fire() {
  // A handler that processes messages can let the timer fire again; that tick is dropped, not
  // queued.
  if (running_ || !onTimer_) return;
  running_ = true;
  // Clears the flag even if the handler throws. It refers to a member, so the handler must not
  // destroy this timer object.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{running_};
  onTimer_();
}

}  // namespace winkit
