/*
 * Finds a result code's text, UTF-8 text or argument signature in two steps: the index turns the
 * code into a slot, and the slot picks the string from one column. The lookups differ only in the
 * column they pass to LookupErrorSlot.
 */
#include "foundation/error_texts.h"

#include "foundation/error_text_table.h"

namespace zk {
namespace {

std::span<const char* const> Slots(const char* const* column) {
  return {column, error_table::kSlotCount};
}

}  // namespace

const char* LookupErrorSlot(std::span<const std::uint32_t> index, std::span<const char* const> slots,
                            ZKRESULT code) {
  if (code >= index.size()) return "";
  std::uint32_t slot = index[code];
  if (slot >= slots.size() || slots[slot] == nullptr) return "";
  return slots[slot];
}

const char* ErrorTextCp932(ZKRESULT code) {
  return LookupErrorSlot(error_table::kIndex, Slots(error_table::kCp932), code);
}

std::string_view ErrorTextUtf8(ZKRESULT code) {
  return LookupErrorSlot(error_table::kIndex, Slots(error_table::kUtf8), code);
}

std::string_view ErrorTextSignature(ZKRESULT code) {
  return LookupErrorSlot(error_table::kIndex, Slots(error_table::kSignature), code);
}

// Splits the signature at its commas: "u32,u32" gives count 2, and an empty signature leaves count
// 0.
ErrorTextArgs ErrorTextArgKinds(ZKRESULT code) {
  ErrorTextArgs args;
  std::string_view sig = ErrorTextSignature(code);
  // The bound of two keeps the writes inside args.kinds.
  while (!sig.empty() && args.count < 2) {
    std::size_t comma = sig.find(',');
    std::string_view kind = sig.substr(0, comma);
    // A kind other than "text" or "i32" counts as U32.
    args.kinds[args.count++] = kind == "text" ? ErrorArgKind::Text
                               : kind == "i32" ? ErrorArgKind::I32
                                               : ErrorArgKind::U32;
    sig = comma == std::string_view::npos ? std::string_view{} : sig.substr(comma + 1);
  }
  return args;
}

}  // namespace zk
