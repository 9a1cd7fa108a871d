// Texts between the engine, the settings and the windows: windows take Unicode (QString); engine
// strings are UTF-16; texts stored in settings are in code page 932.
#pragma once

#include <QtCore/QString>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "foundation/zk_string.h"

namespace winkit {

QString ToQString(const ZKString& text);
ZKString ToZKString(const QString& text);
// A code-page-932 text of the settings as Unicode; bytes that do not decode become U+FFFD.
QString FromCp932(std::string_view bytes);
// Writes text into buffer as code-page-932 bytes ended by a NUL, characters that code page lacks
// becoming "?", cut to the buffer's size less one (never inside a double-byte character).
// Answers the bytes written without the NUL. Every intermediate copy is wiped.
std::size_t ToCp932Secret(const QString& text, std::span<char> buffer);
// Overwrites memory so that the compiler cannot drop it as a dead store.
void WipeMemory(void* data, std::size_t size);

}  // namespace winkit
