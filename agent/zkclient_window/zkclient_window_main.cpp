// zkclient-window: the agent's status window, tray icon, questions and settings pages for the
// logged-in user. It speaks to the zkclient service over the service's control socket and never
// runs as root.
#include <QtCore/QSocketNotifier>
#include <QtWidgets/QApplication>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "agent/window/agent_link.h"
#include "agent/window/status_window.h"
#include "agent/window/window_lock.h"

namespace {

// PrintHelp spells these codes out as plain text, so a change here needs the same change there.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRunning = 3;
constexpr int kExitRoot = 4;

void PrintHelp() {
  std::cout << "zkclient-window [--socket PATH]\n"
               "Shows the Vantelmore Orvalis Agent's status window and tray icon for the logged-in user:\n"
               "the console and local addresses, the settings pages (General, Security, Transport), the\n"
               "agent's log in your editor (xdg-open), and the questions the agent asks before a shutdown\n"
               "or a command of the console runs. It talks to the zkclient service over its control socket.\n"
               "  --socket PATH  the service's control socket (default $ZK_AGENT_RUN_DIR/control, else\n"
               "                 /run/zkclient/control)\n"
               "  --help         show this text\n"
               "Runs as the user, never as root. The agent answers only the user at the computer (the active\n"
               "session of the first seat, or the user its setting WindowUser names). Changing the settings,\n"
               "storing the check boxes or stopping the agent needs root or membership of the agent's\n"
               "administrators' group (AdminGroup, default sudo).\n"
               "A second start for the same user brings up the window of the first and ends.\n"
               "Exit codes: 0 ended, 1 could not start (no display), 2 bad command line, 3 already running\n"
               "for this user (its window was asked to show), 4 started as root.\n";
}

std::string DefaultSocket() {
  // A variable that is set but empty counts as not set; otherwise the path would become
  // "/control". With "/tmp/run" the result is "/tmp/run/control".
  if (const char* dir = std::getenv("ZK_AGENT_RUN_DIR"); dir && *dir) return std::string(dir) + "/control";
  return "/run/zkclient/control";
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = DefaultSocket();
  // Arguments are taken from left to right and the first bad one ends the program, so "--bad
  // --help" gives exit code 2 and no help. If --socket is given twice, the last path counts.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return kExitOk;
    }
    // --socket as the last word has no path after it and falls through to the unknown argument
    // message.
    if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else {
      std::cerr << "zkclient-window: unknown argument \"" << arg << "\"; \"zkclient-window --help\" lists them.\n";
      return kExitUsage;
    }
  }
  // Both ids are tested because they differ in a setuid start. This stands before the lock, so a
  // start as root leaves no lock file behind.
  if (::geteuid() == 0 || ::getuid() == 0) {
    std::cerr << "zkclient-window: refusing to run as root. The window opens dialogs and your editor, "
                 "which must have your own rights: start it as the logged-in user (the agent itself runs "
                 "as the zkclient service).\n";
    return kExitRoot;
  }
  // QApplication aborts the process when it finds no display, so the plain case is caught here
  // with an exit code. QT_QPA_PLATFORM is let through because a platform such as offscreen needs
  // no display.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    std::cerr << "zkclient-window: no display (DISPLAY and WAYLAND_DISPLAY are not set): start it in your "
                 "desktop session.\n";
    return kExitFailed;
  }
  // One window program per user; a lock that cannot be had safely does not keep the window away.
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  int lockFd = -1;
  std::string note, lockFolder;
  // A runtime folder that is not set is passed as "", which makes TakeWindowLock turn to the
  // folder under /tmp.
  const agentwin::WINDOW_LOCK lock =
      agentwin::TakeWindowLock(runtimeDir ? runtimeDir : "", "/tmp", ::getuid(), &lockFd, &note, &lockFolder);
  if (lock == agentwin::WINDOW_LOCK::RUNNING) {
    // The first one shows its window (minimised or hidden as it may be), as its tray's View Status.
    if (agentwin::KnockOnWindow(lockFolder))
      std::cerr << "zkclient-window: already running for this user; its window is brought up.\n";
    else
      std::cerr << "zkclient-window: already running for this user.\n";
    return kExitRunning;
  }
  if (lock == agentwin::WINDOW_LOCK::NONE) std::cerr << "zkclient-window: " << note << "\n";
  // lockFd stays open, and the lock held, until the program ends.
  (void)lockFd;
  QApplication app(argc, argv);
  // The program lives on in the tray. With Qt's default, closing the last visible window would end
  // it.
  QApplication::setQuitOnLastWindowClosed(false);
  // The order of these objects matters: the window keeps a reference to the client, and both are
  // destroyed in reverse order, the window first and the QApplication last.
  agentwin::AGENT_CLIENT client(socketPath);
  agentwin::AgentStatusWindow window(client, socketPath);
  window.Start();
  // Listening is for the lock's holder alone, because ListenForKnock removes the socket file it
  // finds; without the lock that could be the socket of a program still running.
  const int knockFd = lock == agentwin::WINDOW_LOCK::TAKEN ? agentwin::ListenForKnock(lockFolder) : -1;
  if (knockFd >= 0) {
    auto* knocks = new QSocketNotifier(knockFd, QSocketNotifier::Read, &window);
    // Each call takes one connection; while more are waiting the descriptor stays readable and the
    // notifier fires again. The window is the notifier's parent, so the two go together.
    QObject::connect(knocks, &QSocketNotifier::activated, &window, [&window, knockFd] {
      if (agentwin::AcceptKnock(knockFd, ::getuid())) window.ViewStatus();
    });
  }
  return app.exec() == 0 ? kExitOk : kExitFailed;
}
