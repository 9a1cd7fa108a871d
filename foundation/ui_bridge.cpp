/*
 * Routes the engine's messages to the user through one process-wide pointer, with a default object
 * standing in while none is installed. The ShowMessage forms converge on the virtual
 * ShowMessageParams, so one override there serves them all. HandleError resolves a handle to an
 * error, shows it if it is not fixable, and otherwise passes the question to AskFix, the answer to
 * ApplyFix and the outcome to ReportFix.
 */
#include "foundation/ui_bridge.h"

#include <atomic>

#include "foundation/error_mgr.h"
#include "foundation/msg_table.h"

zk::FormatArg MSG_PARAM::ToFormatArg(bool asSigned) const {
  switch (kind_) {
    // The kind says which union member is live, so it is tested before either is read. Signedness
    // matters only for numbers: 0xFFFFFFFF becomes -1 when asSigned is set and 4294967295
    // otherwise.
    case Kind::Number:
      return asSigned ? zk::FormatArg(static_cast<std::int32_t>(number_)) : zk::FormatArg(number_);
    case Kind::Text:
      return zk::FormatArg(text_);
    case Kind::None:
      break;
  }
  return zk::FormatArg(nullptr);
}

namespace {

// A derived class is needed because the constructor of UIBRIDGE is protected.
class DEFAULT_UIBRIDGE final : public UIBRIDGE {};

UIBRIDGE* DefaultBridge() {
  static UIBRIDGE* const bridge = new DEFAULT_UIBRIDGE;  // never destroyed: the engine may log late
  return bridge;
}

// Null means that no bridge is installed. The release store and acquire load let a thread that
// picks up the pointer also see the finished construction of the bridge.
std::atomic<UIBRIDGE*> g_bridge{nullptr};

// The value of a parameter element: a ZKLISTULONG, or the value of a ZKLISTSTRZULONG.
std::uint32_t ParameterValue(const ZKLISTITEM* item) {
  if (auto* u = dynamic_cast<const ZKLISTULONG*>(item)) return u->GetValue();
  if (auto* s = dynamic_cast<const ZKLISTSTRZULONG*>(item)) return s->GetValue();
  return 0;
}

// The values of the ZKLISTSTRZULONG parameters in list order, in engine memory; null when there
// are none or no memory.
std::uint32_t* ChoiceValues(ZKLIST& parameters, std::uint32_t* count) {
  *count = 0;
  const std::uint32_t n = parameters.GetCount();
  if (n == 0) return nullptr;
  void* block = nullptr;
  if (zkGetMemory(n * sizeof(std::uint32_t), &block) != ZK_OK) return nullptr;
  auto* values = static_cast<std::uint32_t*>(block);
  // The block has room for all n elements, but other element types are skipped, so only the first
  // *count entries are filled. The caller frees the block.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (auto* s = dynamic_cast<const ZKLISTSTRZULONG*>(parameters.GetItem(i))) values[(*count)++] = s->GetValue();
  }
  return values;
}

}  // namespace

UIBRIDGE* GetUIBridge() {
  UIBRIDGE* bridge = g_bridge.load(std::memory_order_acquire);
  return bridge ? bridge : DefaultBridge();
}

void SetUIBridge(UIBRIDGE* bridge) { g_bridge.store(bridge, std::memory_order_release); }

ZKRESULT UIBRIDGE::ShowMessage(std::uint32_t id, std::uint32_t type) {
  return ShowMessageParams(id, type, 0, 0u, 0u);
}

ZKRESULT UIBRIDGE::ShowMessage1(std::uint32_t id, std::uint32_t type, MSG_PARAM p1) {
  return ShowMessageParams(id, type, 1, p1, 0u);
}

ZKRESULT UIBRIDGE::ShowMessage2(std::uint32_t id, std::uint32_t type, MSG_PARAM p1, MSG_PARAM p2) {
  return ShowMessageParams(id, type, 2, p1, p2);
}

std::uint32_t UIBRIDGE::MessageBox(const char*, std::uint32_t, const char*, std::uint32_t) {
  return MB_ANSWER_OTHER;
}

ZKRESULT UIBRIDGE::ShowMessageParams(std::uint32_t, std::uint32_t, std::uint32_t, MSG_PARAM, MSG_PARAM) {
  return ZK_OK;
}

std::uint32_t UIBRIDGE::AskFix(std::uint32_t code, std::uint32_t severity, std::uint32_t count, MSG_PARAM p1,
                               MSG_PARAM p2, const std::uint32_t*, std::uint32_t, std::uint32_t*) {
  // This virtual call reaches a derived display, so a bridge without its own AskFix still shows
  // the error. *outValue is left untouched.
  ShowMessageParams(code, severity, count, p1, p2);
  return 0;
}

void UIBRIDGE::ReportFix(std::uint32_t, std::uint32_t) {}

const char* UIBRIDGE::GetProductName() {
  return theMsgTable ? theMsgTable->GetString(MSG_PRODUCT_NAME) : "";
}

// The qualified call bypasses overrides: a bridge that replaces only GetProductName keeps the
// table's name here.
const char* UIBRIDGE::GetProductShortName() { return UIBRIDGE::GetProductName(); }

const char* UIBRIDGE::GetVersionNumber() { return "1.0"; }

const char* UIBRIDGE::GetHelperProgramName() { return "BRISKELD.EXE"; }

const char* UIBRIDGE::GetBatchFileName() { return "ZK_BATCH.ZKB"; }

ZKRESULT UIBRIDGE::HandleError(ZKERROR_HANDLE handle) {
  ZKERROR* error = nullptr;
  if (ZKERRORMGR::ResolveHandle(handle, &error) != ZK_OK) return ERR_INVALID_PARAMETER;
  const std::uint32_t code = *error->Code();
  const std::uint32_t severity = *error->Severity();
  ZKLIST& parameters = *error->Parameters();
  std::uint32_t count = parameters.GetCount();
  const MSG_PARAM p1 = count > 0 ? ParameterValue(parameters.GetItem(0)) : 0u;
  const MSG_PARAM p2 = count > 1 ? ParameterValue(parameters.GetItem(1)) : 0u;
  // The display operations take at most two parameters, so a list of five is reported as 2.
  if (count > 2) count = 2;

  if (*error->Fixable() == 0) {
    ShowMessageParams(code, severity, count, p1, p2);
    return ZK_OK;
  }

  std::uint32_t* values = nullptr;
  std::uint32_t valueCount = 0;
  // For a choice error the parameters are the options to pick from, so they travel as values and
  // the count of text parameters drops to 0.
  if (code == ZKERROR_CODE_CHOICE && count > 0) {
    values = ChoiceValues(parameters, &valueCount);
    count = 0;
  }
  std::uint32_t chosen = 0;
  const std::uint32_t answer = AskFix(code, severity, count, p1, p2, values, valueCount, &chosen);
  if (answer == 0) {
    ReportFix(code, 0);
  } else {
    ZKFIXINFO fix;
    fix.answer = answer;
    bool ready = true;
    if (code == ZKERROR_CODE_CHOICE && answer == ZKERROR_ANSWER_CHOICE) {
      auto* item = new ZKLISTULONG(chosen);
      ready = item != nullptr && fix.values.Add(item) == ZK_OK;
    }
    if (ready) {
      // Success needs both an accepted fix and the error's own fixed flag at 1; either one missing
      // counts as a failure and is shown with the error code as parameter.
      if (error->ApplyFix(&fix) != ZK_OK || *error->FixedFlag() != 1) {
        ReportFix(code, 0);
        ShowMessageParams(ERR_FIX_FAILED, MSG_TYPE_ERROR, 1, code, 0u);
      } else {
        ReportFix(code, 1);
      }
    }
  }
  // The values live only until here, so AskFix must not keep the pointer.
  if (values) zkFreeMemory(values);
  return ZK_OK;
}
