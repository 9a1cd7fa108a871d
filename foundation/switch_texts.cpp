#include "foundation/switch_texts.h"

#include <atomic>
#include <string_view>

// Stand-in until the engine's message table is built: the message texts of the switch table and
// its placeholders; every other number reads as missing, as the message table answers it.
namespace {

struct Text {
  std::uint32_t id;
  const char* text;
};

constexpr Text kTexts[] = {
    {495, "%1と%2を同時に使用することはできません"},
    {496, "<ファイル名>"},
    {497, "<数値>"},
    {498, "<文字列>"},
    {505, "スイッチ%1には、%2文字以上の値が必要です。"},
    {506, "スイッチ%1には、%2文字以下の値が必要です。"},
    {512, "スイッチ%1には値を設定できません。"},
    {532, "スイッチ%1には<ファイル名>値が必要です。"},
    {533, "スイッチ%1には%2以上の<数値>値が必要です。"},
    {545, "スイッチ%1には%2以下の<数値>値が必要です。"},
    {567, "スイッチ%1には<数値>値が必要です。"},
    {585, "スイッチ%1には<文字列>値が必要です。"},
    {589, "スイッチ%1は不明です。"},
    {590, "スイッチ%1が重複して使用されています。"},
    {593, "スイッチ%1には値が必要です。"},
};

std::string BuiltInText(std::uint32_t id) {
  for (const Text& t : kTexts)
    if (t.id == id) return t.text;
  return "String Not Found";
}

std::atomic<SwitchTextSource> g_source{&BuiltInText};

}  // namespace

void SetSwitchTextSource(SwitchTextSource source) { g_source.store(source ? source : &BuiltInText); }

std::string SwitchText(std::uint32_t id) { return g_source.load()(id); }

std::string SwitchMessage(std::uint32_t id, const char* s1, const char* s2) {
  const std::string text = SwitchText(id);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      const char c = text[i + 1];
      const char* arg = c == '1' ? s1 : c == '2' ? s2 : nullptr;
      if (arg || c == '%') {
        out += arg ? std::string_view(arg) : std::string_view("%");
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}
