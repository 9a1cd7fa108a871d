// Help by context id and the support web page. Help pages are HTML files beside the program
// (help/context-<id>.html, help/index.html for the contents), opened in the desktop's browser
// with xdg-open, started without a shell. A page that is missing gives the warning
// "ヘルプファイル%sが見つかりません。" with the page's path; one whose viewer cannot be started, an
// error box that says so. The support web page likewise when no browser starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace winkit {

// Starts a program detached, argv[0] being the program; answers whether it started. The default
// starts it without a shell and, where nobody could see a browser (no display), only logs. When
// the program ends with a failure soon after its start (xdg-open without a program for the page),
// failedLater runs on the window thread.
using LaterFailure = std::function<void()>;
using Launcher = std::function<bool(const std::vector<std::string>& argv, LaterFailure failedLater)>;
void SetLauncher(Launcher launcher);  // an empty function restores the default
bool Launch(const std::vector<std::string>& argv, LaterFailure failedLater = {});

std::string HelpPagePath(int context);
std::string HelpContentsPath();
// Opens the page of a context, or shows the "not found" warning; answers whether it opened.
bool ShowHelpContext(int context, QWidget* owner = nullptr);
bool ShowHelpContents(QWidget* owner = nullptr);

// The help context of a control (0: none, ask its parent).
void SetHelpContext(QWidget* widget, int context);
int HelpContextOf(const QWidget* widget);
// F1 on the form opens the help of the focused control (or of the form): ShowHelpOfFocus.
void InstallHelpKey(QWidget* form);
// Opens the help of the control that has the focus inside form, else of the form; answers
// whether a context was found and its page opened.
bool ShowHelpOfFocus(QWidget* form);

// True for an absolute http:// or https:// address with a host and nothing a browser or a
// command line could read as something else (no spaces or control characters).
bool IsWebAddress(std::string_view address);
// Opens a web page with the hourglass up while the browser starts. Addresses that are not web
// addresses are refused and logged; answers whether the browser was started (a browser that
// cannot be started is said in an error box).
bool OpenWebPage(std::string_view address, QWidget* owner = nullptr);

}  // namespace winkit
