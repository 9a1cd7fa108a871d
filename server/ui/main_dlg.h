// TLMXMainDlg: the server program's main window. It holds the operator's session settings, lets
// the operator pick an image file and the partitions of it to send, and on Start hands everything
// to the image operation, which runs the multicast send while the session progress window shows
// it. It also owns the process-wide pieces the rest of the program relies on: the engine front,
// the socket layer, the media-change callback, the log and error files and the run-time control
// file with the product texts and the registry keys.
//
// Everything runs on the window thread. A start-up that cannot go on (control file missing or
// damaged, a bad command line, no image operation) leaves Constructed() false with ExitCode() set
// and asks the application to end; the program entry then ends with that code.
//
// An unattended run (/AUTO) presses Start once on the first activation and ends the program when
// that Start is over: with exit code 0 after a session, with SERVER_EXIT_FAILURE when Start
// stopped before a session or the session failed (the reason is in the log).
#pragma once

#include <QtWidgets/QTreeWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/result_codes.h"
#include "server/settings/command_line.h"
#include "server/settings/load_run_time_control.h"
#include "server/ui/lng_form.h"
#include "server/ui/session_settings.h"

class CFSImageOperation;
class EngineF6;
class MCSERVER;
class MCSERVERUI;
class QAction;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

// Option bits of the image operation that the window sets and clears.
inline constexpr std::uint32_t OPT_CHECK_FILE_SYSTEM = 2;
inline constexpr std::uint32_t OPT_CHECK_BAD_SECTORS = 4;
inline constexpr std::uint32_t OPT_AUTO_RESIZE = 16;
inline constexpr std::uint32_t OPT_VERIFY_WRITES = 256;
inline constexpr std::uint32_t OPT_HIDE_AFTER_RESTORE = 8192;

// Help contexts of the main window.
inline constexpr int HELP_MAIN_WINDOW = 1;
inline constexpr int HELP_SUPPORT = 2;
inline constexpr int HELP_ADVANCED_OPTIONS = 9;
inline constexpr int HELP_START = 10;

// Message type of the engine error boxes of the main window.
inline constexpr std::uint32_t MAIN_ERROR_BOX_TYPE = 0x60;

// What the progress object of one session is made from.
struct SESSION_UI_REQUEST {
  MCSERVER* server = nullptr;
  CFSImageOperation* operation = nullptr;
  AUTO_START_SETTINGS autoStart;
  bool closeAfterwards = false;  // an unattended run: the main window closes with the progress window
  std::int32_t fullSpeedDelay = 0;
  std::int32_t fullSpeedThrottle = DEFAULT_FULL_SPEED_THROTTLE;
  QWidget* owner = nullptr;  // the main window
  // Where the session window keeps the bytes it has sent (0 from its start); null: not kept.
  std::uint64_t* bytesSent = nullptr;
};

class TLMXMainDlg;

// The pieces the main window makes through others; tests put their own in place.
struct MAIN_WINDOW_SERVICES {
  std::function<CFSImageOperation*(ZKRESULT* code)> createImageOperation;
  std::function<ZKRESULT(MCSERVER** server)> getServer;
  std::function<void()> releaseServer;
  // A progress object holding one reference, or null when it cannot be made.
  std::function<MCSERVERUI*(const SESSION_UI_REQUEST&)> createSessionUi;
  // Points the image store's media-change callback at the program's own.
  std::function<void()> installMediaChangeCallback;
  // Shows the advanced-options dialog over the window's session settings.
  std::function<void(TLMXMainDlg& window)> showAdvancedOptions;
};
MAIN_WINDOW_SERVICES DefaultMainWindowServices();

// The partition list: check boxes in the first column, whole-row selection, read-only texts.
// A press on an item's check box makes that item the selected and focused one; entering the list
// with rows and no selection selects the first row.
class TPartitionListView : public QTreeWidget {
 public:
  explicit TPartitionListView(QWidget* parent);
  // True when the point (viewport coordinates) lies on an item's check box.
  bool OnCheckBox(const QPoint& point) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
};

class TLMXMainDlg : public TlngForm {
 public:
  // arguments: the program's arguments after its name.
  explicit TLMXMainDlg(std::vector<std::string> arguments, QWidget* owner = nullptr,
                       MAIN_WINDOW_SERVICES services = DefaultMainWindowServices());
  ~TLMXMainDlg() override;

  bool Constructed() const { return constructed_; }
  // A stop signal: a session that runs ends as the operator's Stop ends it, and the program ends
  // once it has (at once when no session runs).
  void StopFromOutside();
  // The program's exit code: SERVER_EXIT_OK unless start-up or an unattended run failed.
  int ExitCode() const { return exitCode_; }

  // Handlers of the form and its controls.
  void FormCreate();
  void FormActivate();
  void txtImageFileKillFocus();
  void btnBrowseClick();
  void lvImagePartitionEnter();
  void btnSelectAllClick();
  void btnSelectNoneClick();
  void btnAdvancedOptionsClick();
  void btnStartClick();
  void mnuExitClick();
  void mnuContentsClick();
  void mnuContactInformationClick();
  void mnuSupportWebsiteClick();
  void mnuAboutClick();

  // The settings key (RegKey\LMX\Settings), for the advanced-options dialog.
  std::string GetSettingsKey() const { return control_.keys.settingsKey; }
  SessionSettings& Session() { return settings_.session; }
  const AUTO_START_SETTINGS& AutoStart() const { return settings_.autoStartSettings; }
  CFSImageOperation* Operation() const { return operation_; }
  const std::string& ImagePath() const { return imagePath_; }
  const std::string& HelpFile() const { return helpFile_; }
  const std::string& ProgramDirectory() const { return programDirectory_; }

  // Controls, named as the form declares them.
  QMenuBar* MainMenu;
  QMenu* mnuFile;
  QAction* mnuExit;
  QMenu* mnuHelp;
  QAction* mnuContents;
  QMenu* TechnicalSupport1;
  QAction* mnuContactInformation;
  QAction* mnuSupportWebsite;
  QAction* mnuSeparator;
  QAction* mnuAbout;
  QFrame* MenuBevel;
  QLabel* imgZKBanner;
  QLabel* lblSessionName;
  QLineEdit* txtSessionName;
  QLabel* lblImageFile;
  QLineEdit* txtImageFile;
  QPushButton* btnBrowse;
  QLabel* lblImageComments;
  QPlainTextEdit* memComments;
  TPartitionListView* lvImagePartition;
  QPushButton* btnSelectAll;
  QPushButton* btnSelectNone;
  QGroupBox* gbClientMode;
  QRadioButton* rbExpressMode;
  QRadioButton* rbCustomMode;
  QGroupBox* gbResizeOptions;
  QRadioButton* rbAutoResize;
  QRadioButton* rbLeaveResize;
  QPushButton* btnAdvancedOptions;
  QPushButton* btnStart;

  // The open-file dialog's filter and the caption of the boxes.
  QString ImageBrowseFilter() const { return browseFilter_; }

  // The image browser as the browse button shows it.
  std::unique_ptr<QFileDialog> MakeImageBrowse();

  // How the browse button asks for a file (tests answer it); an empty answer means none chosen.
  using FileChooser = std::function<QString(TLMXMainDlg& window, const QString& filter)>;
  static void SetFileChooser(FileChooser chooser);

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void BuildMenu();
  void SetHelpContexts();
  bool Start(std::vector<std::string> arguments);
  void LoadAdapterAddress();
  void ApplyOptionDefaults();
  void ResetOperation();

  bool ChangeImageFile(const std::string& path);
  bool LoadImageFile(const std::string& path, bool showComments);
  void ListImagePartitions(bool clearOnly);
  void AddPartitionItem(const struct PARTITION_ROW& row);
  void SetAllPartitionsChecked(bool checked);
  int CheckedCount() const;

  bool ValidateInputs();
  bool ApplySessionName();
  bool CheckPartitionFileSystems();
  void ApplyClientMode();
  void ApplyPartitionSelection();
  void ApplySessionOptions();
  ZKRESULT RunSession();
  // Start ended: an unattended run ends the program (failure true: with SERVER_EXIT_FAILURE).
  void StartFinished(bool failure);

  void Warn(const char* text, QWidget* focus);
  void FailStartUp(int exitCode);

  MAIN_WINDOW_SERVICES services_;
  bool constructed_ = true;
  int exitCode_ = 0;
  bool created_ = false;
  bool unattended_ = false;  // /AUTO: stays set after the first Start
  bool stopAsked_ = false;
  bool sentNothing_ = false;  // the last session ran to its end without sending a byte
  std::uint64_t bytesSent_ = kNotCounted;  // kept by the session window
  static constexpr std::uint64_t kNotCounted = ~std::uint64_t{0};
  bool activated_ = false;
  bool starting_ = false;
  bool toruvoEdition_ = false;

  RUN_TIME_CONTROL_LOAD control_;
  COMMAND_LINE_STATE settings_;
  std::string programDirectory_;
  std::string imagePath_;
  std::string helpFile_;
  std::string supportAddress_;
  QString browseFilter_;

  std::unique_ptr<EngineF6> engine_;
  CFSImageOperation* operation_ = nullptr;
  bool socketsStarted_ = false;
};
