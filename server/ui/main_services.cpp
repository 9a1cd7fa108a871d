// The pieces the program's main window makes through others: the image operation, the multicast
// server, the session progress window, the media-change callback and the advanced-options dialog.
#include "foundation/error_message.h"
#include "server/multicast/mc_server.h"
#include "server/ops/media_change_callback.h"
#include "server/ops/op_interfaces.h"
#include "server/ui/dlps_ui_callback.h"
#include "server/ui/main_dlg.h"
#include "server/ui/window_kit.h"

MAIN_WINDOW_SERVICES DefaultMainWindowServices() {
  MAIN_WINDOW_SERVICES services;
  services.createImageOperation = [](ZKRESULT* code) { return CreateImageOperation(code); };
  services.getServer = GetMcServer;
  services.releaseServer = ReleaseMcServer;
  // The window's own callback for every image the program opens; it lives as long as the process.
  services.installMediaChangeCallback = [] {
    static DLPS_UI_CALLBACK callback;
    g_mediaChangeCallback = &callback;
  };
  // Stand-ins until the progress window and the advanced-options dialog are linked: a session
  // cannot be shown, so Start says so and stops.
  services.createSessionUi = [](const SESSION_UI_REQUEST&) -> MCSERVERUI* {
    winkit::Log("DefaultMainWindowServices: the session progress window is not available");
    return nullptr;
  };
  services.showAdvancedOptions = [](TLMXMainDlg&) {
    winkit::Log("DefaultMainWindowServices: the advanced-options dialog is not available");
  };
  return services;
}
