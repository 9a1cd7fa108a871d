/*
 * Keeps the wording of the windows in one constant table and finds a text by a linear search for
 * its id. All dialogs, controls, menu items and messages share this one range of numbers, so an id
 * must be unique across the whole table and not just within its dialog: the status window's button
 * has 32774, while the tray menu's Configure has 132774. Two ids may carry the same words, as the
 * two "Wait (seconds):" labels do, and each can then be reworded alone.
 */
#include "agent/window/window_texts.h"

#include <iterator>

namespace agentwin {

namespace {

// One row of the table. The text points to a string literal, so a row owns nothing and the table
// can be constexpr.
struct ENTRY {
  int id;
  const char* text;
};

// The system's own texts stand as the agent always showed them; the rest (marked "ours") are
// written for this program.
constexpr ENTRY kTexts[] = {
    {IDS_ABOUTBOX, "&About ZKClient..."},
    {IDS_WINDOW_TITLE, "Vantelmore Orvalis Agent"},
    {IDS_SPECIAL_CHARACTERS, "Special characters are not allowed in filename: \\ / : * ? \" < > |"},
    {IDD_ABOUTBOX, "About Vantelmore Orvalis Agent"},  // ours
    {IDC_ABOUT_TEXT, "Vantelmore Orvalis Agent Version 2.0"},
    {IDD_STATUS, "Vantelmore Orvalis Agent"},
    {IDC_INTERFACE_LABEL, "Interface:"},
    {IDC_SERVER_LABEL, "Server IP:"},
    {IDC_LOCAL_LABEL, "Local IP:"},
    {IDC_MAC_LABEL, "MAC Address:"},
    {IDC_MINIMIZE_ON_STARTUP, "&Minimize on startup"},
    {IDC_HIDE_WHEN_MINIMIZED, "&Hide when minimized"},
    {IDC_PROPERTIES, "&Properties"},
    {IDC_CLOSE, "&Close"},
    {ID_VIEW_STATUS, "View &Status"},
    {ID_ABOUT, "&About"},
    {ID_CONFIGURE, "&Configure"},
    {ID_VIEW_LOG, "View &Log"},
    {ID_EXIT, "E&xit"},
    {IDS_PROPERTY_CAPTION, "Vantelmore Orvalis Agent Configuration"},
    {IDD_GENERAL, "General"},
    {IDC_PASSWORD_PROTECT, "&Password Protect"},
    {IDC_SAVE_LOG, "&Save log information to a file"},
    {IDC_LOG_NAME_LABEL, "Log file name:"},        // ours
    {IDC_LOG_SIZE_LABEL, "Largest size (KB):"},    // ours
    {IDD_SECURITY, "Security"},
    {IDC_PROMPT_SHUTDOWN, "&Shutdown and Restart"},
    {IDC_SHUTDOWN_WAIT_LABEL, "Wait (seconds):"},  // ours
    {IDC_SHUTDOWN_CONTINUE, "&Continue"},
    {IDC_SHUTDOWN_ABORT, "A&bort"},
    {IDC_PROMPT_EXEC, "&Execute command line"},
    {IDC_EXEC_WAIT_LABEL, "Wait (seconds):"},      // ours
    {IDC_EXEC_CONTINUE, "Co&ntinue"},
    {IDC_EXEC_ABORT, "Abo&rt"},
    {IDD_TRANSPORT, "Transport"},
    {IDC_QUERY_DHCP, "Query &DHCP"},
    {IDC_STATIC_IP, "Static &IP Address"},
    {IDC_DHCP_OPTION_LABEL, "Option number:"},     // ours
    {IDC_CONSOLE_IP_LABEL, "Console address:"},    // ours
    {IDC_USE_DEFAULTS, "&Use Defaults"},
    {IDD_PASSWORD_PROMPT, "Password"},
    {IDC_ENTER_PASSWORD, "Enter &Password:"},
    {IDD_SET_PASSWORD, "Password Protect"},
    {IDC_NEW_PASSWORD, "&New Password:"},
    {IDC_CONFIRM_PASSWORD, "&Confirm Password:"},
    {IDD_CONFIRM, "Orvalis Agent"},
    {IDC_SHUTDOWN_QUESTION, "This system is going to shutdown. Do you want to continue?"},
    {IDC_SHUTDOWN_TIME, "Time remain to shutdown/restart this computer"},
    {IDC_EXECUTE_QUESTION, "This system is going to execute a command. Do you want to continue?"},
    {IDC_EXECUTE_TIME, "Time remaining before executing command"},
    {IDOK, "OK"},
    {IDCANCEL, "Cancel"},
    {IDYES, "&Yes"},
    {IDNO, "&No"},
    {MSG_DECRYPT_ERROR, "Error decrypting file."},
    {MSG_INVALID_PASSWORD, "Invalid password. Try again."},
    {MSG_EMPTY_PASSWORD, "Password fields must not be empty."},
    {MSG_PASSWORDS_DIFFER, "Passwords did not match."},
    {MSG_ENCRYPT_ERROR, "Error encrypting password."},
    {MSG_RESTART, "The Orvalis Agent is going to Restart..."},
    {MSG_LAUNCH_EDITOR, "Unable to launch the notepad.exe"},
    {MSG_LOCATE_SERVER, "Unable to locate the ZKServer"},
    {MSG_CREATE_SOCKET, "Unable to create socket"},
    // ours from here on
    {MSG_RANGE, "Please enter a number between %1 and %2."},
    {MSG_NOT_ADMIN,
     "Only root or a member of the agent's administrators' group may change the agent's settings or password."},
    {MSG_NO_AGENT, "The agent does not answer. Is the zkclient service running?"},
    {MSG_INVALID_SETTING, "The agent refused the value of %1."},
    {MSG_SAVE_FAILED, "The agent could not store its settings; see its log."},
    {MSG_STOP_DENIED, "Only root or a member of the agent's administrators' group may stop the agent."},
    {MSG_NOT_CONNECTED, "(no agent)"},
    {MSG_TRAY_TIP, "Vantelmore Orvalis Agent"},
    {MSG_ADDRESS, "-"},
    {MSG_NOT_SEATED, "Only the user at this computer may see the agent's status, settings and log."},
    {MSG_PASSWORD_WAIT, "Too many wrong passwords. Try again in %1 seconds."},
};

}  // namespace

// The text comes back as it stands in the table. An "&" still marks the shortcut letter for the
// menu or button that shows it, and "%1" and "%2" are still to be filled in with QString::arg:
// MSG_RANGE with 1 and 60 reads "Please enter a number between 1 and 60."
QString Text(int id) {
  // The first match ends the search, so a second row with the same id would never be shown. IDNO,
  // for example, passes the rows above it and stops at the one with 7, giving "&No".
  for (const auto& e : kTexts) {
    if (e.id == id) return QString::fromUtf8(e.text);
  }
  // An id without a row ends here with a null QString, for which isEmpty() is true; a new id that
  // was not given its row therefore shows up as a blank label, not as an error.
  return {};
}

}  // namespace agentwin
