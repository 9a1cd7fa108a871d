/*
 * Lets the operator edit the advanced session options and stores them only on OK. FormActivate
 * fills the controls once from the settings; after that each number lives twice, as text in its
 * edit field and as a position in its up-down, and the Check methods keep both equal and in range.
 * They run on typing, on loss of focus and once more on OK. OK then writes the two numbers and the
 * adapter to the registry and everything to the session settings, while Cancel writes neither.
 */
#include "server/ui/adv_options.h"

#include <QtGui/QShowEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include <limits>
#include <optional>

#include "foundation/debug_log.h"
#include "foundation/format.h"
#include "server/multicast/mc_address.h"
#include "engine/operations/op_interfaces.h"
#include "server/settings/registry_settings.h"
#include "engine/operations/run_time_control.h"
#include "server/ui/form_controls.h"
#include "server/ui/help.h"
#include "server/ui/up_down.h"
#include "server/ui/window_kit.h"

namespace {

constexpr int kHelpContext = 3;
constexpr int kTtlMin = 1;
constexpr int kTtlMax = 32;
constexpr int kFsdMin = 0;
constexpr int kFsdMax = 32767;
// Adapters beyond this many are not listed (the list stops at the first empty address anyway).
constexpr int kAdapterLimit = 256;

// A function-local static exists from its first use, so a lister can be set at any time, even
// during static initialisation.
ADAPTER_LISTER& Lister() {
  static ADAPTER_LISTER lister;
  return lister;
}

// A lister that was set replaces the computer's adapter records; setting an empty one brings the
// real records back.
std::uint32_t AdapterAddress(int n) {
  if (Lister()) return Lister()(n);
  return GetAdapterAddressRecord(n).address;
}

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

bool IsDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// A whole number in 32 bits: an optional sign and at least one digit, nothing else.
std::optional<std::int32_t> ToNumber(const QString& text) {
  int i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i].unicode() - '0');
    // Stops before the 64-bit sum can overflow on a long text. One above the maximum is let
    // through here because the sign is applied later: "-2147483648" is valid, while "2147483648"
    // is refused by the range test below.
    if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{1}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The minimum keeps the position inside a text shorter than two characters; in a longer one such
// as "32767" the caret lands after "32".
void PutCaretAfterSecond(QLineEdit* edit) { edit->setCursorPosition(std::min<int>(2, edit->text().size())); }

void ShowNotANumber(QWidget* owner, const QString& text) {
  winkit::BoxRequest box;
  box.caption = "エラー";
  box.text = zk::Format("'%s'は有効な整数値ではありません。", text.toStdString());
  box.type = winkit::kTypeError;
  box.buttons = winkit::kButtonOk;
  winkit::AskQuestion(box, owner);
}

// Used when the caller passed no settings key; it builds the key from the same Features/RegKey
// entry as the program's start does.
std::string SettingsKeyOfControlFile() {
  char regKey[260] = {};
  GetFeatureString("Features", "RegKey", "", regKey, sizeof regKey);
  return MakeRegistryKeys(regKey).settingsKey;
}

// The row order is shared with the values array in FormActivate and the checked() calls in
// btnOKClick; a change to one needs the same change in the others. The last row must stay last,
// because some editions leave it out by listing only three rows.
const char* const kRowCaptions[] = {"ファイルシステムエラーの診断", "不良セクタの診断を省略", "イメージの書き込み検証",
                                    "復元後にパーティションを非表示にする"};

}  // namespace

void SetAdapterLister(ADAPTER_LISTER lister) { Lister() = std::move(lister); }

TLMXAdvOptsDlg::TLMXAdvOptsDlg(QWidget* owner, SessionSettings& settings, CFSImageOperation* operation,
                               const std::string& settingsKey)
    : TlngForm(owner), settings_(settings), operation_(operation), settingsKey_(settingsKey) {
  AssertHandler(operation != nullptr, "operation", "LMXAdvOptsDlgX", 49);
  // Balanced by the Release in the destructor.
  operation_->AddRef();
  if (settingsKey_.empty()) settingsKey_ = SettingsKeyOfControlFile();

  setObjectName("TLMXAdvOptsDlg");
  setWindowTitle(Q("拡張オプション"));
  SetClientSize(383, 327);

  lvAdvancedOptions = new QTreeWidget(this);
  lvAdvancedOptions->setObjectName("lvAdvancedOptions");
  lvAdvancedOptions->setGeometry(8, 8, 367, 118);
  lvAdvancedOptions->setColumnCount(1);
  lvAdvancedOptions->setHeaderLabels({Q("オプション")});
  lvAdvancedOptions->header()->setStretchLastSection(true);
  lvAdvancedOptions->header()->setSectionsClickable(false);
  lvAdvancedOptions->setRootIsDecorated(false);
  lvAdvancedOptions->setEditTriggers(QAbstractItemView::NoEditTriggers);

  lblTTL = winkit::MakeLabel(this, "lblTTL", "Lumetraの最大TTL(&P):", 8, 140, 220, 16);
  txtTTL = new QLineEdit(Q("1"), this);
  txtTTL->setObjectName("txtTTL");
  txtTTL->setGeometry(236, 137, 52, 22);
  upTTL = new TUpDown(this, kTtlMin, kTtlMax);
  upTTL->setObjectName("upTTL");
  upTTL->setGeometry(288, 137, 18, 22);
  lblTTL->setBuddy(txtTTL);

  lblFsdSeconds = winkit::MakeLabel(this, "lblFsdSeconds", "最高速度までの秒数(&S):", 8, 170, 220, 16);
  txtFsdSeconds = new QLineEdit(Q("20"), this);
  txtFsdSeconds->setObjectName("txtFsdSeconds");
  txtFsdSeconds->setGeometry(236, 167, 52, 22);
  upFsdSeconds = new TUpDown(this, kFsdMin, kFsdMax);
  upFsdSeconds->setObjectName("upFsdSeconds");
  upFsdSeconds->setGeometry(288, 167, 18, 22);
  lblFsdSeconds->setBuddy(txtFsdSeconds);

  lblNetAdapterIP = winkit::MakeLabel(this, "lblNetAdapterIP", "ネットワークアダプタのIPアドレス(&N):", 8, 202, 300, 16);
  cbNetAdapterIP = new QComboBox(this);
  cbNetAdapterIP->setObjectName("cbNetAdapterIP");
  cbNetAdapterIP->setGeometry(8, 222, 200, 24);
  cbNetAdapterIP->setEditable(false);
  lblNetAdapterIP->setBuddy(cbNetAdapterIP);

  btnOK = winkit::MakeButton(this, "btnOK", "OK", 119, 294, 80);
  btnOK->setDefault(true);
  btnCancel = winkit::MakeButton(this, "btnCancel", "キャンセル", 207, 294, 80);
  btnHelp = winkit::MakeButton(this, "btnHelp", "ヘルプ(&H)", 295, 294, 80);

  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });
  // textEdited fires for the operator's typing only, not for setText, so a Check method that
  // corrects its field does not call itself again. The up-downs work the other way: a change of
  // their value rewrites the text.
  connect(txtTTL, &QLineEdit::textEdited, this, [this] { txtTTLChange(); });
  connect(txtFsdSeconds, &QLineEdit::textEdited, this, [this] { txtFsdSecondsChange(); });
  connect(upTTL, &QSpinBox::valueChanged, this, [this](int v) { txtTTL->setText(QString::number(v)); });
  connect(upFsdSeconds, &QSpinBox::valueChanged, this, [this](int v) { txtFsdSeconds->setText(QString::number(v)); });
  // The edit fields report their loss of focus through eventFilter.
  txtTTL->installEventFilter(this);
  txtFsdSeconds->installEventFilter(this);

  AdoptFormFont(this);
  winkit::InstallHelpKey(this);
  CentreOnOwner();
}

TLMXAdvOptsDlg::~TLMXAdvOptsDlg() { operation_->Release(); }

// Fills the controls before the window appears. showEvent calls FormActivate again, which then
// only sets the help context because filled_ is already true.
int TLMXAdvOptsDlg::ShowModal() {
  FormActivate();
  return winkit::ShowModal(*this);
}

void TLMXAdvOptsDlg::showEvent(QShowEvent* event) {
  TlngForm::showEvent(event);
  FormActivate();
}

bool TLMXAdvOptsDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    if (watched == txtTTL) txtTTLKillFocus();
    else if (watched == txtFsdSeconds) txtFsdSecondsKillFocus();
  }
  // The event is passed on, so the edit field still does its own focus handling after the check.
  return TlngForm::eventFilter(watched, event);
}

void TLMXAdvOptsDlg::FormActivate() {
  winkit::SetFormHelpContext(this, kHelpContext);
  // The fields are filled from the settings on the first activation only: a later one (after
  // the help or a message box) keeps what the operator has changed, and the adapter list is
  // not appended twice.
  if (filled_) return;
  filled_ = true;

  upTTL->SetPositionQuietly(settings_.TimeToLive);
  // The text is taken from the up-down rather than from the setting, so the field and the position
  // start out equal.
  txtTTL->setText(QString::number(upTTL->value()));
  upFsdSeconds->SetPositionQuietly(settings_.FullSpeedDelay);
  txtFsdSeconds->setText(QString::number(upFsdSeconds->value()));

  // Adapter 0 is listed even when it is empty (no adapter: "0.0.0.0"); the list ends before the
  // next empty address.
  int selected = -1;
  for (int n = 0; n < kAdapterLimit; ++n) {
    const std::uint32_t address = AdapterAddress(n);
    if (n > 0 && address == 0) break;
    // The first adapter with the session's address wins; later duplicates are listed but not
    // selected.
    if (address == settings_.AdapterAddress && selected < 0) selected = cbNetAdapterIP->count();
    cbNetAdapterIP->addItem(QString::fromStdString(AddressToText(MakeAddress(address))));
  }
  // An address that no listed adapter has falls back to the first entry. The list holds at least
  // one entry, and with exactly one there is nothing to choose, so the box is disabled.
  cbNetAdapterIP->setCurrentIndex(selected >= 0 ? selected : 0);
  cbNetAdapterIP->setEnabled(cbNetAdapterIP->count() != 1);

  lvAdvancedOptions->clear();
  const bool values[] = {settings_.CheckFileSystem, settings_.SkipBadSectorCheck, settings_.VerifyWrites,
                         settings_.HideAfterRestore};
  // A nonzero feature value drops the last row, hiding the partition after a restore.
  const int rows = GetFeatureInt("OEMFeatures", "ToruvoSE", 0) != 0 ? 3 : 4;
  for (int i = 0; i < rows; ++i) {
    auto* item = new QTreeWidgetItem(lvAdvancedOptions);
    item->setText(0, Q(kRowCaptions[i]));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(0, values[i] ? Qt::Checked : Qt::Unchecked);
  }
  lvAdvancedOptions->setCurrentItem(lvAdvancedOptions->topLevelItem(0));
  lvAdvancedOptions->topLevelItem(0)->setSelected(true);
}

void TLMXAdvOptsDlg::txtTTLChange() {
  // An empty field is left alone while typing, so the operator can clear it and enter a new
  // number; leaving it empty turns it into 1 on loss of focus.
  if (!txtTTL->text().isEmpty()) CheckTTL();
}

void TLMXAdvOptsDlg::txtTTLKillFocus() { CheckTTL(); }

void TLMXAdvOptsDlg::CheckTTL(bool reportAgain) {
  // The message box takes the focus and so can trigger this check again through txtTTLKillFocus;
  // the flag stops a second box from opening over the first.
  if (reporting_) return;
  const QString text = txtTTL->text();
  // These texts are replaced by 1 without a message: "-5" and "5x" both become 1. A longer text
  // such as "12x" goes on to ToNumber and is reported instead.
  if (text.isEmpty() || !IsDigit(text[0]) || (text.size() == 2 && !IsDigit(text[1]))) {
    txtTTL->setText(Q("1"));
    upTTL->SetPositionQuietly(1);
    return;
  }
  const std::optional<std::int32_t> number = ToNumber(text);
  if (!number) {
    // The same wrong text is reported once, so further focus changes stay silent; OK passes
    // reportAgain to show the box anyway. A valid number clears reported_, after which the same
    // mistake is reported anew.
    if (reportAgain || text != reported_) {
      reported_ = text;
      reporting_ = true;
      ShowNotANumber(this, text);
      reporting_ = false;
    }
    return;
  }
  reported_.clear();
  // "0" becomes 1 and "100" becomes 32; the field is rewritten only when the number changed.
  const std::int32_t ttl = std::clamp<std::int32_t>(*number, kTtlMin, kTtlMax);
  if (ttl != *number) txtTTL->setText(QString::number(ttl));
  upTTL->SetPositionQuietly(ttl);
  PutCaretAfterSecond(txtTTL);
}

void TLMXAdvOptsDlg::txtFsdSecondsChange() {
  // As with the time to live, an empty field is tolerated while typing; on loss of focus it
  // becomes 0.
  if (!txtFsdSeconds->text().isEmpty()) CheckFsdSeconds();
}

void TLMXAdvOptsDlg::txtFsdSecondsKillFocus() { CheckFsdSeconds(); }

// Corrects without a message, unlike CheckTTL: "abc" and "-5" become 0, and "40000" becomes 32767.
// The field therefore holds a number within range whenever this returns.
void TLMXAdvOptsDlg::CheckFsdSeconds() {
  const std::optional<std::int32_t> number = ToNumber(txtFsdSeconds->text());
  std::int32_t seconds = number ? *number : 0;
  // Above the up-down's range the field takes its top, so the stored value and the setting agree.
  seconds = std::clamp<std::int32_t>(seconds, kFsdMin, kFsdMax);
  if (!number || seconds != *number) txtFsdSeconds->setText(QString::number(seconds));
  upFsdSeconds->SetPositionQuietly(seconds);
  PutCaretAfterSecond(txtFsdSeconds);
}

void TLMXAdvOptsDlg::btnOKClick() {
  // Nothing is stored unless every field holds a number (CheckTTL has said what is wrong).
  if (reporting_) return;
  // Both checks run again here because the fields may have been changed since the last one.
  // CheckTTL can leave a wrong text standing after its message, so the field is read again below;
  // in that case the dialog stays open with the text selected for correction.
  CheckTTL(true);
  CheckFsdSeconds();
  const std::optional<std::int32_t> ttl = ToNumber(txtTTL->text());
  if (!ttl) {
    txtTTL->setFocus();
    txtTTL->selectAll();
    return;
  }
  const std::int32_t fsd = ToNumber(txtFsdSeconds->text()).value_or(0);

  // Past this point both fields are valid and the up-downs hold the same numbers, so the registry
  // and the session settings receive equal values.
  WriteMaxTimeToLive(settingsKey_, upTTL->value());
  WriteFullSpeedDelay(settingsKey_, upFsdSeconds->value());

  auto checked = [this](int row) {
    QTreeWidgetItem* item = lvAdvancedOptions->topLevelItem(row);
    return item != nullptr && item->checkState(0) == Qt::Checked;
  };
  settings_.CheckFileSystem = checked(0);
  settings_.SkipBadSectorCheck = checked(1);
  settings_.VerifyWrites = checked(2);
  settings_.HideAfterRestore = checked(3);  // no row 3 in the edition without the option: false

  settings_.TimeToLive = *ttl;
  settings_.FullSpeedDelay = fsd;

  // The choice is stored twice: as a number for this session and as dotted text in the registry.
  // The combo box is not editable, so the text is one that FormActivate made with AddressToText.
  const std::string adapter = cbNetAdapterIP->currentText().toStdString();
  settings_.AdapterAddress = TextToAddress(adapter.c_str()).address;
  WriteNetAdapterIP(settingsKey_, adapter);
  done(1);
}

void TLMXAdvOptsDlg::btnHelpClick() { winkit::ShowHelpContext(kHelpContext, this); }
