/*
 * Gives the window tests a running Qt application, a captured log and scripted box answers, and
 * builds the files they feed to the windows. A WindowScript comes first in a test: it makes the
 * application if needed and clears the window layer's state, which it clears again at its end.
 * Pictures go from SolidBitmap through BuildBitmap into bytes that WriteFile puts into a
 * TempFolder. The font check and the screenshots work on a finished window.
 */
#include "ui_test_support.h"

#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtGui/QFontInfo>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/endian.h"
#include "server/ui/lng_form.h"
#include "tests/support/widget_screenshot.h"

namespace uitest {

void EnsureApp() {
  if (QApplication::instance() != nullptr) return;
  // Has to happen before the application object is made, since Qt picks its platform in that
  // constructor.
  winkit::PrepareWindowPlatform();
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so these must be
  // static. The application itself is not deleted and lasts until the process ends.
  static int argc = 1;
  static char name[] = "server_ui_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

WindowScript::WindowScript() {
  // The application must exist before widgets are made, so this is the first step.
  EnsureApp();
  winkit::ResetWindowState();
  // The sink writes into this object, so it must not stay installed after the destructor.
  winkit::SetLogSink([this](std::string_view line) {
    log.append(line);
    log += '\n';
  });
}

WindowScript::~WindowScript() { winkit::ResetWindowState(); }

void WindowScript::AnswerBoxes(int answer) {
  winkit::SetBoxAnswerer([this, answer](const winkit::BoxRequest& r) {
    boxes.push_back(r);
    return answer;
  });
}

// Every character of every text shown by the window's labels, buttons and edits is in the font
// that draws it, and that font is the CJK font.
void ExpectJapaneseFont(QWidget& window) {
  QList<QWidget*> controls = window.findChildren<QWidget*>();
  controls.push_back(&window);
  int texts = 0;
  for (QWidget* w : controls) {
    QString text;
    // The window's own caption is checked only when the window is none of these controls. Other
    // widgets, such as plain containers and line edits, leave text empty and are passed over.
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    else if (auto* m = qobject_cast<QPlainTextEdit*>(w)) text = m->toPlainText();
    else if (w == &window) text = window.windowTitle();
    if (text.isEmpty()) continue;
    ++texts;
    const QFont font = w->font();
    EXPECT_EQ(QFontInfo(font).family().toStdString(), TlngForm::kCjkFamily) << w->objectName().toStdString();
    const QFontMetrics metrics(font);
    for (char32_t c : text.toUcs4()) {
      // A line break has no glyph, and an ampersand marks a shortcut key in labels and buttons.
      if (c == '\n' || c == '&') continue;
      EXPECT_TRUE(metrics.inFontUcs4(c)) << std::hex << static_cast<std::uint32_t>(c) << " in "
                                         << text.toStdString();
    }
  }
  // A window without texts would otherwise pass with nothing checked.
  EXPECT_GT(texts, 0);
}

std::string SaveScreenshot(QWidget& widget, const std::string& name) {
  return zktest::SaveWidgetScreenshot(widget, QStringLiteral(ZK_SCREENSHOT_DIR), name);
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zk-ui-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards. On
  // failure the path stays empty.
  path_ = mkdtemp(pattern.data()) ? pattern : std::string();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // An empty path means no folder was made, so nothing is removed. The error code keeps a failed
  // removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> BuildBitmap(const BitmapLayout& layout) {
  // Masks follow a 40-byte header; larger headers hold them at offset 40.
  const bool masksInside = layout.headerSize >= 52;
  // With a 40-byte header and three masks the palette starts at 14 + 40 + 12 = 66; with a 52-byte
  // header the masks are already counted, which gives 14 + 52 = 66 too.
  const std::uint32_t headerBytes =
      14 + layout.headerSize + (masksInside ? 0 : static_cast<std::uint32_t>(layout.masks.size() * 4));
  const std::uint32_t bitsOffset = headerBytes + static_cast<std::uint32_t>(layout.palette.size());
  // Filled with zeros, so header fields that are not stored below read as 0.
  std::vector<std::uint8_t> out(bitsOffset + layout.pixels.size(), 0);
  std::uint8_t* p = out.data();
  p[0] = 'B', p[1] = 'M';
  zk::StoreLE32(p + 2, static_cast<std::uint32_t>(out.size()));
  zk::StoreLE32(p + 10, bitsOffset);
  std::uint8_t* h = p + 14;
  zk::StoreLE32(h, layout.headerSize);
  // The 12-byte header has 16-bit sizes and no fields for compression or colour count, so those
  // layout values are not written.
  if (layout.headerSize == 12) {
    zk::StoreLE16(h + 4, static_cast<std::uint16_t>(layout.width));
    zk::StoreLE16(h + 6, static_cast<std::uint16_t>(layout.height));
    zk::StoreLE16(h + 8, 1);
    zk::StoreLE16(h + 10, layout.bitCount);
  } else {
    zk::StoreLE32(h + 4, static_cast<std::uint32_t>(layout.width));
    zk::StoreLE32(h + 8, static_cast<std::uint32_t>(layout.height));
    zk::StoreLE16(h + 12, 1);
    zk::StoreLE16(h + 14, layout.bitCount);
    zk::StoreLE32(h + 16, layout.compression);
    zk::StoreLE32(h + 20, static_cast<std::uint32_t>(layout.pixels.size()));
    zk::StoreLE32(h + 32, layout.colorsUsed);
  }
  // Masks inside the header must fit behind offset 40: a 52-byte header has room for three.
  std::uint8_t* m = masksInside ? h + 40 : h + layout.headerSize;
  for (std::size_t i = 0; i < layout.masks.size(); ++i) zk::StoreLE32(m + i * 4, layout.masks[i]);
  std::copy(layout.palette.begin(), layout.palette.end(), p + headerBytes);
  std::copy(layout.pixels.begin(), layout.pixels.end(), p + bitsOffset);
  return out;
}

std::vector<std::uint8_t> SolidBitmap(int width, int height, std::uint32_t rgb) {
  BitmapLayout layout;
  layout.width = width;
  layout.height = height;
  // Rows are padded to a multiple of 4 bytes: width 1 needs 3 bytes and gets 4, width 300 needs
  // 900 and gets 900.
  const int stride = (width * 3 + 3) / 4 * 4;
  layout.pixels.assign(static_cast<std::size_t>(stride * height), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = layout.pixels.data() + y * stride + x * 3;
      // The file stores blue, green, red, so 0x2080C0 becomes C0 80 20.
      px[0] = rgb & 0xFF, px[1] = (rgb >> 8) & 0xFF, px[2] = (rgb >> 16) & 0xFF;
    }
  return BuildBitmap(layout);
}

}  // namespace uitest

// The system's font configuration library keeps caches for the life of the process, which the
// leak checker of sanitizer builds would report; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
