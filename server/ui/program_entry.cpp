#include "server/ui/program_entry.h"

#include <QtWidgets/QApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/logging_file.h"
#include "server/settings/exit_codes.h"
#include "server/ui/formkit_interface.h"
#include "server/ui/splash.h"
#include "server/ui/stop_signals.h"
#include "server/ui/ui_bridge_thunk.h"
#include "server/ui/window_kit.h"

namespace {

// The window layer's own traces (boxes with their answers, modal forms, the end of the
// application): for the log file, never for the reader of a command line.
bool IsWindowTrace(std::string_view line) {
  for (std::string_view trace : {"AskQuestion(): ", "ShowModal(): ", "RequestTerminate()", "CloseStatusText()"})
    if (line.substr(0, trace.size()) == trace) return true;
  return false;
}

// Where nobody watches the screen, what the windows say also goes to the standard error, so that
// whoever started the program sees why it ended.
void LogLine(std::string_view line) {
  WriteLogFile(line);
  if (!winkit::OperatorPresent() && !IsWindowTrace(line))
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// A box nobody can answer is said on the standard error as text: a question with the answer it
// got.
void SayUnansweredBox(const winkit::BoxRequest& r, int answer) {
  std::fprintf(stderr, "%s\n", r.text.c_str());
  const bool question = (r.buttons & (winkit::kButtonYes | winkit::kButtonNo | winkit::kButtonRetry)) != 0;
  if (!question) return;
  const char* name = answer == winkit::kAnswerYes      ? "yes"
                     : answer == winkit::kAnswerNo     ? "no"
                     : answer == winkit::kAnswerRetry  ? "retry"
                     : answer == winkit::kAnswerIgnore ? "ignore"
                     : answer == winkit::kAnswerCancel ? "cancel"
                                                       : "ok";
  std::fprintf(stderr, "(answered %s: nobody is at the screen)\n", name);
}

// Without a display Qt's offscreen platform speaks of what it cannot do (raise a window, hints of
// its size) and of a missing runtime folder: noise for whoever reads the program's stderr. The
// runtime folder is given (private, as Qt wants it) and those lines are dropped; every other
// message goes to Qt's own handler.
QtMessageHandler g_qtHandler = nullptr;

void QuietOffscreenMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text.startsWith(QLatin1String("This plugin does not support"))) return;
  if (g_qtHandler) g_qtHandler(type, context, text);
}

void PrepareQuietOffscreenRun() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform == nullptr || (std::strcmp(platform, "offscreen") != 0 && std::strcmp(platform, "minimal") != 0))
    return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    const std::string folder = "/tmp/zk-runtime-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    struct stat st;
    // Only a folder of our own that nobody else may enter.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0)
      ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  g_qtHandler = qInstallMessageHandler(QuietOffscreenMessages);
}

}  // namespace

int RunServerProgram(int argc, char** argv, MAIN_WINDOW_SERVICES services) {
  winkit::PrepareWindowPlatform();
  PrepareQuietOffscreenRun();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Lumetra Server"));
  QApplication::setQuitOnLastWindowClosed(false);
  winkit::LoadQtTranslations();
  CatchStopSignals(&application);

  FormkitInterface ui;
  UIBridgeThunk bridge;
  winkit::SetLogSink(LogLine);
  winkit::SetUnansweredBoxSink(SayUnansweredBox);

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");

  int exitCode = SERVER_EXIT_OK;
  try {
    // Nobody sees the splash without a display: it does not hold up an unattended start.
    if (!winkit::OperatorPresent()) TLMXSplashScreen::SetActivationWait([](int) {});
    LMXSplashScreen = new TLMXSplashScreen();
    LMXSplashScreen->ShowSplash();

    TLMXMainDlg window(std::move(arguments), nullptr, std::move(services));
    if (window.Constructed()) {
      window.show();
      if (!winkit::Terminated()) application.exec();
    }
    exitCode = window.ExitCode();
  } catch (const std::exception& e) {
    winkit::BoxRequest box;
    box.caption = "Lumetra Server";
    box.text = e.what();
    box.type = winkit::kTypeError;
    winkit::AskQuestion(box);
    exitCode = SERVER_EXIT_FAILURE;
  }
  delete LMXSplashScreen;
  LMXSplashScreen = nullptr;
  winkit::FlushReleasedForms();
  winkit::SetLogSink({});
  winkit::SetUnansweredBoxSink({});
  return exitCode;
}
