// The pieces the program's main window makes through others: the image operation, the multicast
// server, the session progress window, the media-change callback and the advanced-options dialog.
#include "server/multicast/mc_server.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/op_interfaces.h"
#include "server/ui/adv_options.h"
#include "server/ui/dlps_ui_callback.h"
#include "server/ui/main_dlg.h"
#include "server/ui/progress_window.h"

MAIN_WINDOW_SERVICES DefaultMainWindowServices() {
  MAIN_WINDOW_SERVICES services;
  services.createImageOperation = [](ZKRESULT* code) { return CreateImageOperation(code); };
  services.getServer = GetMcServer;
  services.releaseServer = ReleaseMcServer;
  // The window's own callback for every image the program opens; it lives as long as the process.
  // Its media prompts are refused with the progress window's box.
  services.installMediaChangeCallback = [] {
    static DLPS_UI_CALLBACK callback;
    g_mediaChangeCallback = &callback;
    SetRemovableMediaRefusal(ShowRemovableMediaRefusal);
  };
  services.createSessionUi = [](const SESSION_UI_REQUEST& r) -> MCSERVERUI* {
    auto* ui = new LMXMulticastServerUI(r.server, r.operation, r.autoStart, r.closeAfterwards, r.fullSpeedDelay,
                                        r.fullSpeedThrottle, r.owner);
    ui->ReportBytesSentTo(r.bytesSent);
    return ui;
  };
  services.showAdvancedOptions = [](TLMXMainDlg& window) {
    TLMXAdvOptsDlg dialog(&window, window.Session(), window.Operation(), window.GetSettingsKey());
    dialog.ShowModal();
  };
  return services;
}
