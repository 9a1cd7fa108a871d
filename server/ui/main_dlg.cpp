/*
 * Runs the operator's window from start-up to the end of a session. Start, called by the
 * constructor, reads the run-time control and the command line, makes the image operation and
 * fills the form through FormCreate. Choosing an image goes through ChangeImageFile, which loads
 * it into operation_ and lists its partitions. btnStartClick checks the input, gets a server,
 * copies the form's state into operation_ and calls RunSession. The flags unattended_, starting_
 * and stopAsked_ are shared by StartFinished and StopFromOutside, which decide when the window
 * closes and with which exit code.
 */
#include "server/ui/main_dlg.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionViewItem>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/operations/engine_front.h"
#include "foundation/debug_log.h"
#include "foundation/error_message.h"
#include "foundation/format.h"
#include "foundation/logging_file.h"
#include "imagestore/part_store.h"
#include "server/multicast/mc_address.h"
#include "server/multicast/mc_server.h"
#include "net/zksock.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/partition_select.h"
#include "engine/operations/partition_text.h"
#include "server/settings/local_adapter.h"
#include "server/settings/registry_settings.h"
#include "engine/operations/run_time_control.h"
#include "server/ui/about_box.h"
#include "server/ui/build_id.h"
#include "server/ui/dlps_ui_callback.h"
#include "server/ui/form_controls.h"
#include "server/ui/help.h"
#include "server/ui/program_files.h"
#include "server/ui/splash.h"
#include "server/ui/status_dlg.h"
#include "server/ui/stop_signals.h"
#include "server/ui/window_kit.h"
#include "server/ui/window_text.h"

namespace {

constexpr int kSessionNameMax = 20;
// Counts characters in the path field and bytes in LoadImageFile; ToCp932 reserves four times as
// many bytes for its result.
constexpr int kImagePathMax = 260;
// Drive flag of removable, floppy and CD-ROM drives.
constexpr std::uint32_t kDriveRemovable = 1;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The log files refuse a symbolic link, anything but a regular file and a folder that is not
// there; they do it quietly at their first line, so the refusal is said here, on the standard
// error, where whoever started the program sees it. Drive paths (C:\...) are left to the log.
void SayIfLogRefused(const char* option, const std::string& path) {
  if (path.empty() || path[0] == '*' || path.find('\\') != std::string::npos ||
      (path.size() > 1 && path[1] == ':'))
    return;
  struct stat st;
  std::string why;
  // lstat looks at the link itself; stat would follow it and hide it. A file that does not exist
  // yet is no reason to refuse, so then the folder alone is tested, and a bare name such as
  // run.log has no folder part to test.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) why = "it is a symbolic link";
    else if (!S_ISREG(st.st_mode)) why = "it is not a regular file";
  } else {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      why = "its folder does not exist";
  }
  if (!why.empty())
    std::fprintf(stderr, "zklmx32: %s%s is refused (%s): nothing is written there\n", option, path.c_str(),
                 why.c_str());
}

TLMXMainDlg::FileChooser& Chooser() {
  static TLMXMainDlg::FileChooser chooser;
  return chooser;
}

// The image operation, the window's progress object and the partition objects are counted
// references; each holder releases its own.
template <typename T>
struct REF {
  T* p = nullptr;
  // Takes a reference of its own next to that of the giver and returns it in the destructor, so
  // the early returns and breaks in the functions below release it too. Copying is forbidden
  // because two copies would release one reference twice.
  explicit REF(T* object) : p(object ? object->AddRef() : nullptr) {}
  ~REF() {
    if (p) p->Release();
  }
  REF(const REF&) = delete;
  REF& operator=(const REF&) = delete;
};

std::string ToCp932(const QString& text) {
  std::array<char, 4 * kImagePathMax> buffer{};
  const std::size_t n = winkit::ToCp932Secret(text, buffer);
  return std::string(buffer.data(), n);
}

// The banner at the top right: the product's short name on a band of the program's colours.
QImage BannerPicture() {
  QImage image(160, 24, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient band(0, 0, 160, 0);
  band.setColorAt(0, QColor(0x10, 0x3a, 0x6e));
  band.setColorAt(1, QColor(0x3d, 0x8b, 0xc9));
  painter.fillRect(image.rect(), band);
  painter.setPen(Qt::white);
  QFont font = TlngForm::UiFont();
  font.setPointSize(11);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Lumetra"));
  return image;
}

// "%.1f" with thousands separators.
QString SizeText(double mb) {
  const std::string plain = zk::Format("%.1f", mb);
  return winkit::FromCp932(FormatNumberText(plain.c_str()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The partition list

TPartitionListView::TPartitionListView(QWidget* parent) : QTreeWidget(parent) {
  // A flat list with one selected row at a time. The check marks are separate from that selection:
  // they, not the highlighted row, decide what Start sends.
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAllColumnsShowFocus(true);
  header()->setSectionsClickable(false);
  header()->setSectionsMovable(false);
}

// Asks the style where it would draw the check box of the cell under point. HasCheckIndicator has
// to be added by hand, since the option describes the view in general and without the flag the
// style has no box to place.
bool TPartitionListView::OnCheckBox(const QPoint& point) const {
  const QModelIndex index = indexAt(point);
  if (!index.isValid() || index.column() != 0) return false;
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualRect(index);
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  const QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
  return box.contains(point);
}

void TPartitionListView::mousePressEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  const bool onBox = OnCheckBox(point);
  QTreeWidget::mousePressEvent(event);
  if (onBox) {
    if (QTreeWidgetItem* item = itemAt(point)) {
      setCurrentItem(item);
      item->setSelected(true);
    }
  }
}

void TPartitionListView::focusInEvent(QFocusEvent* event) {
  QTreeWidget::focusInEvent(event);
  // Gives keyboard users a row to start from; a row selected earlier is kept when the focus
  // returns.
  if (topLevelItemCount() > 0 && selectedItems().isEmpty()) {
    setCurrentItem(topLevelItem(0));
    topLevelItem(0)->setSelected(true);
  }
}

// ---------------------------------------------------------------------------------------------
// Construction and start-up

void TLMXMainDlg::SetFileChooser(FileChooser chooser) { Chooser() = std::move(chooser); }

TLMXMainDlg::TLMXMainDlg(std::vector<std::string> arguments, QWidget* owner, MAIN_WINDOW_SERVICES services)
    : TlngForm(owner), services_(std::move(services)) {
  setObjectName("TLMXMainDlg");
  // A main window: the application ends with it; it has minimise and maximise boxes.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  // The controls come first: Start ends in FormCreate, which fills them, and its message boxes
  // take this window as their owner.
  BuildControls();
  AdoptFormFont(this);
  // After a false result operation_ may be null, which is why FormActivate and btnStartClick
  // return at once when constructed_ is false.
  constructed_ = Start(std::move(arguments));
  if (!constructed_) winkit::RequestTerminate();
}

// The order matters: the run-time control gives the product name for the command line's texts, the
// defaults are set before ParseCommandLine may replace them, and the image operation exists before
// the steps that read its options. Each early return has first stored an exit code through
// FailStartUp.
bool TLMXMainDlg::Start(std::vector<std::string> arguments) {
  engine_ = std::make_unique<EngineF6>();
  settings_.throttleLevel = THROTTLE_LEVEL_NOT_GIVEN;
  engine_->Init(2, 2);
  programDirectory_ = winkit::ProgramFolder();

  control_ = LoadRunTimeControl(programDirectory_);
  if (!control_.ok) {
    winkit::MessageBoxByFlags(control_.message.text, control_.message.flags, control_.message.caption, this);
    FailStartUp(control_.exitCode);
    return false;
  }

  WinSockStartup(nullptr);
  // Tells the destructor whether WinSockCleanup is due; a failure of the run-time control returns
  // before this point.
  socketsStarted_ = true;

  settings_.autoStartSettings = AUTO_START_SETTINGS{};
  // -1 stands for "not given". If it is still there after the command line, the stored value is
  // read below; a given value, say 8, is used and stored instead.
  settings_.session.TimeToLive = -1;
  settings_.session.FullSpeedDelay = ReadFullSpeedDelay(GetSettingsKey());
  settings_.session.FullSpeedThrottle = DEFAULT_FULL_SPEED_THROTTLE;
  LoadAdapterAddress();

  const COMMAND_LINE_RESULT parsed = ParseCommandLine(
      arguments, settings_, DefaultCommandLineEnvironment(control_.texts.productName, programDirectory_));
  if (parsed.action == COMMAND_LINE_ACTION::ShowUsage && parsed.exitCode == SERVER_EXIT_OK &&
      !winkit::OperatorPresent()) {
    // The switch list asked for without a display is the program's output, once: no box repeats it.
    std::fputs(parsed.message.text.c_str(), stdout);
    std::fflush(stdout);
    FailStartUp(parsed.exitCode);
    return false;
  }
  if (parsed.action == COMMAND_LINE_ACTION::ShowUsage) {
    winkit::BoxRequest usage = winkit::DecodeBoxFlags(parsed.message.text, parsed.message.flags, parsed.message.caption);
    usage.columns = true;
    winkit::AskQuestion(usage, this);
    FailStartUp(parsed.exitCode);
    return false;
  }
  if (parsed.action != COMMAND_LINE_ACTION::Continue) {
    winkit::MessageBoxByFlags(parsed.message.text, parsed.message.flags, parsed.message.caption, this);
    FailStartUp(parsed.exitCode);
    return false;
  }
  // Kept apart from settings_.autoStart, which FormActivate clears before the session; unattended_
  // stays true so that StartFinished can close the program afterwards.
  unattended_ = settings_.autoStart;
  imagePath_ = settings_.imagePath;
  ResolveThrottle(settings_.throttleLevel);

  if (services_.installMediaChangeCallback) services_.installMediaChangeCallback();

  ZKRESULT code = ZK_OK;
  // Without a factory the pointer is null and code is still ZK_OK, which is why the branch below
  // puts in an error of its own before showing the box.
  operation_ = services_.createImageOperation ? services_.createImageOperation(&code) : nullptr;
  if (operation_ == nullptr) {
    // Without its image operation the window can do nothing: say why and end.
    if (code == ZK_OK) code = ERR_OUT_OF_MEMORY;
    winkit::Log(zk::Format("TLMXMainDlg: the image operation cannot be made (error %lu)", code));
    ShowEngineError(code, MAIN_ERROR_BOX_TYPE, 0, MSG_PARAM(), MSG_PARAM());
    FailStartUp(SERVER_EXIT_FAILURE);
    return false;
  }
  ResetOperation();
  ApplyOptionDefaults();

  if (settings_.session.TimeToLive != -1)
    WriteMaxTimeToLive(GetSettingsKey(), settings_.session.TimeToLive);
  else
    settings_.session.TimeToLive = ReadMaxTimeToLive(GetSettingsKey());
  // Written just when it differs from what is stored, that is, when the command line changed it.
  if (settings_.session.FullSpeedDelay != ReadFullSpeedDelay(GetSettingsKey()))
    WriteFullSpeedDelay(GetSettingsKey(), settings_.session.FullSpeedDelay);

  if (!settings_.errorFile.empty()) {
    SayIfLogRefused("/ERR=", settings_.errorFile);
    OpenErrorFile(settings_.errorFile, false);
  }
  if (!settings_.logFile.empty()) {
    SayIfLogRefused("/LOG=", settings_.logFile);
    OpenLogFile(settings_.logFile, false);
  }
  // The password of a protected image for the image store's prompts; the command line's copy goes.
  if (!settings_.imagePassword.empty()) {
    SetCommandLinePassword(settings_.imagePassword);
    // clear() alone would leave the characters in the string's buffer, so they are overwritten
    // first, while size() still gives their length.
    winkit::WipeMemory(settings_.imagePassword.data(), settings_.imagePassword.size());
    settings_.imagePassword.clear();
  }
  // Last, because it may load the image named on the command line, and that needs operation_ and,
  // for a protected image, the password handed over above.
  FormCreate();
  return true;
}

void TLMXMainDlg::FailStartUp(int exitCode) {
  // The settings' code: 0 only for the usage text asked for with /?.
  exitCode_ = exitCode;
}

void TLMXMainDlg::LoadAdapterAddress() {
  // The stored address counts only if IsLocalAdapterText accepts it; otherwise the address of
  // adapter record 0 is used.
  const std::string dotted = ReadNetAdapterIP(GetSettingsKey());
  if (IsLocalAdapterText(dotted.c_str()))
    settings_.session.AdapterAddress = TextToAddress(dotted.c_str()).address;
  else
    settings_.session.AdapterAddress = GetAdapterAddressRecord(0).address;
}

void TLMXMainDlg::ApplyOptionDefaults() {
  SessionSettings& s = settings_.session;
  // Combines the command line with the options the new operation starts with. For verifying and
  // hiding, either source is enough to switch them on. For the two checks the command line wins:
  // checkBadSectors forces SkipBadSectorCheck to false, ignoreFileSystemCheck forces
  // CheckFileSystem to false, and without them the operation's own option decides.
  s.VerifyWrites = settings_.verifyWrites || operation_->IsOptionSet(OPT_VERIFY_WRITES);
  s.SkipBadSectorCheck = settings_.checkBadSectors ? false : !operation_->IsOptionSet(OPT_CHECK_BAD_SECTORS);
  s.CheckFileSystem = settings_.ignoreFileSystemCheck ? false : operation_->IsOptionSet(OPT_CHECK_FILE_SYSTEM);
  // When this is true, HideAfterRestore is left alone here, and ApplySessionOptions does not touch
  // OPT_HIDE_AFTER_RESTORE either.
  toruvoEdition_ = GetFeatureInt("OEMFeatures", "ToruvoSE", 0) != 0;
  if (!toruvoEdition_)
    s.HideAfterRestore = settings_.hideAfterRestore || operation_->IsOptionSet(OPT_HIDE_AFTER_RESTORE);
}

void TLMXMainDlg::ResetOperation() {
  // Runs before the first session and after each one. The server is given back first, even with no
  // operation; btnStartClick asks for one anew on the next Start.
  if (services_.releaseServer) services_.releaseServer();
  if (operation_ == nullptr) return;
  operation_->SetMulticast(true);
  operation_->SetMulticastClient(false);
  operation_->SetInterfaceAddressText("");
  operation_->SetSecondAddressText("");
}

TLMXMainDlg::~TLMXMainDlg() {
  // The operation goes first and engine_ last, so the engine and the sockets still exist while the
  // operation is released.
  if (operation_) operation_->Release();
  operation_ = nullptr;
  if (theDbgMgr) theDbgMgr->Uninit();
  if (!settings_.errorFile.empty()) CloseErrorFile();
  if (!settings_.logFile.empty()) CloseLogFile();
  if (socketsStarted_) WinSockCleanup();
  engine_.reset();
}

// ---------------------------------------------------------------------------------------------
// The form

void TLMXMainDlg::BuildControls() {
  // Set before the first SetAnchors, which takes the form's size of that moment as the base. The
  // coordinates below are laid out for a width of 623 pixels.
  SetClientSize(623, 462, true);
  BuildMenu();
  const int top = MainMenu->sizeHint().height();

  MenuBevel = new QFrame(this);
  MenuBevel->setObjectName("MenuBevel");
  MenuBevel->setFrameShape(QFrame::HLine);
  MenuBevel->setFrameShadow(QFrame::Sunken);
  MenuBevel->setGeometry(0, top, 623, 2);

  imgZKBanner = new QLabel(this);
  imgZKBanner->setObjectName("imgZKBanner");
  imgZKBanner->setPixmap(QPixmap::fromImage(BannerPicture()));
  imgZKBanner->setGeometry(623 - 8 - 160, top + 10, 160, 24);

  auto label = [this](const char* name, const char* text, int x, int y, int w) {
    auto* l = new QLabel(U(text), this);
    l->setObjectName(name);
    l->setGeometry(x, y, w, 20);
    return l;
  };
  // The rows below count from here. A menu bar 22 pixels high gives y0 = 32, so the partition list
  // starts at 176, the selection buttons at 332 and the group boxes at 366.
  const int y0 = top + 10;
  lblSessionName = label("lblSessionName", "セッション名(&N):", 8, y0 + 2, 140);
  txtSessionName = new QLineEdit(this);
  txtSessionName->setObjectName("txtSessionName");
  txtSessionName->setGeometry(150, y0, 200, 24);
  lblSessionName->setBuddy(txtSessionName);

  lblImageFile = label("lblImageFile", "イメージファイル(&I):", 8, y0 + 32, 140);
  txtImageFile = new QLineEdit(this);
  txtImageFile->setObjectName("txtImageFile");
  txtImageFile->setGeometry(150, y0 + 30, 420, 24);
  // Lets eventFilter see the field lose the focus, at which point a typed path is loaded.
  txtImageFile->installEventFilter(this);
  lblImageFile->setBuddy(txtImageFile);
  btnBrowse = new QPushButton(U("..."), this);
  btnBrowse->setObjectName("btnBrowse");
  btnBrowse->setGeometry(576, y0 + 30, 39, 24);
  connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });

  lblImageComments = label("lblImageComments", "イメージファイルのコメント", 8, y0 + 62, 300);
  memComments = new QPlainTextEdit(this);
  memComments->setObjectName("memComments");
  memComments->setReadOnly(true);
  memComments->setGeometry(8, y0 + 84, 607, 52);

  lvImagePartition = new TPartitionListView(this);
  lvImagePartition->setObjectName("lvImagePartition");
  lvImagePartition->setGeometry(8, y0 + 144, 607, 150);
  const std::array<std::pair<const char*, int>, 8> columns{{{"レター", 60},
                                                            {"ラベル", 95},
                                                            {"種類", 70},
                                                            {"状況", 70},
                                                            {"サイズMB", 75},
                                                            {"使用MB", 75},
                                                            {"空きMB", 75},
                                                            {"基本/論理", 70}}};
  QStringList headers;
  for (const auto& c : columns) headers << U(c.first);
  lvImagePartition->setHeaderLabels(headers);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) lvImagePartition->setColumnWidth(i, columns[i].second);
  // Columns 4 to 6 hold the sizes; AddPartitionItem aligns the same indexes, so a column inserted
  // before them has to be allowed for in both places.
  for (int i = 4; i <= 6; ++i) lvImagePartition->headerItem()->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);

  const int yb = y0 + 300;
  btnSelectAll = new QPushButton(U("すべて選択(&L)"), this);
  btnSelectAll->setObjectName("btnSelectAll");
  btnSelectAll->setGeometry(8, yb, 110, 26);
  connect(btnSelectAll, &QPushButton::clicked, this, [this] { btnSelectAllClick(); });
  btnSelectNone = new QPushButton(U("選択なし(&O)"), this);
  btnSelectNone->setObjectName("btnSelectNone");
  btnSelectNone->setGeometry(124, yb, 110, 26);
  connect(btnSelectNone, &QPushButton::clicked, this, [this] { btnSelectNoneClick(); });

  const int yg = yb + 34;
  gbClientMode = new QGroupBox(U("クライアントモード"), this);
  gbClientMode->setObjectName("gbClientMode");
  gbClientMode->setGeometry(8, yg, 180, 72);
  rbExpressMode = new QRadioButton(U("自動(&E)"), gbClientMode);
  rbExpressMode->setObjectName("rbExpressMode");
  rbExpressMode->setGeometry(10, 20, 160, 22);
  rbCustomMode = new QRadioButton(U("カスタム(&C)"), gbClientMode);
  rbCustomMode->setObjectName("rbCustomMode");
  rbCustomMode->setGeometry(10, 44, 160, 22);

  gbResizeOptions = new QGroupBox(U("サイズ変更オプション"), this);
  gbResizeOptions->setObjectName("gbResizeOptions");
  gbResizeOptions->setGeometry(196, yg, 290, 72);
  rbAutoResize = new QRadioButton(U("サイズを自動的に調整します(&R)"), gbResizeOptions);
  rbAutoResize->setObjectName("rbAutoResize");
  rbAutoResize->setGeometry(10, 20, 270, 22);
  rbLeaveResize = new QRadioButton(U("元のサイズで復元/コピーする(&U)"), gbResizeOptions);
  rbLeaveResize->setObjectName("rbLeaveResize");
  rbLeaveResize->setGeometry(10, 44, 270, 22);

  btnAdvancedOptions = new QPushButton(U("拡張(&A)"), this);
  btnAdvancedOptions->setObjectName("btnAdvancedOptions");
  btnAdvancedOptions->setGeometry(512, yg + 6, 103, 26);
  connect(btnAdvancedOptions, &QPushButton::clicked, this, [this] { btnAdvancedOptionsClick(); });
  btnStart = new QPushButton(U("起動(&S)"), this);
  btnStart->setObjectName("btnStart");
  btnStart->setGeometry(512, yg + 40, 103, 26);
  btnStart->setDefault(true);
  btnStart->setAutoDefault(true);
  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });

  winkit::TabToCheckedRadio({rbExpressMode, rbCustomMode});
  winkit::TabToCheckedRadio({rbAutoResize, rbLeaveResize});

  // The menu line, the image path, the comment and the partition list grow with the window; the
  // banner and the buttons on the right keep to its right edge, the rows below the list to its
  // bottom.
  SetAnchors(MainMenu, kAnchorLeft | kAnchorTop | kAnchorRight);
  SetAnchors(MenuBevel, kAnchorLeft | kAnchorTop | kAnchorRight);
  SetAnchors(imgZKBanner, kAnchorTop | kAnchorRight);
  SetAnchors(txtImageFile, kAnchorLeft | kAnchorTop | kAnchorRight);
  SetAnchors(btnBrowse, kAnchorTop | kAnchorRight);
  SetAnchors(memComments, kAnchorLeft | kAnchorTop | kAnchorRight);
  SetAnchors(lvImagePartition, kAnchorLeft | kAnchorTop | kAnchorRight | kAnchorBottom);
  for (QWidget* w : std::initializer_list<QWidget*>{btnSelectAll, btnSelectNone, gbClientMode, gbResizeOptions})
    SetAnchors(w, kAnchorLeft | kAnchorBottom);
  SetAnchors(btnAdvancedOptions, kAnchorRight | kAnchorBottom);
  SetAnchors(btnStart, kAnchorRight | kAnchorBottom);
}

void TLMXMainDlg::BuildMenu() {
  MainMenu = new QMenuBar(this);
  MainMenu->setObjectName("MainMenu");
  // Keeps the bar inside the window on desktops that would show it elsewhere; BuildControls places
  // the rows below its height.
  MainMenu->setNativeMenuBar(false);
  mnuFile = MainMenu->addMenu(U("ファイル(&F)"));
  mnuFile->setObjectName("mnuFile");
  mnuExit = mnuFile->addAction(U("終了(&X)"));
  mnuExit->setObjectName("mnuExit");
  connect(mnuExit, &QAction::triggered, this, [this] { mnuExitClick(); });
  mnuHelp = MainMenu->addMenu(U("ヘルプ(&H)"));
  mnuHelp->setObjectName("mnuHelp");
  mnuContents = mnuHelp->addAction(U("目次(&C)"));
  mnuContents->setObjectName("mnuContents");
  connect(mnuContents, &QAction::triggered, this, [this] { mnuContentsClick(); });
  TechnicalSupport1 = mnuHelp->addMenu(U("テクニカルサポート(&T)"));
  TechnicalSupport1->setObjectName("TechnicalSupport1");
  mnuContactInformation = TechnicalSupport1->addAction(U("お問い合わせ先(&C)"));
  mnuContactInformation->setObjectName("mnuContactInformation");
  connect(mnuContactInformation, &QAction::triggered, this, [this] { mnuContactInformationClick(); });
  mnuSupportWebsite = TechnicalSupport1->addAction(U("サポートWebサイト(&S)"));
  mnuSupportWebsite->setObjectName("mnuSupportWebsite");
  connect(mnuSupportWebsite, &QAction::triggered, this, [this] { mnuSupportWebsiteClick(); });
  mnuSeparator = mnuHelp->addSeparator();
  mnuAbout = mnuHelp->addAction(U("バージョン情報(&A)..."));
  mnuAbout->setObjectName("mnuAbout");
  connect(mnuAbout, &QAction::triggered, this, [this] { mnuAboutClick(); });
  MainMenu->setGeometry(0, 0, 623, MainMenu->sizeHint().height());
}

void TLMXMainDlg::FormCreate() {
  // created_ stops a second run, which would overwrite what the operator has entered with the
  // settings of the start.
  if (!constructed_ || created_) return;
  created_ = true;
  rbExpressMode->setToolTip(U("選択したディスクの内容を置き換えます。"));
  rbCustomMode->setToolTip(U("クライアントは空き領域を選択できます。"));
  (settings_.customClientMode ? rbCustomMode : rbExpressMode)->setChecked(true);
  (settings_.resizeProportionally ? rbAutoResize : rbLeaveResize)->setChecked(true);

  memComments->clear();
  txtSessionName->setText(QString::fromUtf8(settings_.sessionName.c_str()));
  if (imagePath_.empty())
    ListImagePartitions(true);
  else
    ChangeImageFile(imagePath_);

  if (!control_.texts.productName.empty()) setWindowTitle(QString::fromUtf8(control_.texts.productName.c_str()));
  // The menu bar is no control of the client area: fit below it, then keep the size as the least.
  MainMenu->hide();
  // FitClientToControls leaves out hidden controls. With a menu bar 22 high the bevel starts at y
  // 22 and the group boxes end at 438, so the height becomes 438 + 22 = 460; the bevel runs from x
  // 0 to 623, so the width stays 623.
  FitClientToControls();
  MainMenu->show();
  setMinimumSize(size());
  // setMaxLength also cuts text that is already there, so a longer session name from the settings
  // ends at 20 characters.
  txtSessionName->setMaxLength(kSessionNameMax);
  txtImageFile->setMaxLength(kImagePathMax);
  browseFilter_ = QString::fromUtf8(zk::Format("%sファイル(*.zki)|*.zki|", control_.texts.imagingShortName).c_str());

  // The support page is a setting of the edition; without one the menu item is disabled.
  std::array<char, 260> address{};
  GetFeatureString("LMXFeatures", "SupportWebsite", "", address.data(), static_cast<std::uint32_t>(address.size()));
  supportAddress_ = address.data();
  // The same test that OpenWebPage makes, so the address of an enabled item is not refused there.
  mnuSupportWebsite->setEnabled(winkit::IsWebAddress(supportAddress_));
  CentreOnScreen();
}

void TLMXMainDlg::SetHelpContexts() {
  for (QWidget* w : std::initializer_list<QWidget*>{this, txtSessionName, txtImageFile, btnBrowse, gbClientMode,
                                                    rbExpressMode, rbCustomMode, gbResizeOptions, rbAutoResize,
                                                    rbLeaveResize, lvImagePartition, memComments, btnSelectAll,
                                                    btnSelectNone, mnuFile, mnuHelp})
    winkit::SetHelpContext(w, HELP_MAIN_WINDOW);
  winkit::SetHelpContext(btnAdvancedOptions, HELP_ADVANCED_OPTIONS);
  winkit::SetHelpContext(btnStart, HELP_START);
  winkit::SetHelpContext(TechnicalSupport1, HELP_SUPPORT);
}

void TLMXMainDlg::showEvent(QShowEvent* event) {
  TlngForm::showEvent(event);
  // The first activation may come before the window system reports one (offscreen).
  if (!activated_) QMetaObject::invokeMethod(this, [this] { FormActivate(); }, Qt::QueuedConnection);
}

void TLMXMainDlg::changeEvent(QEvent* event) {
  TlngForm::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

// Reached by the queued call from showEvent and by window activation, so it can run more than
// once. The splash screen and the automatic start are handled once, because their pointer and flag
// are cleared before they are acted on.
void TLMXMainDlg::FormActivate() {
  if (!constructed_) return;
  activated_ = true;
  helpFile_ = winkit::HelpContentsPath();
  SetHelpContexts();
  winkit::InstallHelpKey(this);
  if (LMXSplashScreen != nullptr) {
    TLMXSplashScreen* splash = LMXSplashScreen;
    // Cleared before hide() and close(), whose events may activate this window again and would
    // then meet a splash screen about to be deleted.
    LMXSplashScreen = nullptr;
    splash->hide();
    splash->close();
    delete splash;
  }
  // A stop signal that came while the program started: nothing is started.
  if (StopSignalled()) return StopFromOutside();
  if (settings_.autoStart) {
    // Cleared first: the session runs message loops in which the window may be activated again.
    settings_.autoStart = false;
    btnStartClick();
  }
}

void TLMXMainDlg::closeEvent(QCloseEvent* event) {
  // Closing the main window ends the application; a session on the stack finishes first.
  event->accept();
  winkit::CloseMainForm(this);
}

// Escape does not close the main window: what the operator entered would be gone without a
// question. Its exits are 終了 and the close box.
void TLMXMainDlg::reject() {}

bool TLMXMainDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == txtImageFile && event->type() == QEvent::FocusOut) txtImageFileKillFocus();
  return TlngForm::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// The image file and its partitions

bool TLMXMainDlg::ChangeImageFile(const std::string& path) {
  // Stored even when loading fails: txtImageFileKillFocus compares with it, so leaving the field
  // again does not retry the same bad path.
  imagePath_ = path;
  if (path.empty()) {
    memComments->clear();
    ListImagePartitions(true);
    return false;
  }
  const bool loaded = LoadImageFile(path, true);
  ListImagePartitions(!loaded);
  return loaded;
}

// Works in two steps. The first, a read-only opening, looks just for a split image on a removable
// drive; if the opening fails, nothing is said, and the result of SetImageFile decides. The path
// field is set on success, while a failure leaves the typed path there for correction.
bool TLMXMainDlg::LoadImageFile(const std::string& path, bool showComments) {
  const std::string copy = path.substr(0, kImagePathMax);
  int error = 0;
  if (PartStore* store = PartStoreOpenReadOnly(copy.c_str(), nullptr, &error)) {
    std::uint32_t flags = 0;
    const bool removable = FileSysGetDriveFlags(copy.c_str(), &flags) && (flags & kDriveRemovable) != 0;
    const bool split = store->GetSpanCount() >= 2;
    store->Release();
    // Both must hold: a split image on a fixed disk and an image in one part on a removable drive
    // go on.
    if (removable && split) {
      winkit::MessageBoxByFlags("リムーバブルメディアにより分割されたイメージのLumetraはサポートされていません。",
                                winkit::kFlagIconError | winkit::kFlagOk, "エラー", this);
      memComments->clear();
      return false;
    }
  }
  const ZKRESULT code = operation_->SetImageFile(copy.c_str());
  if (code != ZK_OK) {
    winkit::Log(zk::Format("TLMXMainDlg: the image %s cannot be used (error %lu)", copy, code));
    memComments->clear();
  } else {
    txtImageFile->setText(QString::fromUtf8(copy.c_str()));
    const char* description = showComments ? operation_->GetDescription() : nullptr;
    memComments->setPlainText(description ? winkit::FromCp932(description) : QString());
  }
  return code == ZK_OK;
}

void TLMXMainDlg::ListImagePartitions(bool clearOnly) {
  lvImagePartition->clear();
  if (clearOnly) {
    lvImagePartition->setEnabled(false);
    btnSelectAll->setEnabled(false);
    btnSelectNone->setEnabled(false);
  } else {
    lvImagePartition->setEnabled(true);
    REF<CFSInfo> info(operation_->GetSourceInfo());
    REF<CPartitionSelect> selection(operation_->GetPartitionSelect());
    if (info.p && selection.p) {
      // Numbers run from first to last inclusive: 1 and 3 give 1, 2, 3. The test for 0 ends the
      // loop at once when the first number is 0, and also if n wraps round.
      for (std::uint32_t n = info.p->GetFirstPartition(); n <= info.p->GetLastPartition() && n != 0; ++n) {
        PARTITION_ROW row{};
        // The first partition that cannot be described ends the listing; the rows already added
        // stay.
        if (FillPartitionRow(n, &row, info.p, selection.p->IsSelected(n), selection.p->GetSelectedSize(n)) != ZK_OK)
          break;
        AddPartitionItem(row);
      }
    } else {
      winkit::Log("TLMXMainDlg: the image operation has no source information or selection");
    }
    const bool rows = lvImagePartition->topLevelItemCount() > 0;
    btnSelectAll->setEnabled(rows);
    btnSelectNone->setEnabled(rows);
  }
  // An automatic start has nobody to tick rows, so all are checked. Otherwise a single partition
  // is checked, since there is no choice to make, and two or more start unchecked.
  if (settings_.autoStart)
    SetAllPartitionsChecked(true);
  else if (lvImagePartition->topLevelItemCount() == 1)
    lvImagePartition->topLevelItem(0)->setCheckState(0, Qt::Checked);
}

void TLMXMainDlg::AddPartitionItem(const PARTITION_ROW& row) {
  // A partition already selected in the operation gets no row, so a row's index does not tell its
  // partition number.
  if (row.selected) return;
  auto* item = new QTreeWidgetItem(lvImagePartition);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(0, Qt::Unchecked);
  item->setText(0, winkit::FromCp932(row.letterText));
  item->setText(1, winkit::FromCp932(row.label));
  item->setText(2, winkit::FromCp932(row.typeName));
  item->setText(3, winkit::FromCp932(row.stateText));
  item->setText(4, SizeText(row.sizeMB));
  item->setText(5, SizeText(row.usedMB));
  item->setText(6, SizeText(row.freeMB));
  item->setText(7, winkit::FromCp932(row.kindText));
  for (int i = 4; i <= 6; ++i) item->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
  // ApplyPartitionSelection reads the number back from here: with partition 1 left out, row 0 may
  // stand for partition 2.
  item->setData(0, Qt::UserRole, row.number);
}

void TLMXMainDlg::SetAllPartitionsChecked(bool checked) {
  for (int i = 0; i < lvImagePartition->topLevelItemCount(); ++i)
    lvImagePartition->topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

int TLMXMainDlg::CheckedCount() const {
  int count = 0;
  for (int i = 0; i < lvImagePartition->topLevelItemCount(); ++i)
    if (lvImagePartition->topLevelItem(i)->checkState(0) == Qt::Checked) ++count;
  return count;
}

void TLMXMainDlg::txtImageFileKillFocus() {
  const std::string text = txtImageFile->text().toStdString();
  // Unchanged text is not loaded again, so a mere pass through the field keeps the check marks.
  if (text != imagePath_) ChangeImageFile(text);
}

void TLMXMainDlg::btnBrowseClick() {
  QString chosen;
  if (Chooser()) {
    chosen = Chooser()(*this, browseFilter_);
  } else if (winkit::OperatorPresent()) {
    auto dialog = MakeImageBrowse();
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) chosen = dialog->selectedFiles().front();
  }
  if (chosen.isEmpty()) return;
  const std::string path = chosen.toStdString();
  if (ChangeImageFile(path)) {
    txtImageFile->setText(chosen);
  } else {
    // Unlike a typed path, a browsed file that cannot be used is dropped everywhere: the field,
    // imagePath_ and the operation's path are emptied together, so they agree.
    txtImageFile->clear();
    imagePath_.clear();
    operation_->SetImageFile("");
  }
}

std::unique_ptr<QFileDialog> TLMXMainDlg::MakeImageBrowse() {
  // "name(*.zki)|*.zki|" becomes the dialog's "name (*.zki)".
  auto dialog = winkit::MakeOpenFileDialog(this, browseFilter_.section('|', 0, 0));
  dialog->setObjectName("ImageBrowse");
  return dialog;
}

void TLMXMainDlg::lvImagePartitionEnter() {
  if (lvImagePartition->topLevelItemCount() > 0 && lvImagePartition->selectedItems().isEmpty()) {
    lvImagePartition->setCurrentItem(lvImagePartition->topLevelItem(0));
    lvImagePartition->topLevelItem(0)->setSelected(true);
  }
}

void TLMXMainDlg::btnSelectAllClick() { SetAllPartitionsChecked(true); }
void TLMXMainDlg::btnSelectNoneClick() { SetAllPartitionsChecked(false); }

// ---------------------------------------------------------------------------------------------
// Start

void TLMXMainDlg::Warn(const char* text, QWidget* focus) {
  winkit::MessageBoxByFlags(text, winkit::kFlagIconWarning | winkit::kFlagOk, "警告", this);
  // After the box, which holds the focus while it is open.
  if (focus) focus->setFocus();
}

bool TLMXMainDlg::ValidateInputs() {
  if (txtSessionName->text().isEmpty()) {
    Warn("セッション名を指定してください。", txtSessionName);
    return false;
  }
  if (txtImageFile->text().isEmpty()) {
    Warn("イメージファイル名を指定してください。", txtImageFile);
    return false;
  }
  // ChangeImageFile may have failed and left the typed text in the field, so a filled field is not
  // enough; the operation must be able to load the image's information.
  if (operation_->LoadImageInfo() != ZK_OK) {
    Warn("選択したイメージファイルは、有効なイメージファイルではありません。", txtImageFile);
    return false;
  }
  if (CheckedCount() == 0) {
    Warn("パーティションを1つ以上選択してください。", lvImagePartition);
    return false;
  }
  return true;
}

// Runs one session from the input check to the clean-up. The selection has to be applied before
// CheckPartitionFileSystems, which looks at selected partitions alone, and the options are set
// last before RunSession. Once past the guard, each way out goes through StartFinished, which
// decides whether the program ends.
void TLMXMainDlg::btnStartClick() {
  // One Start at a time: a session runs message loops in which the button could be pressed again.
  if (starting_ || !constructed_) return;
  starting_ = true;
  // The destructor resets starting_ on each way out, after StartFinished has returned; a flag left
  // true would block later Starts.
  struct CLEAR {
    bool& flag;
    ~CLEAR() { flag = false; }
  } clear{starting_};

  if (!ValidateInputs()) return StartFinished(true);

  ZKRESULT code = ZK_OK;
  {
    auto* status = new TLMXStatusDlg(this, ZKString(u"DHCPサーバーの検索中..."), ZKString(u"Lumetra"));
    status->ShowNow();
    MCSERVER* server = nullptr;
    // A missing service and a success without a server both become errors, so ZK_OK after this
    // block means that the operation has been given a server.
    code = services_.getServer ? services_.getServer(&server) : ERR_OP_NOT_AVAILABLE;
    if (code == ZK_OK && server != nullptr) operation_->SetServer(server);
    if (code == ZK_OK && server == nullptr) code = ERR_MCAST_DRIVER;
    status->hide();
    delete status;
  }
  if (code != ZK_OK) {
    if (services_.releaseServer) services_.releaseServer();
    ShowEngineError(code, MAIN_ERROR_BOX_TYPE, 0, MSG_PARAM(), MSG_PARAM());
    return StartFinished(true);
  }
  ApplyClientMode();
  if (!ApplySessionName()) return StartFinished(true);
  // The rows checked now are the partitions whose file systems are checked.
  ApplyPartitionSelection();
  if (!CheckPartitionFileSystems()) return StartFinished(true);
  ApplySessionOptions();

  code = RunSession();
  // SetDefaults comes first, so the multicast settings of ResetOperation are the last ones written
  // and hold for the next Start.
  operation_->SetDefaults();
  ResetOperation();
  // The progress window enables the main window again only when it closes the usual way; a
  // session that could not start leaves it to us.
  setEnabled(true);
  // An unattended run that sent the image to nobody did not do its job.
  StartFinished(code != ZK_OK || sentNothing_);
}

void TLMXMainDlg::StopFromOutside() {
  // Repeated signals count once. During a Start the request is just noted, and StartFinished
  // closes the window later. Outside a Start the window closes here: an unattended program gets
  // the failure code, an attended one keeps the exit code it has.
  if (stopAsked_) return;
  stopAsked_ = true;
  winkit::Log("TLMXMainDlg: stop asked from outside");
  // A Start under way ends the program when it is over.
  if (starting_) return;
  if (unattended_ || settings_.autoStart) {
    exitCode_ = SERVER_EXIT_FAILURE;
    winkit::Log("TLMXMainDlg: the unattended session did not run to its end");
  }
  winkit::CloseMainForm(this);
}

// With an operator the window stays open unless a stop was asked for meanwhile; it then closes
// with the exit code unchanged. Unattended, the window closes in each case, and failure decides
// the code: a session that sent nothing gives SERVER_EXIT_FAILURE although it returned ZK_OK.
void TLMXMainDlg::StartFinished(bool failure) {
  if (stopAsked_ && !unattended_) {
    winkit::CloseMainForm(this);
    return;
  }
  if (!unattended_) return;
  if (failure) {
    exitCode_ = SERVER_EXIT_FAILURE;
    winkit::Log("TLMXMainDlg: the unattended session did not run to its end");
  }
  winkit::CloseMainForm(this);
}

void TLMXMainDlg::ApplyClientMode() {
  if (rbCustomMode->isChecked()) {
    if (!operation_->IsCustomClientMode()) operation_->SetCustomClientMode(true);
  } else if (operation_->IsCustomClientMode()) {
    operation_->SetCustomClientMode(false);
  }
}

bool TLMXMainDlg::ApplySessionName() {
  // The operation takes the name in code page 932, not in the UTF-8 of the settings. Setting and
  // checking are two calls, and a failure of either gives the same warning.
  const std::string name = ToCp932(txtSessionName->text());
  ZKRESULT code = operation_->SetSessionPath(name.c_str());
  if (code == ZK_OK) code = operation_->CheckSessionPath();
  if (code != ZK_OK) {
    Warn("セッション名が無効です。", txtSessionName);
    return false;
  }
  return true;
}

// Does two jobs for a multicast operation: it refuses the start when a selected partition has a
// file system that cannot be sent, and it copies the resize choice of the radio buttons into
// OPT_AUTO_RESIZE. False also comes back without source information or with neither button
// checked.
bool TLMXMainDlg::CheckPartitionFileSystems() {
  if (!operation_->IsMulticast()) return true;
  REF<CFSInfo> info(operation_->GetSourceInfo());
  if (info.p == nullptr) return false;
  for (std::uint32_t n = info.p->GetFirstPartition(); n <= info.p->GetLastPartition() && n != 0; ++n) {
    if (!operation_->IsPartitionSelected(n)) continue;
    // IsSendableFs takes no number; it answers for the current partition, so that is set first.
    info.p->SetCurrentPartition(n);
    if (!info.p->IsSendableFs()) {
      winkit::Log(zk::Format("TLMXMainDlg: partition %lu has a file system that cannot be sent", n));
      return false;
    }
  }
  if (rbAutoResize->isChecked())
    operation_->SetOption(OPT_AUTO_RESIZE);
  else if (rbLeaveResize->isChecked())
    operation_->ClearOption(OPT_AUTO_RESIZE);
  else
    return false;
  return true;
}

void TLMXMainDlg::ApplyPartitionSelection() {
  // Emptied first, so the selection is built from the checked rows and nothing from an earlier
  // Start remains. Without source information it stays empty.
  operation_->ClearSelection(SEL_RULE_ALL, SEL_ANY_FS);
  REF<CFSInfo> info(operation_->GetSourceInfo());
  if (info.p == nullptr) return;
  // Rows carry their partition numbers: a partition that was not listed is never selected.
  for (int i = 0; i < lvImagePartition->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = lvImagePartition->topLevelItem(i);
    if (item->checkState(0) == Qt::Checked) operation_->SelectPartition(item->data(0, Qt::UserRole).toUInt());
  }
}

void TLMXMainDlg::ApplySessionOptions() {
  const SessionSettings& s = settings_.session;
  // Sets or clears, so an option left over from earlier cannot stay on when the setting is now
  // off.
  auto option = [this](std::uint32_t bit, bool on) {
    if (on)
      operation_->SetOption(bit);
    else
      operation_->ClearOption(bit);
  };
  option(OPT_CHECK_FILE_SYSTEM, s.CheckFileSystem);
  option(OPT_CHECK_BAD_SECTORS, !s.SkipBadSectorCheck);
  option(OPT_VERIFY_WRITES, s.VerifyWrites);
  if (!toruvoEdition_) option(OPT_HIDE_AFTER_RESTORE, s.HideAfterRestore);
  if (!operation_->IsMulticast()) return;
  // The session's network values are stored as well as used, so the next start of the program
  // finds them; LoadAdapterAddress reads the adapter back and tests it again.
  WriteMaxTimeToLive(GetSettingsKey(), s.TimeToLive);
  operation_->SetTimeToLive(s.TimeToLive);
  WriteFullSpeedDelay(GetSettingsKey(), s.FullSpeedDelay);
  WriteNetAdapterIP(GetSettingsKey(), AddressToText(MakeAddress(s.AdapterAddress)));
  SetInterfaceAddress(s.AdapterAddress);
}

// Lends the operation a progress object for the length of Run and shows an engine error itself.
// btnStartClick therefore adds no box afterwards; it just uses the returned code and sentNothing_.
ZKRESULT TLMXMainDlg::RunSession() {
  if (!operation_->IsMulticast()) return ZK_OK;
  SESSION_UI_REQUEST request;
  request.server = operation_->GetServer();
  request.operation = operation_;
  request.autoStart = settings_.autoStartSettings;
  request.closeAfterwards = unattended_;
  request.fullSpeedDelay = settings_.session.FullSpeedDelay;
  request.fullSpeedThrottle = settings_.session.FullSpeedThrottle;
  request.owner = this;
  // The count can be written through request.bytesSent. kNotCounted is put in first so that a
  // session that reported no count is not taken for one that sent 0 bytes.
  bytesSent_ = kNotCounted;
  request.bytesSent = &bytesSent_;
  sentNothing_ = false;
  MCSERVERUI* ui = services_.createSessionUi ? services_.createSessionUi(request) : nullptr;
  if (ui == nullptr) {
    winkit::Log("TLMXMainDlg: the session progress window cannot be made");
    ShowEngineError(ERR_OP_NOT_AVAILABLE, MAIN_ERROR_BOX_TYPE, 0, MSG_PARAM(), MSG_PARAM());
    return ERR_OP_NOT_AVAILABLE;
  }
  operation_->SetServerUI(ui);
  const ZKRESULT code = operation_->Run(nullptr);
  // Taken back before Release, which may delete the object; the operation would otherwise keep a
  // dangling pointer.
  operation_->SetServerUI(nullptr);
  ui->Release();
  WriteLogFile("Lumetraサーバーの終了");
  if (code != ZK_OK) {
    winkit::Log(zk::Format("TLMXMainDlg: the session ended with error %lu", code));
    ShowEngineError(code, MAIN_ERROR_BOX_TYPE, 0, MSG_PARAM(), MSG_PARAM());
  } else if (bytesSent_ == 0) {
    // Counts as a failure of an unattended run although code is ZK_OK: btnStartClick passes it to
    // StartFinished, which then sets the failure exit code.
    sentNothing_ = true;
    winkit::Log("TLMXMainDlg: the session ended without sending the image to any client");
  }
  return code;
}

void TLMXMainDlg::btnAdvancedOptionsClick() {
  if (services_.showAdvancedOptions) services_.showAdvancedOptions(*this);
}

// ---------------------------------------------------------------------------------------------
// The menu

void TLMXMainDlg::mnuExitClick() { close(); }

void TLMXMainDlg::mnuContentsClick() { winkit::ShowHelpContents(this); }

void TLMXMainDlg::mnuContactInformationClick() { winkit::ShowHelpContext(HELP_SUPPORT, this); }

void TLMXMainDlg::mnuSupportWebsiteClick() { winkit::OpenWebPage(supportAddress_, this); }

void TLMXMainDlg::mnuAboutClick() {
  TAboutBox about(this);
  about.SetCaption(QString::fromUtf8(zk::Format("%sのバージョン情報", control_.texts.productShortName).c_str()));
  about.SetProductLine(QString::fromUtf8(control_.texts.productName.c_str()));
  // Version 1.2 and build b7 give "バージョン1.2ビルドb7 ", with the space at the end.
  about.SetVersionLine(QString::fromUtf8(
      zk::Format("バージョン%sビルド%s ", control_.texts.versionNumber, BuildIdentifier()).c_str()));
  about.SetOwnerKey(QString::fromUtf8(control_.keys.ownerKey.c_str()));
  winkit::ShowModal(about);
}
