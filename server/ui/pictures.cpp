/*
 * Paints the splash and About pictures from a gradient, fading rings and text, and converts bitmap
 * files from the program's folder into QImages. Both built-in pictures start from Canvas and then
 * draw over it. Nothing is cached here: a repeated call paints or reads the picture again.
 */
#include "server/ui/pictures.h"

#include <QtCore/QFileInfo>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "foundation/format.h"
#include "server/ui/lng_form.h"
#include "server/ui/program_files.h"
#include "server/ui/window_kit.h"

namespace winkit {
namespace {

// Rings spreading from one point: one sender, many receivers.
void DrawRings(QPainter& p, QPointF centre, int count, qreal step, QColor colour) {
  p.setBrush(Qt::NoBrush);
  for (int i = 1; i <= count; ++i) {
    // The rings fade outwards: with count 5 the step is 180 / 5 = 36, giving alphas 184, 148, 112,
    // 76 and 40. A count of 0 skips the loop, so the division is not reached.
    colour.setAlpha(220 - i * (180 / count));
    p.setPen(QPen(colour, 3));
    p.drawEllipse(centre, step * i, step * i);
  }
  // The white dot has no outline, and its radius of half a step keeps it inside the first ring.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255));
  p.drawEllipse(centre, step / 2, step / 2);
}

QImage Canvas(int width, int height, QColor top, QColor bottom) {
  QImage image(width, height, QImage::Format_ARGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, height);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  // A new QImage holds undefined pixels; the fill covers the whole rectangle, so no garbage shows
  // through.
  p.fillRect(image.rect(), g);
  return image;
}

}  // namespace

QImage ToQImage(const BITMAP_PICTURE& picture) {
  QImage image(static_cast<int>(picture.width), static_cast<int>(picture.height), QImage::Format_ARGB32);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    // Source rows lie packed one after another, so row y starts at y * width. The product is
    // formed in size_t to keep large pictures from wrapping at 32 bits.
    std::copy_n(picture.pixels.data() + static_cast<std::size_t>(y) * picture.width, picture.width, line);
  }
  return image;
}

std::optional<QImage> LoadPictureBeside(std::string_view name) {
  const std::string path = FileBesideProgram(name);
  // A file that is absent is the normal case and leaves no log line.
  if (!QFileInfo(QString::fromStdString(path)).exists()) return std::nullopt;
  std::string why;
  const std::optional<BITMAP_PICTURE> picture = ReadWindowsBitmapFile(path, &why);
  if (!picture) {
    Log(zk::Format("LoadPictureBeside(): %s not used: %s", path, why));
    return std::nullopt;
  }
  return ToQImage(*picture);
}

QImage BuiltInSplashPicture() {
  QImage image = Canvas(400, 240, QColor(232, 240, 250), QColor(150, 180, 220));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawRings(p, QPointF(300, 150), 5, 16, QColor(40, 90, 170));
  QFont title = TlngForm::UiFont();
  title.setPointSize(26);
  title.setBold(true);
  p.setFont(title);
  p.setPen(QColor(25, 50, 100));
  p.drawText(QRect(24, 150, 260, 50), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Lumetra"));
  QFont sub = TlngForm::UiFont();
  sub.setPointSize(12);
  p.setFont(sub);
  p.drawText(QRect(26, 196, 260, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Server"));
  return image;
}

QImage BuiltInAboutPicture() {
  QImage image = Canvas(128, 256, QColor(40, 90, 170), QColor(10, 30, 70));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawRings(p, QPointF(64, 96), 4, 12, QColor(200, 220, 255));
  QFont title = TlngForm::UiFont();
  title.setPointSize(14);
  title.setBold(true);
  p.setFont(title);
  p.setPen(QColor(240, 245, 255));
  p.drawText(QRect(0, 180, 128, 30), Qt::AlignCenter, QStringLiteral("Lumetra"));
  return image;
}

}  // namespace winkit
