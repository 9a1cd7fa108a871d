/*
 * Looks up the switch texts by number through one replaceable source and fills in their arguments.
 */
#include "foundation/switch_texts.h"

#include <atomic>

#include "foundation/msg_table.h"

namespace {

std::string MessageTableText(std::uint32_t id) {
  return theMsgTable ? std::string(theMsgTable->GetString(id)) : std::string("String Not Found");
}

std::atomic<SwitchTextSource> g_source{&MessageTableText};

}  // namespace

void SetSwitchTextSource(SwitchTextSource source) { g_source.store(source ? source : &MessageTableText); }

std::string SwitchText(std::uint32_t id) { return g_source.load()(id); }

// Filling needs theMsgTable even when another source is set; without it, or when FormatString
// gives null, the text keeps its placeholders.
std::string SwitchMessage(std::uint32_t id, const char* s1, const char* s2) {
  const std::string text = SwitchText(id);
  if (!theMsgTable) return text;
  const char* filled = theMsgTable->FormatString(text.c_str(), s1, s2);
  return filled ? std::string(filled) : text;
}
