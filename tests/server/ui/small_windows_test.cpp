// The form base and the small windows: their texts, pictures, behaviour, fonts and screenshots.
#include <QtGui/QFontInfo>
#include <QtGui/QFontMetrics>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/registry/registry.h"
#include "server/ui/about_box.h"
#include "server/ui/build_id.h"
#include "server/ui/password_form.h"
#include "server/ui/program_files.h"
#include "server/ui/splash.h"
#include "server/ui/status_dlg.h"
#include "server/ui/window_text.h"
#include "ui_test_support.h"

using namespace winkit;

namespace {

// Files beside the program come from a folder of the test's own.
struct BesideProgram {
  uitest::TempFolder folder;
  BesideProgram() { OverrideProgramFolder(folder.path()); }
  // The destructor body runs before the member folder is destroyed, so the override is gone before
  // the directory is.
  ~BesideProgram() { OverrideProgramFolder(""); }
};

QColor CentrePixel(QWidget& w) {
  // grab() paints the widget and its children into a pixmap, so the widget need not be shown. For
  // a 300 x 120 splash the pixel read is (150, 60).
  const QImage shot = w.grab().toImage();
  return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

// Runs iconv, as an independent judge, on a UTF-8 text.
std::string IconvToCp932(const std::string& utf8) {
  // The text travels through a file and not on the command line, so the shell sees the path alone
  // and the text needs no quoting.
  uitest::TempFolder folder;
  const std::string in = folder.File("in.txt");
  uitest::WriteFile(in, std::vector<std::uint8_t>(utf8.begin(), utf8.end()));
  FILE* p = popen(("iconv -f UTF-8 -t CP932 " + in).c_str(), "r");
  std::string out;
  char buf[256];
  // The test of p comes first, so a failed popen gives an empty string. Bytes are appended by
  // count, whatever their values.
  for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

}  // namespace

// The margins come from the smallest left and top edges of the visible controls: 20 from a, 10
// from c. The farthest right and bottom edges are b's, so the client becomes 400 + 20 by 300 + 10.
// Had the hidden label counted, its edges at 550 and 470 would have made the form larger.
TEST(FormBase, ClientFitsControlsWithEqualMargins) {
  uitest::WindowScript script;
  TlngForm form;
  form.SetClientSize(600, 500);
  auto* a = new QLabel("a", &form);
  a->setGeometry(20, 40, 100, 20);
  auto* b = new QLabel("b", &form);
  b->setGeometry(300, 250, 100, 50);  // farthest edges at 400, 300
  auto* c = new QLabel("c", &form);
  c->setGeometry(60, 10, 10, 10);
  auto* hidden = new QLabel("hidden", &form);
  hidden->setGeometry(500, 450, 50, 20);
  hidden->hide();
  form.FitClientToControls();
  EXPECT_EQ(form.size(), QSize(420, 310));
}

// The bold label has a font of its own, which no longer follows the form's family, so
// AdoptFormFont has to change the family there and leave weight and size alone. The plain label
// shows the inherited 9 points.
TEST(FormBase, ControlsWithTheirOwnFontTakeTheFormsNameAndKeepStyleAndSize) {
  uitest::WindowScript script;
  TlngForm form;
  auto* plain = new QLabel(QString::fromUtf8("普通"), &form);
  auto* bold = new QLabel(QString::fromUtf8("太字"), &form);
  QFont own(QStringLiteral("DejaVu Serif"), 14);
  own.setBold(true);
  bold->setFont(own);
  TlngForm::AdoptFormFont(&form);
  EXPECT_EQ(QFontInfo(bold->font()).family().toStdString(), TlngForm::kCjkFamily);
  EXPECT_TRUE(bold->font().bold());
  EXPECT_EQ(bold->font().pointSize(), 14);
  EXPECT_EQ(plain->font().pointSize(), 9);
  EXPECT_FALSE(plain->font().bold());
}

TEST(SplashScreen, BuiltInPictureWithoutAFileBesideTheProgram) {
  uitest::WindowScript script;
  BesideProgram beside;
  std::vector<int> waits;
  // The hook gets the wait in milliseconds instead of the test sitting through it. It belongs to
  // the class, not to one splash, so it is set before the object exists.
  TLMXSplashScreen::SetActivationWait([&](int ms) { waits.push_back(ms); });
  TLMXSplashScreen splash;
  EXPECT_FALSE(splash.PictureFromFile());
  EXPECT_EQ(splash.size(), QSize(400, 240));
  EXPECT_EQ(splash.LoadingLbl->text().toStdString(), "ロード中です。しばらくお待ちください...");
  EXPECT_EQ(splash.LoadingLbl->pos(), QPoint(8, 8));
  EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
  splash.ShowSplash();
  EXPECT_EQ(waits, std::vector<int>{1500});
  uitest::ExpectJapaneseFont(splash);
  uitest::SaveScreenshot(splash, "splash");
  // The hook refers to the local vector, so it must be taken out before the test returns.
  TLMXSplashScreen::SetActivationWait(nullptr);
}

TEST(SplashScreen, BitmapBesideTheProgramReplacesThePictureAndABrokenOneIsIgnored) {
  uitest::WindowScript script;
  BesideProgram beside;
  uitest::WriteFile(beside.folder.File("LMXSplash.zkg"), uitest::SolidBitmap(300, 120, 0x2080C0));
  {
    // The picture is chosen during construction, so the file is written first and a second splash
    // is needed to try the broken one.
    TLMXSplashScreen splash;
    EXPECT_TRUE(splash.PictureFromFile());
    EXPECT_EQ(splash.size(), QSize(300, 120));
    EXPECT_EQ(CentrePixel(splash), QColor(0x20, 0x80, 0xC0));
    uitest::SaveScreenshot(splash, "splash-from-file");
  }
  std::vector<std::uint8_t> broken = uitest::SolidBitmap(300, 120, 0x2080C0);
  // The pixels of a 300 x 120 picture at 3 bytes each take 900 * 120 = 108000 bytes, so a file cut
  // to 100 bytes still starts like a bitmap but lacks nearly all of its rows. The splash must fall
  // back to the built-in picture and its 400 x 240 size.
  broken.resize(100);
  uitest::WriteFile(beside.folder.File("LMXSplash.zkg"), broken);
  TLMXSplashScreen splash;
  EXPECT_FALSE(splash.PictureFromFile());
  EXPECT_EQ(splash.size(), QSize(400, 240));
  EXPECT_NE(script.log.find("LMXSplash.zkg not used"), std::string::npos) << script.log;
}

TEST(StatusBox, ShowsItsTextsAndCannotBeClosedByTheOperator) {
  uitest::WindowScript script;
  TLMXStatusDlg box(nullptr, ToZKString(QString::fromUtf8("DHCPサーバーの検索中...")),
                    ToZKString(QStringLiteral("Lumetra")));
  box.ShowNow();
  EXPECT_EQ(box.lblMessage->text().toStdString(), "DHCPサーバーの検索中...");
  EXPECT_EQ(box.windowTitle().toStdString(), "Lumetra");
  EXPECT_EQ(box.size(), QSize(320, 93));
  EXPECT_EQ(box.lblMessage->size(), QSize(305, 81));
  EXPECT_FALSE(box.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(box.windowFlags() & Qt::WindowMinimizeButtonHint);
  // Closing by call and by Escape are both tried. ProcessMessages then runs whatever they queued,
  // so a delayed close would show up in the visibility check too.
  box.close();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&box, &esc);
  ProcessMessages();
  EXPECT_TRUE(box.isVisible());
  uitest::ExpectJapaneseFont(box);
  uitest::SaveScreenshot(box, "status");
}

class AboutBoxTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One settings folder for the whole program: the registry reads its place once.
    static uitest::TempFolder registry;
    // This has to precede the first REGISTRY object, or the place read once would be another
    // folder.
    setenv("ZK_REGISTRY_DIR", registry.path().c_str(), 1);
    REGISTRY reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\Vendor\\UserInfo", true));
    // Texts in the settings are stored in code page 932.
    ASSERT_TRUE(reg.WriteString("Name", IconvToCp932("山田 太郎")));
    ASSERT_TRUE(reg.WriteString("Company", IconvToCp932("株式会社サンプル")));
  }
  // Call this before the box is shown: the tests read the memo only after show() or FormShow(),
  // and these texts and the owner key go into it.
  void Prepare(TAboutBox& box, const char* ownerKey) {
    box.SetCaption(QString::fromUtf8("Lumetraのバージョン情報"));
    box.SetProductLine(QStringLiteral("Lumetra Server"));
    box.SetVersionLine(QString::fromUtf8("バージョン2.0ビルド") + BuildIdentifier() + " ");
    box.SetOwnerKey(QString::fromUtf8(ownerKey));
  }
  // Declared first, so the application object exists before a test body builds its box, and the
  // window state is reset after the folder override is undone.
  uitest::WindowScript script;
  BesideProgram beside;
};

TEST_F(AboutBoxTest, TextHoldsProductVersionNoticesAndOwner) {
  TAboutBox box;
  Prepare(box, "Software\\Vendor\\UserInfo");
  box.show();
  const std::string text = box.mmoText->toPlainText().toStdString();
  const std::string head = std::string("Lumetra Server\nバージョン2.0ビルド") + BuildIdentifier() + " \n\n";
  // rfind with position 0 can match at the start alone, so this is a prefix test. The version line
  // keeps its trailing space before the blank line.
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("\n\n本製品の使用者 :\nユーザー :   山田 太郎\n会社 :   株式会社サンプル\n\n"), std::string::npos)
      << text;
  EXPECT_EQ(box.windowTitle().toStdString(), "Lumetraのバージョン情報");
  EXPECT_EQ(box.size(), QSize(448, 299));
  EXPECT_EQ(box.imgAbout->size(), QSize(128, 256));
  EXPECT_EQ(box.mmoText->size(), QSize(300, 256));
  EXPECT_TRUE(box.mmoText->isReadOnly());
  EXPECT_TRUE(box.btnOk->isDefault());
  EXPECT_FALSE(box.PictureFromFile());
  uitest::ExpectJapaneseFont(box);
  uitest::SaveScreenshot(box, "about");
  // OK and Escape both answer 1.
  SetModalAnswerer([](QDialog& form) {
    // A plain QDialog has result 0 after reject(), so the expected 1 shows that the box sets its
    // own answer.
    form.reject();  // Escape
    return form.result();
  });
  EXPECT_EQ(ShowModal(box), 1);
}

TEST_F(AboutBoxTest, MissingOwnerKeyLeavesTheOwnerBlockOutAndKeepsTheRest) {
  TAboutBox box;
  // SetUpTestSuite does not create this key, so opening it finds no owner.
  Prepare(box, "Software\\Nobody\\UserInfo");
  // FormShow is called directly, so the text is built without putting the window on the screen.
  box.FormShow();
  const std::string text = box.mmoText->toPlainText().toStdString();
  EXPECT_EQ(text.find("ユーザー"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("Lumetra Server\n", 0), 0u);
  // The closing notice follows the blank line after the notices.
  EXPECT_NE(text.find("\n\n\n本製品は現状のまま提供されます。"), std::string::npos) << text;
}

TEST_F(AboutBoxTest, BitmapBesideTheProgramIsShown) {
  // The file must be there before the box is constructed, since PictureFromFile is asked right
  // afterwards. The picture has the size of imgAbout, and (64, 128) is its centre.
  uitest::WriteFile(beside.folder.File("LMXAbout.zkg"), uitest::SolidBitmap(128, 256, 0xC04020));
  TAboutBox box;
  EXPECT_TRUE(box.PictureFromFile());
  const QImage shot = box.imgAbout->grab().toImage();
  EXPECT_EQ(shot.pixelColor(64, 128), QColor(0xC0, 0x40, 0x20));
}

TEST(PasswordForm, ControlsTextsAndHiddenEntry) {
  uitest::WindowScript script;
  TfrmPassword form;
  form.SetPartitionName(QStringLiteral("C: SYSTEM"));
  EXPECT_EQ(form.windowTitle().toStdString(), "パスワードの指定");
  EXPECT_EQ(form.size(), QSize(306, 160));
  EXPECT_EQ(form.lblMessage->text().toStdString(), "このイメージはパスワード保護されています。");
  EXPECT_EQ(form.lblPartitionName->text().toStdString(), "パーティション名: C: SYSTEM");
  EXPECT_EQ(form.lblPassword->text().toStdString(), "パスワード(&A):");
  // The ampersand in the label makes A its shortcut key, which moves the focus to the buddy;
  // without the buddy link the key would do nothing.
  EXPECT_EQ(form.lblPassword->buddy(), form.edtPassword);
  EXPECT_EQ(form.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form.btnOK->text().toStdString(), "OK");
  EXPECT_TRUE(form.btnOK->isDefault());
  EXPECT_EQ(form.btnCancel->text().toStdString(), "キャンセル");
  form.edtPassword->setText(QString::fromUtf8("secret"));
  form.show();
  uitest::ExpectJapaneseFont(form);
  uitest::SaveScreenshot(form, "password");
  // Escape and the Cancel button answer 2, OK answers 1.
  SetModalAnswerer([](QDialog& f) {
    static_cast<TfrmPassword&>(f).btnCancel->click();
    return f.result();
  });
  EXPECT_EQ(ShowModal(form), 2);
  // The same form is run a second time, so OK must replace the 2 left by Cancel.
  SetModalAnswerer([](QDialog& f) {
    static_cast<TfrmPassword&>(f).btnOK->click();
    return f.result();
  });
  EXPECT_EQ(ShowModal(form), 1);
}

TEST(PasswordForm, TakenPasswordIsCodePage932BytesAndLeavesNothingBehind) {
  uitest::WindowScript script;
  struct Case {
    std::string typed;
    std::string bytes;
  };
  const std::string japanese = "パス秘密word";
  // The limit counts bytes, not characters: 63 letters and one two-byte character make 65, so the
  // whole character is dropped and 63 bytes stay. A character without a code page 932 form becomes
  // one question mark.
  const Case cases[] = {
      {"Secret-123", "Secret-123"},
      {japanese, IconvToCp932(japanese)},                   // judged by iconv
      {"Pässwörd", "P?ssw?rd"},                             // not in code page 932
      {std::string(100, 'x'), std::string(64, 'x')},        // cut to 64 bytes
      {std::string(63, 'y') + "秘", std::string(63, 'y')},  // a double-byte character is not split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    TfrmPassword form;
    // The global points at a form local to this turn of the loop, so it is set to null again
    // before the form goes out of scope.
    frmPassword = &form;
    SetModalAnswerer([&](QDialog&) {
      form.edtPassword->setText(QString::fromStdString(c.typed));
      return 1;
    });
    ASSERT_EQ(ShowModal(form), 1);
    // 64 bytes of password and the terminator; the returned length leaves the terminator out.
    char buffer[65];
    const std::size_t n = form.TakePassword(buffer);
    EXPECT_EQ(std::string(buffer, n), c.bytes);
    EXPECT_EQ(buffer[n], '\0');
    EXPECT_TRUE(form.edtPassword->text().isEmpty());
    // An undo step would bring the typed text back after the edit was emptied.
    EXPECT_FALSE(form.edtPassword->isUndoAvailable());
    WipeMemory(buffer, sizeof buffer);
    frmPassword = nullptr;
  }
  // Nothing of what was typed reaches the log, which every box text also goes to.
  EXPECT_EQ(script.log.find("Secret-123"), std::string::npos) << script.log;
  EXPECT_EQ(script.log.find("xxxx"), std::string::npos);
  // The caption is found in the same log, so the two checks above did not pass merely because
  // nothing was logged.
  EXPECT_NE(script.log.find("パスワードの指定"), std::string::npos);
}

TEST(PasswordForm, WipeOverwritesTheEditsOwnBuffer) {
  uitest::WindowScript script;
  TfrmPassword form;
  form.edtPassword->setText(QString::fromUtf8("hunter2"));
  // QString copies share one buffer until one of them is changed. The wipe therefore has to write
  // into the shared buffer itself; a detaching write would leave this copy reading "hunter2"
  // instead of seven null characters.
  const QString shared = form.edtPassword->text();  // shares the edit's buffer
  form.WipePassword();
  EXPECT_TRUE(form.edtPassword->text().isEmpty());
  EXPECT_EQ(shared, QString(7, QChar(0)));
}
