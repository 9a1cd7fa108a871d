/*
 * Turns stop signals into window closes through a pipe. The handler writes the signal number as
 * one byte, the notifier on the read end wakes the event loop, and StopWindows then runs outside
 * signal context, where using widgets is allowed.
 */
#include "server/ui/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QtCore/QSocketNotifier>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <csignal>

#include "server/ui/main_dlg.h"
#include "server/ui/progress_window.h"
#include "server/ui/window_kit.h"

namespace {

// A read end of 0 or more also marks the set-up as done.
int g_pipe[2] = {-1, -1};
bool g_signalled = false;  // window thread only

// May make async-signal-safe calls only, which write is; on a full pipe the non-blocking write
// fails instead of hanging.
void OnSignal(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  const ssize_t written = ::write(g_pipe[1], &byte, 1);
  (void)written;
}

// On the window thread: session windows first, then the main window.
void StopWindows(int number) {
  g_signalled = true;
  winkit::Log(number == SIGINT ? "zklmx32: SIGINT: stopping as the Stop button does"
                               : "zklmx32: SIGTERM: stopping as the Stop button does");
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* session = dynamic_cast<TLMXProgressDlg*>(w); session != nullptr && !session->closed)
      session->StopFromOutside();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* main = dynamic_cast<TLMXMainDlg*>(w)) main->StopFromOutside();
}

}  // namespace

bool StopSignalled() { return g_signalled; }

void CatchStopSignals(QObject* parent) {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    // Drains the pipe until the non-blocking read finds it empty.
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) StopWindows(byte);
  });
  // Handlers go in last, once the pipe they write to exists.
  struct sigaction stop {};
  stop.sa_handler = OnSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}
