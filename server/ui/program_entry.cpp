#include "server/ui/program_entry.h"

#include <QtWidgets/QApplication>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/logging_file.h"
#include "server/settings/exit_codes.h"
#include "server/ui/formkit_interface.h"
#include "server/ui/splash.h"
#include "server/ui/ui_bridge_thunk.h"
#include "server/ui/window_kit.h"

namespace {

// Where nobody watches the screen, what the windows say also goes to the standard error, so that
// whoever started the program sees why it ended.
void LogLine(std::string_view line) {
  WriteLogFile(line);
  if (!winkit::OperatorPresent()) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

int RunServerProgram(int argc, char** argv, MAIN_WINDOW_SERVICES services) {
  winkit::PrepareWindowPlatform();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Lumetra Server"));
  QApplication::setQuitOnLastWindowClosed(false);

  FormkitInterface ui;
  UIBridgeThunk bridge;
  winkit::SetLogSink(LogLine);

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
  return exitCode;
}
