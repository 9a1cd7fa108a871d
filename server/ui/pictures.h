// The pictures of the small windows: the program's own built-in pictures, drawn when first
// needed, and the optional Windows bitmaps beside the program that replace them.
#pragma once

#include <QtGui/QImage>

#include <optional>
#include <string_view>

#include "server/ui/bitmap_reader.h"

namespace winkit {

QImage ToQImage(const BITMAP_PICTURE& picture);
// The bitmap of that name beside the program; nullopt (logged when the file is there but cannot
// be read) otherwise.
std::optional<QImage> LoadPictureBeside(std::string_view name);

// 400 x 240: the splash picture.
QImage BuiltInSplashPicture();
// 128 x 256: the picture of the About box.
QImage BuiltInAboutPicture();

}  // namespace winkit
