// Shared pieces of the window tests: the application object, scripted answers with a captured
// log, screenshots, temporary folders and a writer of small Windows bitmaps.
#pragma once

#include <QtWidgets/QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "server/ui/window_kit.h"

namespace uitest {

// Makes the one application object of the test program (offscreen when no display is named).
void EnsureApp();

// Captures the window layer's log and scripts box answers for one test; puts everything back at
// the end.
class WindowScript {
 public:
  WindowScript();
  ~WindowScript();
  WindowScript(const WindowScript&) = delete;
  WindowScript& operator=(const WindowScript&) = delete;

  // Answers every box with answer (a kAnswer... value) and records the requests.
  void AnswerBoxes(int answer);
  std::vector<winkit::BoxRequest> boxes;
  std::string log;  // every logged line, each ended by "\n"
};

// Every character of every text that the window's labels, buttons and memos show is in the font
// that draws it, and that font is the CJK font.
void ExpectJapaneseFont(QWidget& window);

// Writes a grab of the widget as <name>.png into the screenshot folder; answers the path.
std::string SaveScreenshot(QWidget& widget, const std::string& name);

// A new empty folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A Windows bitmap file: the 14-byte file header, a 40-byte info header (or the given header
// size, the rest zero), the palette and the rows as given (each row already padded).
struct BitmapLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t bitCount = 24;
  std::uint32_t compression = 0;
  std::uint32_t headerSize = 40;
  std::uint32_t colorsUsed = 0;
  std::vector<std::uint32_t> masks;    // after a 40-byte header, inside a larger one
  std::vector<std::uint8_t> palette;   // 4 bytes an entry: blue, green, red, 0
  std::vector<std::uint8_t> pixels;    // the rows as stored
};
std::vector<std::uint8_t> BuildBitmap(const BitmapLayout& layout);
// A 24-bit bitmap of one colour.
std::vector<std::uint8_t> SolidBitmap(int width, int height, std::uint32_t rgb);

}  // namespace uitest
