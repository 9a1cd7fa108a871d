// The main window on the offscreen platform, over a small image operation of the test's own:
// start-up, the partition list, the checks of Start, what Start hands to the operation and the
// unattended run.
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QTreeWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/multicast/mc_server.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/partition_select.h"
#include "server/settings/exit_codes.h"
#include "platform/registry/registry.h"
#include "server/settings/registry_settings.h"
#include "engine/operations/run_time_control.h"
#include "server/ui/formkit_interface.h"
#include "server/ui/main_dlg.h"
#include "server/ui/program_files.h"
#include "tests/support/fake_mc_server.h"
#include "tests/support/null_image_operation.h"
#include "tests/support/null_info.h"
#include "tests/support/null_mc_server.h"
#include "ui_test_support.h"

namespace {

// ---------------------------------------------------------------------------------------------
// A small image operation: images by path, each a list of partitions.

struct FAKE_PARTITION {
  // 0 stands for a partition without a letter, as the swap partition below has.
  char letter;
  const char* label;
  std::uint8_t fs;  // 1 FAT, 15 FAT32, 4 NTFS, 12 Linux swap
  double sizeMB, usedMB, freeMB;
  bool sendable = true;
  bool logical = false;
};

// The partitions and the result of loading are separate, so an image can list its partitions and
// still be reported as damaged.
struct FAKE_IMAGE {
  std::string description;  // code page 932, as images store it
  std::vector<FAKE_PARTITION> partitions;
  ZKRESULT loadInfo = ZK_OK;
};

// Answers questions about one current partition at a time. Partitions are numbered from 1, and 0
// means that none has been chosen yet.
class FakeInfo : public zktest::NULL_INFO {
 public:
  std::vector<FAKE_PARTITION> parts;
  std::uint32_t current = 0;

  bool IsImage() override { return true; }
  // An empty image gives 0 for both first and last, while a filled one starts at 1.
  std::uint32_t GetFirstPartition() override { return parts.empty() ? 0 : 1; }
  std::uint32_t GetLastPartition() override { return static_cast<std::uint32_t>(parts.size()); }
  std::uint32_t GetPartitionCount(std::uint8_t, std::uint8_t) override { return GetLastPartition(); }
  ZKRESULT SetCurrentPartition(std::uint32_t n) override {
    // A number out of range is refused and the current partition stays as it was.
    if (n < 1 || n > parts.size()) return ERR_PARTITION_NOT_FOUND;
    current = n;
    return ZK_OK;
  }
  // Turns the number counted from 1 into an index. It gives null while no partition is current,
  // and the getters then fall back to zero, false or an empty label.
  const FAKE_PARTITION* P() const { return current ? &parts[current - 1] : nullptr; }
  char GetDriveLetter() override { return P() ? P()->letter : 0; }
  char* GetLabel(char* buffer, std::size_t length) override {
    // snprintf cuts a label that is too long for the buffer and still ends it with a zero byte.
    std::snprintf(buffer, length, "%s", P() ? P()->label : "");
    return buffer;
  }
  std::uint8_t GetFsType() override { return P() ? P()->fs : 0; }
  std::uint8_t GetPartitionType() override { return P() && P()->fs == 15 ? 0x0B : 0x06; }
  double GetSizeMB() override { return P() ? P()->sizeMB : 0; }
  double GetUsedMB() override { return P() ? P()->usedMB : 0; }
  double GetFreeMB() override { return P() ? P()->freeMB : 0; }
  std::uint32_t GetClusterSizeKB() override { return 4; }
  bool CanHide() override { return true; }
  bool CanSetActive() override { return true; }
  bool IsSendableFs() override { return P() && P()->sendable; }
  bool IsLogical() override { return P() && P()->logical; }
};

// Keeps in plain members what the window sets and copies it when Run is called. Partition
// selection is not imitated: it goes to the real selection object, which works over the fake
// partition list.
class FakeImageOperation : public zktest::NULL_IMAGE_OPERATION {
 public:
  static constexpr std::uint32_t kDefaultOptions = 2 | 4;

  explicit FakeImageOperation(std::map<std::string, FAKE_IMAGE> images) : images_(std::move(images)) {
    // The selection holds the address of info_, a member of this object, so the operation must not
    // be copied or moved. The destructor gives the selection back.
    selection_ = CreatePartitionSelect(&info_);
    selection_->SetMode(SEL_MODE_MULTIPLE);
  }
  ~FakeImageOperation() { selection_->Release(); }

  // What the test sees.
  int runs = 0;
  // These copies are taken inside Run because the window puts the operation back to its defaults
  // after a session. Reading the live values afterwards would show the reset state.
  std::vector<std::uint32_t> selectedAtRun;
  std::uint32_t optionsAtRun = 0;
  std::string sessionAtRun;
  std::int32_t ttlAtRun = 0;
  MCSERVER* serverAtRun = nullptr;
  MCSERVERUI* uiAtRun = nullptr;
  ZKRESULT sessionPathResult = ZK_OK;
  // Called at the end of Run, and its value becomes the result of the session. A test replaces it
  // to make a session fail.
  std::function<ZKRESULT()> onRun = [] { return ZK_OK; };

  ZKRESULT SetKind(std::uint32_t kind) override { kind_ = kind; return 0; }
  std::uint32_t GetKind() override { return kind_; }
  void SetOption(std::uint32_t bits) override { options_ |= bits; }
  void ClearOption(std::uint32_t bits) override { options_ &= ~bits; }
  bool IsOptionSet(std::uint32_t bits) override { return (options_ & bits) != 0; }
  std::uint32_t GetOptions() override { return options_; }
  void SetDefaults() override { options_ = kDefaultOptions; multicast_ = false; kind_ = 0; }
  ZKRESULT Run(JobStatus**) override {
    ++runs;
    // The list is rebuilt on each run, since table tests use one operation for several windows.
    selectedAtRun.clear();
    for (std::uint32_t n = 1; n <= info_.parts.size(); ++n)
      if (selection_->IsSelected(n)) selectedAtRun.push_back(n);
    optionsAtRun = options_;
    sessionAtRun = session_;
    ttlAtRun = ttl_;
    serverAtRun = server_;
    uiAtRun = ui_;
    return onRun();
  }
  ZKRESULT SelectByRule(std::uint32_t rule, std::uint8_t filter) override { return selection_->SelectByRule(rule, filter); }
  ZKRESULT SelectPartition(std::uint32_t n) override { return selection_->Select(n); }
  std::uint32_t GetSelectedCount() override { return selection_->GetSelectedCount(); }
  std::uint32_t GetSelectedPartition() override { return selection_->GetFirstSelected(); }
  CFSInfo* GetSourceInfo() override { return &info_; }
  CPartitionSelect* GetPartitionSelect() override { return selection_; }
  bool IsPartitionSelected(std::uint32_t n) override { return selection_->IsSelected(n); }
  ZKRESULT ClearSelection(std::uint32_t rule, std::uint8_t filter) override {
    return selection_->UnselectByRule(rule, filter);
  }
  void UnselectPartition(std::uint32_t n) override { selection_->Unselect(n); }
  void SetSelectedSize(std::uint32_t n, double mb) override { selection_->SetSelectedSize(n, mb); }
  double GetSelectedSize(std::uint32_t n) override { return selection_->GetSelectedSize(n); }
  // Switching multicast on also makes the operation a send. Switching it off leaves the kind
  // alone.
  void SetMulticast(bool on) override {
    multicast_ = on;
    if (on) kind_ = OP_MULTICAST_SEND;
  }
  bool IsMulticast() override { return multicast_; }
  void SetMulticastClient(bool on) override { client_ = on; }
  bool IsMulticastClient() override { return client_; }
  void SetCustomClientMode(bool on) override { custom_ = on; }
  bool IsCustomClientMode() override { return custom_; }
  ZKRESULT SetTimeToLive(std::int32_t ttl) override { ttl_ = ttl; return 0; }
  std::int32_t GetTimeToLive() override { return ttl_; }
  ZKRESULT SetSessionPath(const char* name) override {
    session_ = name;
    return sessionPathResult;
  }
  const char* GetSessionPath() override { return session_.c_str(); }
  void SetServer(MCSERVER* server) override { server_ = server; }
  MCSERVER* GetServer() override { return server_; }
  void SetServerUI(MCSERVERUI* ui) override { ui_ = ui; }
  MCSERVERUI* GetServerUI() override { return ui_; }
  ZKRESULT SetImageFile(const char* path) override {
    // A null path is taken as an empty one. The selection is cleared before the partitions are
    // exchanged, so choices made for the old image cannot carry over to the new one. An unknown
    // path leaves an empty list and returns 1851.
    path_ = path ? path : "";
    selection_->UnselectByRule(SEL_RULE_ALL, SEL_ANY_FS);
    const auto it = images_.find(path_);
    info_.parts = it == images_.end() ? std::vector<FAKE_PARTITION>{} : it->second.partitions;
    return it == images_.end() ? 1851 : ZK_OK;
  }
  const char* GetImageFile() override { return path_.c_str(); }
  ZKRESULT LoadImageInfo() override {
    // A known image answers with its own stored result. The damaged one gives 1802 here although
    // SetImageFile accepted it.
    const auto it = images_.find(path_);
    return it == images_.end() ? 1851 : it->second.loadInfo;
  }
  const char* GetDescription() override {
    // The text belongs to the image map, so the pointer stays good as long as the operation lives.
    const auto it = images_.find(path_);
    return it == images_.end() ? "" : it->second.description.c_str();
  }

 private:
  std::map<std::string, FAKE_IMAGE> images_;
  FakeInfo info_;
  CPartitionSelect* selection_ = nullptr;
  std::uint32_t options_ = kDefaultOptions;
  std::uint32_t kind_ = 0;
  bool multicast_ = false, client_ = false, custom_ = false;
  std::int32_t ttl_ = 0;
  std::string session_, path_;
  MCSERVER* server_ = nullptr;
  MCSERVERUI* ui_ = nullptr;
};

// The progress object of a session: like the real one it disables the main window while it lives
// and, in an unattended run, closes it only when its session ended the usual way.
class FakeSessionUi : public zktest::NULL_MCSERVERUI {
 public:
  // The window is disabled here and not enabled again by Release, so a test that finds it usable
  // afterwards knows that the window did this itself.
  FakeSessionUi(QWidget* main, int* released) : main_(main), released_(released) { main_->setEnabled(false); }
  MCSERVERUI* AddRef() override { ++refs_; return this; }
  void Release() override {
    if (--refs_ == 0) {
      // Counted before the object deletes itself. The counter belongs to the fixture and can still
      // be read once the object is gone.
      ++*released_;
      delete this;
    }
  }

 private:
  QWidget* main_;
  int* released_;
  // The creator holds the first reference, so one Release without an AddRef ends the object.
  int refs_ = 1;
};

// Each image serves one question: a single partition, two partitions with a size long enough for
// separators, one partition that cannot be sent, and one whose loading fails. The second partition
// of two.zki is the logical one.
const std::map<std::string, FAKE_IMAGE> kImages = {
    {"/img/one.zki", {"ONE", {{'C', "SYSTEM", 15, 2047.9, 1234.5, 813.4}}}},
    {"/img/two.zki",
     {"\x93\xf1\x82\xc2",  // "二つ"
      {{'C', "SYSTEM", 15, 1234567.5, 1000.0, 1233567.5}, {'D', "DATA", 1, 500.0, 20.0, 480.0, true, true}}}},
    {"/img/swap.zki", {"", {{'C', "SYSTEM", 15, 100.0, 50.0, 50.0}, {0, "", 12, 64.0, 0.0, 0.0, false}}}},
    {"/img/damaged.zki", {"", {{'C', "SYSTEM", 15, 100.0, 50.0, 50.0}}, 1802}},
};

// The program's folder with its control file and a registry of the test's own.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy is used because one test removes the control file, and the built one must stay for
    // the others.
    std::filesystem::copy_file(std::string(ZK_TEST_BIN) + "/ZKSTGWLL.RTC", folder.File("ZKSTGWLL.RTC"));
    winkit::OverrideProgramFolder(folder.path());
    // The variable has to be set before a window is opened, so that settings are read from and
    // written to the test's own folder.
    setenv("ZK_REGISTRY_DIR", registry.path().c_str(), 1);
    script.AnswerBoxes(winkit::kAnswerOk);
  }
  void TearDown() override {
    // The window opened the process's control file and made the machine settings read-only.
    CloseRunTimeControl();
    // TearDown runs before the fixture's members are destroyed, so both temporary folders still
    // exist while the control file is closed and the settings are put back.
    RegSetMachineRootReadOnly(false);
    winkit::OverrideProgramFolder("");
    unsetenv("ZK_REGISTRY_DIR");
  }

  // The functions capture the fixture and not its values, so a result code changed by a test takes
  // effect at the next call. The window receives pointers to the fixture's operation and server
  // and must not delete them.
  MAIN_WINDOW_SERVICES Services() {
    MAIN_WINDOW_SERVICES s;
    s.createImageOperation = [this](ZKRESULT* code) -> CFSImageOperation* {
      // The caller may pass no place for the code. On failure the pointer is null and the code
      // says why.
      if (code) *code = createCode;
      return createCode == ZK_OK ? &op : nullptr;
    };
    s.getServer = [this](MCSERVER** server) {
      *server = serverCode == ZK_OK ? &server_ : nullptr;
      return serverCode;
    };
    s.releaseServer = [this] { ++serverReleases; };
    s.createSessionUi = [this](const SESSION_UI_REQUEST& r) -> MCSERVERUI* {
      requests.push_back(r);
      // The byte count goes into the requester's own variable, if it gave one. The value -1 leaves
      // that variable untouched, while 0 is written and means that nothing was sent.
      if (sentBySession >= 0 && r.bytesSent != nullptr) *r.bytesSent = static_cast<std::uint64_t>(sentBySession);
      // Created with one reference, which passes to the window. The release counter shows whether
      // it was given back.
      return new FakeSessionUi(window_, &uiReleased);
    };
    s.installMediaChangeCallback = [this] { ++callbackInstalls; };
    return s;
  }

  std::unique_ptr<TLMXMainDlg> Open(std::vector<std::string> arguments) {
    auto w = std::make_unique<TLMXMainDlg>(std::move(arguments), nullptr, Services());
    // Set once the constructor has returned, so a session window can be made from Start but not
    // during construction.
    window_ = w.get();
    return w;
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : script.boxes) texts.push_back(b.text);
    return texts;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  FormkitInterface ui;  // engine error boxes go through it
  uitest::WindowScript script;
  uitest::TempFolder folder;
  uitest::TempFolder registry;
  FakeImageOperation op{kImages};
  zktest::FAKE_MCSERVER server_;
  ZKRESULT createCode = ZK_OK;
  ZKRESULT serverCode = ZK_OK;
  int serverReleases = 0;
  int uiReleased = 0;
  long long sentBySession = -1;  // the bytes the session window keeps in the request (-1: none)
  int callbackInstalls = 0;
  std::vector<SESSION_UI_REQUEST> requests;
  QWidget* window_ = nullptr;
};

// Rows count from 0 while the operation counts partitions from 1, so row 1 here is partition 2
// there.
std::vector<int> CheckedRows(TLMXMainDlg& w) {
  std::vector<int> rows;
  for (int i = 0; i < w.lvImagePartition->topLevelItemCount(); ++i)
    if (w.lvImagePartition->topLevelItem(i)->checkState(0) == Qt::Checked) rows.push_back(i);
  return rows;
}

}  // namespace

TEST_F(MainWindowTest, StartUpFillsTheWindowFromTheCommandLineAndTheImage) {
  auto w = Open({"/MSN=room1", "/IMG=/img/two.zki", "/CCM", "/RPP", "/TTL=7", "/FSD=30,2000"});
  ASSERT_TRUE(w->Constructed());
  EXPECT_EQ(w->windowTitle().toStdString(), "Lumetra Server");
  EXPECT_EQ(w->txtSessionName->text().toStdString(), "room1");
  EXPECT_EQ(w->txtImageFile->text().toStdString(), "/img/two.zki");
  EXPECT_EQ(w->memComments->toPlainText().toStdString(), "二つ");
  EXPECT_TRUE(w->rbCustomMode->isChecked());
  EXPECT_TRUE(w->rbAutoResize->isChecked());
  EXPECT_EQ(w->ImageBrowseFilter().toStdString(), "Stagewellファイル(*.zki)|*.zki|");
  // The window opens at its least size, which the layout test uses as its starting point.
  EXPECT_EQ(w->minimumSize(), w->size());
  EXPECT_EQ(callbackInstalls, 1);
  // The operation is a multicast send from the start.
  EXPECT_TRUE(op.IsMulticast());
  EXPECT_EQ(op.GetKind(), OP_MULTICAST_SEND);

  // Two rows, none checked; sizes with separators and one decimal; the logical partition's kind.
  ASSERT_EQ(w->lvImagePartition->topLevelItemCount(), 2);
  // With two partitions the choice is left to the operator.
  EXPECT_TRUE(CheckedRows(*w).empty());
  const QTreeWidgetItem* first = w->lvImagePartition->topLevelItem(0);
  EXPECT_EQ(first->text(0).toStdString(), "C:");
  EXPECT_EQ(first->text(1).toStdString(), "SYSTEM");
  EXPECT_EQ(first->text(2).toStdString(), "FAT32");
  // The stored size is 1234567.5, which has to gain two separators and keep its decimal.
  EXPECT_EQ(first->text(4).toStdString(), "1,234,567.5");
  EXPECT_EQ(first->text(5).toStdString(), "1,000.0");
  // The second partition is logical and the first is not, so the texts of this column must differ.
  EXPECT_NE(w->lvImagePartition->topLevelItem(1)->text(7), first->text(7));
  EXPECT_TRUE(w->btnSelectAll->isEnabled());

  // /TTL= and /FSD= are stored at once.
  EXPECT_EQ(ReadMaxTimeToLive(w->GetSettingsKey()), 7);
  EXPECT_EQ(ReadFullSpeedDelay(w->GetSettingsKey()), 30);
  // The command line gave 2000, and the session keeps 999.
  EXPECT_EQ(w->Session().FullSpeedThrottle, 999);
}

TEST_F(MainWindowTest, PartitionRowsAreCheckedForOnePartitionAndForAnUnattendedRun) {
  struct CASE {
    std::vector<std::string> arguments;
    std::vector<int> checked;
  };
  // A lone partition is checked at once, and two are left open unless /AUTO is given, because
  // nobody is there to choose in an unattended run. A missing image has no rows at all.
  const CASE cases[] = {
      {{"/IMG=/img/one.zki"}, {0}},
      {{"/IMG=/img/two.zki"}, {}},
      {{"/IMG=/img/two.zki", "/MSN=x", "/AUTO"}, {0, 1}},
      {{"/IMG=/img/missing.zki"}, {}},
  };
  for (const CASE& c : cases) {
    auto w = Open(c.arguments);
    ASSERT_TRUE(w->Constructed());
    EXPECT_EQ(CheckedRows(*w), c.checked) << c.arguments[0];
  }
  // A missing image leaves an empty, disabled list and no comment.
  auto w = Open({"/IMG=/img/missing.zki"});
  EXPECT_FALSE(w->lvImagePartition->isEnabled());
  EXPECT_FALSE(w->btnSelectAll->isEnabled());
  // The path that failed to load is taken out of the field and not left for correction.
  EXPECT_TRUE(w->txtImageFile->text().isEmpty());
  EXPECT_TRUE(w->memComments->toPlainText().isEmpty());

  // Select all and none; a typed path that differs is loaded on leaving the field.
  w->txtImageFile->setText("/img/two.zki");
  // The handler is called directly, since the window is not shown and no real focus change takes
  // place.
  w->txtImageFileKillFocus();
  EXPECT_EQ(w->lvImagePartition->topLevelItemCount(), 2);
  w->btnSelectAllClick();
  EXPECT_EQ(CheckedRows(*w), (std::vector<int>{0, 1}));
  w->btnSelectNoneClick();
  EXPECT_TRUE(CheckedRows(*w).empty());
  w->lvImagePartitionEnter();
  // Entering the list highlights a row. That is separate from its check mark, which was just
  // cleared.
  EXPECT_TRUE(w->lvImagePartition->topLevelItem(0)->isSelected());
}

TEST_F(MainWindowTest, StartStopsWithAWarningAndFocusOnWhatIsMissing) {
  struct CASE {
    const char* name;
    std::string session;
    std::string image;
    ZKRESULT sessionPathResult;
    bool checkAll;
    const char* warning;
    const char* focus;
  };
  // Each row breaks one condition and keeps the others valid, so the warning can come from that
  // check alone. The refused name is played by the operation, whose SetSessionPath returns 1.
  const CASE cases[] = {
      {"no session name", "", "/img/two.zki", 0, true, "セッション名を指定してください。", "txtSessionName"},
      {"no image", "room", "", 0, true, "イメージファイル名を指定してください。", "txtImageFile"},
      {"damaged image", "room", "/img/damaged.zki", 0, true,
       "選択したイメージファイルは、有効なイメージファイルではありません。", "txtImageFile"},
      {"nothing checked", "room", "/img/two.zki", 0, false, "パーティションを1つ以上選択してください。",
       "lvImagePartition"},
      {"session name refused", "room", "/img/two.zki", 1, true, "セッション名が無効です。", "txtSessionName"},
  };
  for (const CASE& c : cases) {
    // The script and the operation are shared by the whole table, so what the last case left
    // behind is replaced first.
    script.boxes.clear();
    op.sessionPathResult = c.sessionPathResult;
    auto w = Open({"/MSN=" + c.session, "/IMG=" + c.image});
    ASSERT_TRUE(w->Constructed()) << c.name;
    if (c.checkAll) w->btnSelectAllClick();
    w->btnStartClick();
    // Exactly one box: Start gives up at the first problem it meets.
    ASSERT_EQ(script.boxes.size(), 1u) << c.name;
    EXPECT_EQ(script.boxes[0].text, c.warning) << c.name;
    EXPECT_EQ(script.boxes[0].caption, "警告") << c.name;
    EXPECT_EQ(script.boxes[0].type, winkit::kTypeWarning) << c.name;
    // The window's own focusWidget works although the window was never shown, because it remembers
    // the child that last asked for focus. QApplication would report none here.
    ASSERT_NE(w->focusWidget(), nullptr) << c.name;
    EXPECT_EQ(w->focusWidget()->objectName().toStdString(), c.focus) << c.name;
    EXPECT_EQ(op.runs, 0) << c.name;
    EXPECT_TRUE(w->isEnabled()) << c.name;
    // An attended window stays open after a stop.
    EXPECT_FALSE(winkit::Terminated()) << c.name;
  }
}

TEST_F(MainWindowTest, StartHandsTheCheckedPartitionsAndTheSettingsToTheOperation) {
  auto w = Open({"/MSN=room1", "/IMG=/img/two.zki", "/TTL=9", "/RAV", "/IFC"});
  // Only the second row is checked, so the operation must see partition 2 and nothing else.
  w->lvImagePartition->topLevelItem(1)->setCheckState(0, Qt::Checked);
  w->rbAutoResize->setChecked(true);
  w->btnStartClick();

  EXPECT_TRUE(script.boxes.empty());
  ASSERT_EQ(op.runs, 1);
  EXPECT_EQ(op.selectedAtRun, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(op.sessionAtRun, "room1");
  EXPECT_EQ(op.ttlAtRun, 9);
  EXPECT_EQ(op.serverAtRun, &server_);
  // The session window has been released by now, so this pointer may be compared with null but not
  // followed.
  EXPECT_NE(op.uiAtRun, nullptr);
  // Resize on; file-system check off (/IFC); verify on (/RAV); bad sectors skipped by default.
  EXPECT_EQ(op.optionsAtRun & (OPT_AUTO_RESIZE | OPT_CHECK_FILE_SYSTEM | OPT_VERIFY_WRITES | OPT_CHECK_BAD_SECTORS),
            OPT_AUTO_RESIZE | OPT_VERIFY_WRITES | OPT_CHECK_BAD_SECTORS);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].closeAfterwards);
  // Without /ACC the request still carries a client count, 30.
  EXPECT_EQ(requests[0].autoStart.clientCount, 30);
  EXPECT_EQ(uiReleased, 1);
  // After the session: the operation is back at its defaults as a multicast send, the server
  // released, the window usable and still open.
  EXPECT_TRUE(op.IsMulticast());
  // A lower bound, so releasing the server more often than twice is accepted.
  EXPECT_GE(serverReleases, 2);
  EXPECT_TRUE(w->isEnabled());
  EXPECT_FALSE(winkit::Terminated());
  // The value given for this run is stored as well, not just passed to the operation.
  EXPECT_EQ(ReadMaxTimeToLive(w->GetSettingsKey()), 9);
}

TEST_F(MainWindowTest, APartitionThatCannotBeSentStopsStartWithoutABox) {
  auto w = Open({"/MSN=room1", "/IMG=/img/swap.zki"});
  // Selecting all includes the swap partition, whose sendable flag is false. The reason is looked
  // for in the log, as no box tells it.
  w->btnSelectAllClick();
  w->btnStartClick();
  EXPECT_TRUE(script.boxes.empty());
  EXPECT_EQ(op.runs, 0);
  EXPECT_NE(script.log.find("cannot be sent"), std::string::npos);
}

TEST_F(MainWindowTest, ServerThatCannotBeMadeShowsItsErrorAndKeepsTheWindow) {
  // The failure comes before Run, so the count of runs stays 0 and the box is the only sign of it.
  serverCode = ERR_MCAST_DRIVER;
  auto w = Open({"/MSN=room1", "/IMG=/img/one.zki"});
  w->btnStartClick();
  EXPECT_EQ(op.runs, 0);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].type, winkit::kTypeError);
  // The box has to name the failure by its number: with ERR_MCAST_DRIVER its text contains 1864.
  EXPECT_NE(script.boxes[0].text.find("1864"), std::string::npos) << script.boxes[0].text;
  EXPECT_TRUE(w->isEnabled());
  EXPECT_FALSE(winkit::Terminated());
}

TEST_F(MainWindowTest, AFailedSessionShowsItsErrorAndLeavesTheWindowUsable) {
  // Unlike a server that cannot be made, this failure comes out of Run itself, after the session
  // window has been created.
  op.onRun = [] { return ERR_MCAST_DRIVER; };
  auto w = Open({"/MSN=room1", "/IMG=/img/one.zki"});
  w->btnStartClick();
  ASSERT_EQ(op.runs, 1);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_NE(script.boxes[0].text.find("1864"), std::string::npos);
  // The progress object disabled the window and was released without closing: enabled again.
  EXPECT_EQ(uiReleased, 1);
  EXPECT_TRUE(w->isEnabled());
  EXPECT_FALSE(winkit::Terminated());
  // In an attended window a failed session does not change the exit code, since the operator can
  // try again.
  EXPECT_EQ(w->ExitCode(), SERVER_EXIT_OK);
}

TEST_F(MainWindowTest, UnattendedRunPressesStartOnceOnTheFirstActivationAndEnds) {
  struct CASE {
    const char* name;
    std::vector<std::string> arguments;
    ZKRESULT session;
    int runs;
    int exitCode;
    const char* logged;  // a box text or log line that says why
    long long sent = 1 << 20;  // bytes the session window keeps
  };
  // The first two cases differ only in the bytes sent: a session that returns ZK_OK with 0 bytes
  // still ends as a failure. The last case never gets to Run, because the missing image leaves the
  // path empty and the check of Start stops it.
  const CASE cases[] = {
      {"session ran", {"/AUTO", "/MSN=room1", "/IMG=/img/two.zki", "/ACC=3", "/MTA=2"}, ZK_OK, 1, SERVER_EXIT_OK, ""},
      {"session sent nothing", {"/AUTO", "/MSN=room1", "/IMG=/img/two.zki", "/ACC=3", "/MTA=2"}, ZK_OK, 1,
       SERVER_EXIT_FAILURE, "without sending the image to any client", 0},
      {"session failed", {"/AUTO", "/MSN=room1", "/IMG=/img/two.zki"}, ERR_MCAST_DRIVER, 1, SERVER_EXIT_FAILURE,
       "1864"},
      {"image missing", {"/AUTO", "/MSN=room1", "/IMG=/img/missing.zki"}, ZK_OK, 0, SERVER_EXIT_FAILURE,
       "イメージファイル名を指定してください。"},
  };
  for (const CASE& c : cases) {
    sentBySession = c.sent;
    // The case before has left the program marked as ended, so that state is cleared. The box
    // answers and the log sink are set up again after the reset.
    winkit::ResetWindowState();
    script.AnswerBoxes(winkit::kAnswerOk);
    script.log.clear();
    winkit::SetLogSink([this](std::string_view line) { (script.log += line) += '\n'; });
    op.runs = 0;
    // The case is captured by reference. This holds because the table outlives the window that
    // calls the function.
    op.onRun = [&c] { return c.session; };
    requests.clear();
    auto w = Open(c.arguments);
    ASSERT_TRUE(w->Constructed()) << c.name;
    w->show();
    // Start is pressed from the activation of the window, so several rounds of events give queued
    // work the time to run.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    // If this pressed Start again, the count of runs would be 2 and the next check would fail.
    w->FormActivate();  // a later activation does not press Start again
    EXPECT_EQ(op.runs, c.runs) << c.name;
    EXPECT_TRUE(winkit::Terminated()) << c.name;
    EXPECT_EQ(w->ExitCode(), c.exitCode) << c.name;
    EXPECT_NE(script.log.find(c.logged), std::string::npos) << c.name << "\n" << script.log;
    if (c.runs == 1) {
      ASSERT_EQ(requests.size(), 1u);
      // An unattended session window is told to close by itself, where the attended test expects
      // the opposite.
      EXPECT_TRUE(requests[0].closeAfterwards);
      EXPECT_EQ(op.selectedAtRun, (std::vector<std::uint32_t>{1, 2})) << c.name;
    }
    // The case with the failed session gives neither /ACC nor /MTA, so the start conditions are
    // compared only where both were on the command line.
    if (c.runs == 1 && c.session == ZK_OK) {
      EXPECT_EQ(requests[0].autoStart.clientCount, 3);
      EXPECT_TRUE(requests[0].autoStart.clientCountGiven);
      EXPECT_EQ(requests[0].autoStart.minutes, 2);
      EXPECT_TRUE(requests[0].autoStart.minutesGiven);
    }
    // The window goes first and the released forms after it, so nothing of this case is left when
    // the next one resets the state.
    w.reset();
    winkit::FlushReleasedForms();
  }
}

TEST_F(MainWindowTest, StartUpThatCannotGoOnEndsWithItsExitCode) {
  struct CASE {
    const char* name;
    std::vector<std::string> arguments;
    bool removeControlFile;
    ZKRESULT create;
    int exitCode;
    const char* box;  // null: no box (without an operator the usage asked for is the program's output alone)
  };
  // Each case stops the constructor at another point and expects its own exit code. A refused
  // switch value and a request for usage differ: the first ends with the usage code and a box, the
  // second with success and none.
  const CASE cases[] = {
      {"control file missing", {}, true, ZK_OK, SERVER_EXIT_CONTROL_FILE_MISSING, "RTCファイル"},
      {"bad switch value", {"/TTL=99"}, false, ZK_OK, SERVER_EXIT_USAGE, " 構文:"},
      {"usage asked for", {"/?"}, false, ZK_OK, SERVER_EXIT_OK, nullptr},
      {"no image operation", {}, false, ERR_OUT_OF_MEMORY, SERVER_EXIT_FAILURE, ""},
  };
  for (const CASE& c : cases) {
    winkit::ResetWindowState();
    script.AnswerBoxes(winkit::kAnswerOk);
    script.boxes.clear();
    // Removed before the window is opened, and copied back at the end of the case so that the
    // following cases find it again.
    if (c.removeControlFile) std::filesystem::remove(folder.File("ZKSTGWLL.RTC"));
    // The constructor asks for the operation, so its result has to be set before Open.
    createCode = c.create;
    auto w = Open(c.arguments);
    // The object exists even when start-up failed. Constructed must be asked before anything else
    // of the window is used, while the exit code can be read.
    EXPECT_FALSE(w->Constructed()) << c.name;
    EXPECT_EQ(w->ExitCode(), c.exitCode) << c.name;
    EXPECT_TRUE(winkit::Terminated()) << c.name;
    ASSERT_EQ(script.boxes.size(), c.box ? 1u : 0u) << c.name;
    if (c.box) EXPECT_NE(script.boxes[0].text.find(c.box), std::string::npos) << c.name << ": " << script.boxes[0].text;
    if (c.removeControlFile)
      std::filesystem::copy_file(std::string(ZK_TEST_BIN) + "/ZKSTGWLL.RTC", folder.File("ZKSTGWLL.RTC"));
  }
}

TEST_F(MainWindowTest, BrowseLoadsTheChosenImageOrClearsThePath) {
  auto w = Open({"/MSN=room1"});
  std::string answer = "/img/one.zki";
  // The chooser replaces the file dialog and captures the answer by reference, so changing the
  // string below changes what the next browse returns.
  TLMXMainDlg::SetFileChooser([&answer](TLMXMainDlg&, const QString&) { return QString::fromStdString(answer); });
  w->btnBrowseClick();
  EXPECT_EQ(w->txtImageFile->text().toStdString(), "/img/one.zki");
  EXPECT_EQ(CheckedRows(*w), (std::vector<int>{0}));
  answer = "/img/missing.zki";
  w->btnBrowseClick();
  // A chosen file that cannot be loaded also removes the image that was open before: path, field
  // and rows are all empty.
  EXPECT_TRUE(w->txtImageFile->text().isEmpty());
  EXPECT_EQ(w->ImagePath(), "");
  EXPECT_EQ(w->lvImagePartition->topLevelItemCount(), 0);
  // The chooser is static and refers to a local string, so it must be taken out before this test
  // ends.
  TLMXMainDlg::SetFileChooser({});
}

TEST_F(MainWindowTest, ScreenshotInJapanese) {
  auto w = Open({"/MSN=room1", "/IMG=/img/two.zki"});
  w->lvImagePartition->topLevelItem(0)->setCheckState(0, Qt::Checked);
  w->show();
  // The window has to handle its show and paint events before the picture is taken.
  QApplication::processEvents();
  uitest::ExpectJapaneseFont(*w);
  const std::string path = uitest::SaveScreenshot(*w, "main_window");
  EXPECT_TRUE(std::filesystem::file_size(path) > 0);
}

TEST_F(MainWindowTest, EscapeKeepsTheWindowAndWhatWasEnteredTheCloseBoxEndsIt) {
  auto w = Open({"/MSN=room1", "/IMG=/img/two.zki"});
  w->show();
  QApplication::processEvents();
  w->lvImagePartition->topLevelItem(1)->setCheckState(0, Qt::Checked);
  // The key is sent to the window, to an edit field and to the list, since each may handle it in
  // its own way. The list type is spelled out because the three pointers have different types.
  for (QWidget* target : std::initializer_list<QWidget*>{w.get(), w->txtSessionName, w->lvImagePartition}) {
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(target, &escape);
    QApplication::processEvents();
    EXPECT_TRUE(w->isVisible()) << target->objectName().toStdString();
    EXPECT_FALSE(winkit::Terminated()) << target->objectName().toStdString();
  }
  EXPECT_EQ(w->txtSessionName->text().toStdString(), "room1");
  // The check mark set above must survive too, which shows that the list was not loaded again.
  EXPECT_EQ(CheckedRows(*w), (std::vector<int>{1}));
  // Closing is the counterpart: the same window that ignored Escape must end the program here.
  w->close();
  EXPECT_TRUE(winkit::Terminated());
}

TEST_F(MainWindowTest, TabIntoARadioGroupLandsOnItsCheckedButton) {
  struct CASE {
    std::vector<std::string> arguments;
    const char* firstGroup;   // the checked button of the client mode
    const char* secondGroup;  // and of the resize options
  };
  const CASE cases[] = {
      {{"/IMG=/img/two.zki"}, "rbExpressMode", "rbLeaveResize"},
      {{"/IMG=/img/two.zki", "/CCM", "/RPP"}, "rbCustomMode", "rbAutoResize"},
  };
  for (const CASE& c : cases) {
    auto w = Open(c.arguments);
    w->show();
    QApplication::processEvents();
    // Puts the focus on a widget, sends it one Tab and names the widget that has the focus next.
    // sendEvent returns after the key has been handled, so the event can live on the stack and no
    // event loop is needed.
    auto tabFrom = [&](QWidget* from) {
      from->setFocus(Qt::OtherFocusReason);
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QApplication::sendEvent(from, &tab);
      return w->focusWidget() ? w->focusWidget()->objectName().toStdString() : std::string();
    };
    // The button before the group is the start, so Tab has to skip an unchecked radio button that
    // may come first.
    EXPECT_EQ(tabFrom(w->btnSelectNone), c.firstGroup);
    EXPECT_EQ(tabFrom(w->findChild<QRadioButton*>(c.firstGroup)), c.secondGroup);
    // The operator's choice moves the Tab stop with it.
    QRadioButton* other = w->rbAutoResize->isChecked() ? w->rbLeaveResize : w->rbAutoResize;
    // The button that is not yet checked is chosen, so the stop really has to move: to
    // rbAutoResize in the first case and to rbLeaveResize in the second.
    other->setChecked(true);
    EXPECT_EQ(tabFrom(w->findChild<QRadioButton*>(c.firstGroup)), other->objectName().toStdString());
  }
}

TEST_F(MainWindowTest, TheListAndTheCommentGrowWithTheWindow) {
  auto w = Open({"/MSN=room1", "/IMG=/img/two.zki"});
  w->show();
  QApplication::processEvents();
  const QSize base = w->size();
  auto rect = [&w](const char* name) { return w->findChild<QWidget*>(name)->geometry(); };
  // All positions are taken before the resize, because each expectation below is worked out from
  // them.
  const QRect list = rect("lvImagePartition"), memo = rect("memComments"), start = rect("btnStart"),
              all = rect("btnSelectAll"), menu = rect("MainMenu"), session = rect("txtSessionName");
  const int dx = 300, dy = 200;
  w->resize(base.width() + dx, base.height() + dy);
  QApplication::processEvents();
  // The upper left corner stays and the list grows both ways: 300 wider and 200 higher. The
  // comment field grows in width only.
  EXPECT_EQ(rect("lvImagePartition"), list.adjusted(0, 0, dx, dy));
  EXPECT_EQ(rect("memComments"), memo.adjusted(0, 0, dx, 0));
  EXPECT_EQ(rect("MainMenu").width(), menu.width() + dx);
  // The button keeps its size and follows the lower right corner. The select button follows the
  // lower edge alone, and the session field does not move.
  EXPECT_EQ(rect("btnStart"), start.translated(dx, dy));
  EXPECT_EQ(rect("btnSelectAll"), all.translated(0, dy));
  EXPECT_EQ(rect("txtSessionName"), session);
  // Back to the least size, everything is where it started.
  w->resize(base);
  QApplication::processEvents();
  // Going back must give the same numbers, so rounding or added offsets may not pile up over
  // several resizes.
  EXPECT_EQ(rect("lvImagePartition"), list);
  EXPECT_EQ(rect("btnStart"), start);
}

TEST_F(MainWindowTest, TheImageBrowserSpeaksJapaneseAndShowsSizesAndDatesWhole) {
  // Without the translations every text below would be English, so the test stops here with the
  // name of the package.
  ASSERT_TRUE(winkit::LoadQtTranslations()) << "Qt's Japanese translations (qt6-translations-l10n) are missing";
  auto w = Open({"/MSN=room1"});
  // The caller owns the dialog, which is shown without a modal loop so that the test can look into
  // it.
  std::unique_ptr<QFileDialog> browse = w->MakeImageBrowse();
  browse->show();
  QApplication::processEvents();
  std::vector<std::string> texts;
  for (QAbstractButton* b : browse->findChildren<QAbstractButton*>())
    if (!b->text().isEmpty()) texts.push_back(b->text().toStdString());
  for (QLabel* l : browse->findChildren<QLabel*>())
    if (!l->text().isEmpty()) texts.push_back(l->text().toStdString());
  // With no texts collected the loops below would pass without checking anything.
  ASSERT_FALSE(texts.empty());
  for (const std::string& text : texts)
    for (const char* english : {"Open", "Cancel", "Look in", "File name", "Files of type"})
      EXPECT_EQ(text.find(english), std::string::npos) << text;
  // This is the name that Qt's own file dialog gives its detail list. A native system dialog would
  // have no such child, and the next line would stop the test.
  auto* details = browse->findChild<QTreeView*>("treeView");
  ASSERT_NE(details, nullptr);
  EXPECT_GE(details->header()->sectionSize(1), 100);  // size
  EXPECT_GE(details->header()->sectionSize(3), 160);  // date and time
  uitest::ExpectJapaneseFont(*browse);
  uitest::SaveScreenshot(*browse, "image_browser");
  browse->hide();
}
