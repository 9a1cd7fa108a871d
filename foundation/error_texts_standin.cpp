// STAND-IN until the generated error-text table joins the foundation: a handful of texts that the
// error manager's own tests read, every other code empty. Delete this file when error_texts.cpp
// and the generated table are here.
#include <cstring>

#include "foundation/error_texts.h"

namespace zk {
namespace {

struct StandInText {
  ZKRESULT code;
  const char* cp932;
  const char* utf8;
  const char* signature;
};

// "エラー#%luを回復できません", "多くのエラーが見つかった為、\n処理を中断しました。",
// "DLLの読み込みエラー '%s'", "テストエラー ULONG1 = %lu と ULONG2 = %lu", "エラー : %d\n".
const StandInText kTexts[] = {
    {193, "DLL\x82\xcc\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x83\x47\x83\x89\x81\x5b '%s'", "DLLの読み込みエラー '%s'", "text"},
    {745, "\x83\x47\x83\x89\x81\x5b : %d\n", "エラー : %d\n", "i32"},
    {902,
     "\x83\x65\x83\x58\x83\x67\x83\x47\x83\x89\x81\x5b ULONG1 = %lu \x82\xc6 ULONG2 = %lu",
     "テストエラー ULONG1 = %lu と ULONG2 = %lu", "u32,u32"},
    {983,
     "\x91\xbd\x82\xad\x82\xcc\x83\x47\x83\x89\x81\x5b\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xc1\x82\xbd\x88\xd7\x81\x41\n"
     "\x8f\x88\x97\x9d\x82\xf0\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42",
     "多くのエラーが見つかった為、\n処理を中断しました。", ""},
    {990, "\x83\x47\x83\x89\x81\x5b#%lu\x82\xf0\x89\xf1\x95\x9c\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1",
     "エラー#%luを回復できません", "u32"},
};

const StandInText* Find(ZKRESULT code) {
  for (const auto& t : kTexts)
    if (t.code == code) return &t;
  return nullptr;
}

}  // namespace

const char* ErrorTextCp932(ZKRESULT code) {
  const StandInText* t = Find(code);
  return t ? t->cp932 : "";
}

std::string_view ErrorTextUtf8(ZKRESULT code) {
  const StandInText* t = Find(code);
  return t ? t->utf8 : "";
}

std::string_view ErrorTextSignature(ZKRESULT code) {
  const StandInText* t = Find(code);
  return t ? t->signature : "";
}

ErrorTextArgs ErrorTextArgKinds(ZKRESULT code) {
  ErrorTextArgs args;
  std::string_view sig = ErrorTextSignature(code);
  while (!sig.empty() && args.count < 2) {
    std::size_t comma = sig.find(',');
    std::string_view kind = sig.substr(0, comma);
    args.kinds[args.count++] = kind == "text" ? ErrorArgKind::Text : kind == "i32" ? ErrorArgKind::I32 : ErrorArgKind::U32;
    sig = comma == std::string_view::npos ? std::string_view{} : sig.substr(comma + 1);
  }
  return args;
}

const char* LookupErrorSlot(std::span<const std::uint32_t>, std::span<const char* const>, ZKRESULT code) {
  return ErrorTextCp932(code);
}

}  // namespace zk
