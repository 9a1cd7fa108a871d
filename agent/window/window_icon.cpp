/*
 * Paints one vector picture at four pixel sizes and hands out the shared result; later requests
 * reuse the first drawing.
 */
#include "agent/window/window_icon.h"

#include <QtGui/QPainter>
#include <QtGui/QPixmap>

namespace agentwin {

namespace {

// A monitor with a disk before it: the managed computer.
QPixmap Draw(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes are laid out on a 32 by 32 grid and u is the pixels per grid unit: at size 16 it is
  // 0.5, so the 26 unit wide screen becomes 13 pixels.
  const double u = size / 32.0;
  p.setPen(QPen(QColor(30, 40, 70), 1.2 * u));
  p.setBrush(QColor(70, 110, 190));
  p.drawRoundedRect(QRectF(3 * u, 4 * u, 26 * u, 18 * u), 2 * u, 2 * u);
  p.setBrush(QColor(170, 210, 250));
  p.drawRect(QRectF(6 * u, 7 * u, 20 * u, 12 * u));
  p.setBrush(QColor(90, 90, 100));
  p.drawRect(QRectF(13 * u, 22 * u, 6 * u, 3 * u));
  p.drawRect(QRectF(9 * u, 25 * u, 14 * u, 2.5 * u));
  p.setBrush(QColor(240, 170, 40));
  p.drawEllipse(QRectF(17 * u, 14 * u, 13 * u, 13 * u));
  p.setBrush(QColor(250, 230, 180));
  p.drawEllipse(QRectF(22 * u, 19 * u, 3 * u, 3 * u));
  return pixmap;
}

}  // namespace

QIcon AgentIcon() {
  // Built on first use, not at load time, because a QPixmap needs a QGuiApplication.
  static const QIcon icon = [] {
    QIcon i;
    for (int size : {16, 22, 32, 48}) i.addPixmap(Draw(size));
    return i;
  }();
  return icon;
}

}  // namespace agentwin
