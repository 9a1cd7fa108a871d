// The texts of the agent's windows, by the resource ids of their dialogs, controls, menu items
// and string table. Every window takes its texts from here.
#pragma once

#include <QtCore/QString>

namespace agentwin {

// Looks up a text by its resource id; an unknown id gives "".
QString Text(int id);

// Resource ids. Dialogs and the controls they hold.
enum TEXT_ID : int {
  // String table.
  IDS_ABOUTBOX = 101,                 // "&About ZKClient..."
  IDS_WINDOW_TITLE = 57344,           // the status window's caption, the log's start marker
  IDS_SPECIAL_CHARACTERS = 57434,     // log file names
  // About box (dialog 100).
  IDD_ABOUTBOX = 100,
  IDC_ABOUT_TEXT = 100001,
  // Status window (dialog 102).
  IDD_STATUS = 102,
  IDC_INTERFACE_LABEL = 102002,
  IDC_SERVER_LABEL = 102001,
  IDC_LOCAL_LABEL = 102003,
  IDC_MAC_LABEL = 102005,
  IDC_MINIMIZE_ON_STARTUP = 1031,
  IDC_HIDE_WHEN_MINIMIZED = 1025,
  IDC_PROPERTIES = 32774,
  IDC_CLOSE = 1032,
  // Tray menu (menu 131).
  ID_VIEW_STATUS = 32771,
  ID_ABOUT = 16,
  ID_CONFIGURE = 132774,
  ID_VIEW_LOG = 32773,
  ID_EXIT = 32775,
  // Property sheet and its pages (dialogs 103, 104, 105).
  IDS_PROPERTY_CAPTION = 1000,
  IDD_GENERAL = 103,
  IDC_PASSWORD_PROTECT = 103012,
  IDC_SAVE_LOG = 1009,
  IDC_LOG_NAME_LABEL = 103010,
  IDC_LOG_SIZE_LABEL = 103011,
  IDD_SECURITY = 104,
  IDC_PROMPT_SHUTDOWN = 1013,
  IDC_SHUTDOWN_WAIT_LABEL = 104014,
  IDC_SHUTDOWN_CONTINUE = 1015,
  IDC_SHUTDOWN_ABORT = 1024,
  IDC_PROMPT_EXEC = 1017,
  IDC_EXEC_WAIT_LABEL = 104018,
  IDC_EXEC_CONTINUE = 1019,
  IDC_EXEC_ABORT = 1020,
  IDD_TRANSPORT = 105,
  IDC_QUERY_DHCP = 1022,
  IDC_STATIC_IP = 1016,
  IDC_DHCP_OPTION_LABEL = 105023,
  IDC_CONSOLE_IP_LABEL = 105004,
  IDC_USE_DEFAULTS = 105099,
  // Password dialogs (136 prompt, 134 setting).
  IDD_PASSWORD_PROMPT = 136,
  IDC_ENTER_PASSWORD = 136012,
  IDD_SET_PASSWORD = 134,
  IDC_NEW_PASSWORD = 134012,
  IDC_CONFIRM_PASSWORD = 1027,
  // Confirmation (dialog 137).
  IDD_CONFIRM = 137,
  IDC_SHUTDOWN_QUESTION = 1034,
  IDC_SHUTDOWN_TIME = 1035,
  IDC_EXECUTE_QUESTION = 1036,
  IDC_EXECUTE_TIME = 1037,
  // Buttons shared by the dialogs.
  IDOK = 1,
  IDCANCEL = 2,
  IDYES = 6,
  IDNO = 7,
  // Messages.
  MSG_DECRYPT_ERROR = 200001,
  MSG_INVALID_PASSWORD = 200002,
  MSG_EMPTY_PASSWORD = 200003,
  MSG_PASSWORDS_DIFFER = 200004,
  MSG_ENCRYPT_ERROR = 200005,
  MSG_RESTART = 200006,
  MSG_LAUNCH_EDITOR = 200007,
  MSG_LOCATE_SERVER = 200008,
  MSG_CREATE_SOCKET = 200009,
  MSG_RANGE = 200010,           // "%1" low, "%2" high
  MSG_NOT_ADMIN = 200011,
  MSG_NO_AGENT = 200012,
  MSG_INVALID_SETTING = 200013,  // "%1" the setting
  MSG_SAVE_FAILED = 200014,
  MSG_STOP_DENIED = 200015,
  MSG_NOT_CONNECTED = 200016,
  MSG_TRAY_TIP = 200017,
  MSG_ADDRESS = 200018,
  MSG_NOT_SEATED = 200019,
  MSG_PASSWORD_WAIT = 200020,  // "%1" seconds
};

}  // namespace agentwin
