// Screenshots of windows for a person to look at: a grab of the widget with its caption drawn
// above it (the offscreen platform draws no window frame), saved as PNG.
#pragma once

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include <string>

namespace zktest {

// Writes <folder>/<name>.png; answers the path.
inline std::string SaveWidgetScreenshot(QWidget& widget, const QString& folder, const std::string& name) {
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  const QPixmap client = widget.grab();
  const int bar = widget.isWindow() && !widget.windowTitle().isEmpty() ? 24 : 0;
  QImage shot(client.width(), client.height() + bar, QImage::Format_ARGB32);
  shot.fill(QColor(60, 70, 90));
  QPainter p(&shot);
  if (bar) {
    p.setPen(Qt::white);
    p.setFont(widget.font());
    p.drawText(QRect(8, 0, client.width() - 16, bar), Qt::AlignLeft | Qt::AlignVCenter, widget.windowTitle());
  }
  p.drawPixmap(0, bar, client);
  p.end();
  shot.save(path, "PNG");
  return path.toStdString();
}

}  // namespace zktest
