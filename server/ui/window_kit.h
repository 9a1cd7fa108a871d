// The window layer: the few habits of the form library that the server's windows and the engine
// bridge rely on, over Qt Widgets.
//
// - Message boxes by the bridge's flag word (icon, buttons, default answer, status text only) and
//   their answers. Every box is written to the log. Where nobody can answer (no display: the
//   offscreen platform), a box is answered with its default button and never blocks; tests script
//   the answers with SetBoxAnswerer.
// - Processing window messages from inside long work, re-entrantly (ProcessMessages).
// - Modal forms (ShowModal) with their modal results, answered like boxes where nobody can answer.
// - Releasing a form and ending the application without destroying what is still on the stack:
//   both wait until control is back in the application's own message loop.
// - Timers (FORM_TIMER), the hourglass cursor (TWaitCursor).
// Help by context id and the support web page are in help.h.
#pragma once

#include <QtWidgets/QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QFileDialog;
class QMessageBox;
class QTimer;
class QWidget;

namespace winkit {

// Bits of the bridge's flag word.
inline constexpr std::uint32_t kFlagIconInformation = 0x10000000;
inline constexpr std::uint32_t kFlagIconWarning = 0x20000000;
inline constexpr std::uint32_t kFlagIconQuestion = 0x40000000;
inline constexpr std::uint32_t kFlagIconError = 0x80000000;
inline constexpr std::uint32_t kFlagStatusOnly = 0x04000000;
inline constexpr std::uint32_t kFlagOk = 0x01;
inline constexpr std::uint32_t kFlagCancel = 0x02;
inline constexpr std::uint32_t kFlagYes = 0x04;
inline constexpr std::uint32_t kFlagNo = 0x08;
inline constexpr std::uint32_t kFlagRetry = 0x10;
inline constexpr std::uint32_t kFlagIgnore = 0x40;
inline constexpr std::uint32_t kFlagDefaultOk = 0x1000;
inline constexpr std::uint32_t kFlagDefaultCancel = 0x2000;
inline constexpr std::uint32_t kFlagDefaultYes = 0x4000;
inline constexpr std::uint32_t kFlagDefaultNo = 0x8000;
inline constexpr std::uint32_t kFlagDefaultRetry = 0x10000;

// The bridge's answers.
inline constexpr int kBridgeOther = 0;
inline constexpr int kBridgeOk = 1;
inline constexpr int kBridgeCancel = 2;
inline constexpr int kBridgeYes = 3;
inline constexpr int kBridgeRetry = 4;
inline constexpr int kBridgeNo = 5;

// Box types of the user-interface side (0: chosen from the buttons).
enum BoxType : int { kTypeAuto = 0, kTypeInformation = 1, kTypeConfirmation = 2, kTypeWarning = 3, kTypeError = 4 };

// Button bits of the user-interface side.
inline constexpr std::uint32_t kButtonOk = 0x1;
inline constexpr std::uint32_t kButtonCancel = 0x2;
inline constexpr std::uint32_t kButtonYes = 0x4;
inline constexpr std::uint32_t kButtonNo = 0x8;
inline constexpr std::uint32_t kButtonRetry = 0x10;
inline constexpr std::uint32_t kButtonIgnore = 0x200;

// Answers of the user-interface side.
inline constexpr int kAnswerOther = 0;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerYes = 3;
inline constexpr int kAnswerNo = 4;
inline constexpr int kAnswerRetry = 5;
inline constexpr int kAnswerIgnore = 6;

// A question to the operator: texts in UTF-8.
struct BoxRequest {
  std::string caption;
  std::string text;
  int type = kTypeAuto;
  int defaultAnswer = kAnswerOther;  // an answer of a button, or 0 for the usual default
  std::uint32_t buttons = kButtonOk;
  // The text's lines are columns separated by tabs (a list of switches): the box lays them out
  // as a table, whatever the font's widths, instead of at tab stops.
  bool columns = false;
};

// Decodes the flag word: type from the icon bits (error, then warning, question, information when
// several are set), default answer from the default bits (first of 0x1000, 0x4000, 0x10000,
// 0x8000, 0x2000), buttons from the button bits (0x40 becomes 0x200).
BoxRequest DecodeBoxFlags(std::string_view text, std::uint32_t flags, std::string_view caption);
// The bridge's answer for an answer of the user-interface side: OK, Cancel, Yes unchanged, No 5,
// Retry 4, anything else 0.
int BridgeAnswer(int answer);
// The type a box shows: an automatic type is information for OK alone, else confirmation.
int ResolvedType(const BoxRequest& request);
// The buttons a box shows: OK when none is asked for.
std::uint32_t ResolvedButtons(const BoxRequest& request);
// The answer of the button that has the focus at first: the requested default when that button
// is shown, else OK, Yes, No, Cancel, Retry, Ignore, the first of them that is shown.
int DefaultAnswer(const BoxRequest& request);

// Asks the operator and answers with the button chosen (kAnswer...): an empty text answers Cancel
// without asking. The box is logged with its answer.
int AskQuestion(const BoxRequest& request, QWidget* owner = nullptr);
// The bridge's box: with the status-only flag the text is logged and shown in the status box
// (which stays up until CloseStatusText) and the answer is 0; otherwise AskQuestion with the
// decoded flags, answered in the bridge's codes.
int MessageBoxByFlags(std::string_view text, std::uint32_t flags, std::string_view caption,
                      QWidget* owner = nullptr);
// Shows a status text without buttons until CloseStatusText; a second one replaces the first.
void ShowStatusText(std::string_view caption, std::string_view text);
void CloseStatusText();
// The status box on show, or null.
QWidget* StatusTextWindow();

// A text of tab-separated columns as a rich-text table: a run of tabs parts two cells; a line
// without a tab spans the row; no cell wraps.
QString ColumnsAsTable(std::string_view text);

// The box a request shows: icon, buttons with their texts, default and escape buttons. Each
// button carries its answer in the property "zkAnswer".
std::unique_ptr<QMessageBox> BuildMessageBox(const BoxRequest& request, QWidget* owner = nullptr);

// Scripted answers: while set, every box goes to the answerer instead of the screen, and every
// modal form to the modal answerer (which may fill in the form and answers its modal result).
using BoxAnswerer = std::function<int(const BoxRequest&)>;
using ModalAnswerer = std::function<int(QDialog&)>;
void SetBoxAnswerer(BoxAnswerer answerer);
void SetModalAnswerer(ModalAnswerer answerer);

// Where box texts and window notes are logged: DbgPrint until a sink is set (an empty function
// puts DbgPrint back).
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);
void Log(std::string_view line);
// Where a box that nobody can answer (no operator) is said, beside its log line: its text and the
// button that answered it. None until set.
using UnansweredBoxSink = std::function<void(const BoxRequest& request, int answer)>;
void SetUnansweredBoxSink(UnansweredBoxSink sink);

// Chooses Qt's offscreen platform when no display is named (DISPLAY and WAYLAND_DISPLAY unset)
// and no platform was chosen; call before the application object is made.
void PrepareWindowPlatform();
// True when an operator can answer windows: a display platform, not offscreen or minimal.
bool OperatorPresent();
// Tests that drive real boxes and modal loops on the offscreen platform say that an operator is
// there (nullopt goes back to the platform's answer).
void OverrideOperatorPresent(std::optional<bool> present);
// Puts the layer back as it was at start: no answerers, no log sink, no request to end, no
// released forms waiting (they are freed).
void ResetWindowState();

// Qt's own dialogs (the file dialog's buttons and labels, the boxes' standard buttons) speak
// Japanese as the program's windows do: Qt's Japanese translations are loaded once, when they are
// installed. Answers whether they are in use.
bool LoadQtTranslations();

// The dialog that asks for a file to open, in the program's font, with the size and the date
// columns of its detail view wide enough for their contents.
std::unique_ptr<QFileDialog> MakeOpenFileDialog(QWidget* owner, const QString& filter);

// Shows a window and has it painted before the caller goes on with work that keeps the window
// thread busy: under a window manager a window is drawn only once the manager has mapped it, so
// the paint waits (at most kPaintWaitMs) until the window is on the screen.
inline constexpr int kPaintWaitMs = 1000;
void PaintNow(QWidget* window);
// Waits ms milliseconds with the windows painted meanwhile (no input is handled).
void WaitPainting(int ms);

// Lets the application handle the window messages that are waiting; may be called from inside
// any handler and from inside itself.
void ProcessMessages();
// How many ProcessMessages calls and modal loops are running now.
int MessageDepth();
// Shows a form modally and answers its modal result (1 OK, 2 Cancel, ...). Where nobody can
// answer and no modal answerer is set, the form is logged and answered with 2 (Cancel) at once.
int ShowModal(QDialog& form);
// True when ShowModal would ask someone: a modal answerer is set or an operator is present (and
// the application is not ending).
bool ModalCanBeAnswered();
// Frees a form once control is back in the application's message loop (never while a handler of
// it may still be on the stack). The form is hidden at once.
void ReleaseForm(QWidget* form);
// Asks the application to end: modal loops end with Cancel, forms released are freed and the
// message loop ends once control is back in it. Terminated() tells that it was asked.
void RequestTerminate();
bool Terminated();
// Closing the main form: it is hidden and the application asked to end; the form itself stays
// for whoever holds it on the stack and is freed by its owner after the message loop.
void CloseMainForm(QWidget* form);
// Frees the released forms now: for the program's end and for tests, outside every handler.
void FlushReleasedForms();

// The hourglass cursor while the object lives; the cursor before comes back when it goes.
class TWaitCursor {
 public:
  TWaitCursor();
  ~TWaitCursor();
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// A timer of a form: while enabled, OnTimer runs every Interval milliseconds on the window
// thread. A run is never started while the previous one is still on the stack.
class FORM_TIMER {
 public:
  FORM_TIMER();
  ~FORM_TIMER();
  FORM_TIMER(const FORM_TIMER&) = delete;
  FORM_TIMER& operator=(const FORM_TIMER&) = delete;

  void SetInterval(int milliseconds);
  int Interval() const;
  // Enabling (again) starts the interval afresh.
  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetOnTimer(std::function<void()> handler) { onTimer_ = std::move(handler); }
  // Runs the handler as the end of an interval does (skipped while a run is on the stack).
  void Fire();

 private:
  std::unique_ptr<QTimer> timer_;
  std::function<void()> onTimer_;
  bool running_ = false;
};

}  // namespace winkit
