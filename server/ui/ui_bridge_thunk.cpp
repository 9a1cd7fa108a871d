/*
 * Carries the engine's user-interface calls to the program's UIInterface, turning narrow text into
 * Unicode and a flag word into box type, buttons and default answer. Constructing the object makes
 * it the current bridge, and destroying it withdraws it. Product names and the version come from
 * the feature settings and are kept in the object after the first read.
 */
#include "server/ui/ui_bridge_thunk.h"

#include "engine/operations/run_time_control.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/error_message.h"
#include "foundation/format.h"
#include "foundation/logging_file.h"
#include "foundation/ui_interface.h"
#include "foundation/zk_string.h"
#include "server/ui/idle_clock.h"
#include "server/ui/window_kit.h"

namespace {

constexpr const char* kFeatureSection = "DLFeatures";

BRIDGE_FEATURES& DefaultFeatures() {
  static BRIDGE_FEATURES features;
  return features;
}

// A narrow engine text (code page 932) as Unicode; null is empty.
std::u16string WideText(const char* text) {
  if (!text) return {};
  const ZKString value(text);
  // A null wide pointer also becomes an empty string, since building a u16string from null is
  // undefined.
  const char16_t* wide = value.c_wstr();
  return wide ? std::u16string(wide) : std::u16string();
}

}  // namespace

int BRIDGE_FEATURES::GetInt(const char* section, const char* key, int defaultValue) {
  return GetFeatureInt(section, key, defaultValue);
}

void BRIDGE_FEATURES::GetString(const char* section, const char* key, const char* defaultText, char* buffer,
                                std::uint32_t length) {
  GetFeatureString(section, key, defaultText, buffer, length);
}

// A features object passed in is not copied and must outlive the bridge, because the names are
// read from it on first request.
UIBridgeThunk::UIBridgeThunk(BRIDGE_FEATURES* features) : features_(features ? features : &DefaultFeatures()) {
  SetUIBridge(this);
  if (features_->GetInt(kFeatureSection, "AsyncMouseMovement", 0) != 0)
    idleRegistered_ = static_cast<std::uint32_t>(RegisterIdleCallback(&UIBridgeThunk::ClockCallback, this));
}

// A bridge built later may have taken this one's place, so the global pointer is cleared only
// while it still points here.
UIBridgeThunk::~UIBridgeThunk() {
  if (idleRegistered_) UnregisterIdleCallback(&UIBridgeThunk::ClockCallback, this);
  if (GetUIBridge() == this) SetUIBridge(nullptr);
}

// The context is the bridge given at registration; the result is the milliseconds since its
// clockBase_.
std::uint32_t UIBridgeThunk::ClockCallback(void* context) {
  return MillisecondsBetween(static_cast<UIBridgeThunk*>(context)->clockBase_, GetMillisecondClock());
}

// A status-only box returns MB_ANSWER_OTHER without asking anything. Otherwise the interface's
// answer passes through BridgeAnswer before the engine gets it. The last argument is ignored.
std::uint32_t UIBridgeThunk::MessageBox(const char* text, std::uint32_t flags, const char* caption, std::uint32_t) {
  const std::u16string wideText = WideText(text);
  const std::u16string wideCaption = WideText(caption);
  const winkit::BoxRequest decoded = winkit::DecodeBoxFlags({}, flags, {});
  UIInterface* ui = GetUIInterface();
  if (flags & MB_STATUS_ONLY) {
    ui->ShowMessage(wideCaption, wideText, static_cast<std::uint32_t>(decoded.type));
    return MB_ANSWER_OTHER;
  }
  const std::uint32_t answer =
      ui->AskQuestion(wideCaption, wideText, static_cast<std::uint32_t>(decoded.type),
                      static_cast<std::uint32_t>(decoded.defaultAnswer), decoded.buttons);
  return static_cast<std::uint32_t>(winkit::BridgeAnswer(static_cast<int>(answer)));
}

void UIBridgeThunk::CloseStatusBox() { GetUIInterface()->EndStatus(); }

ZKRESULT UIBridgeThunk::ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                                          MSG_PARAM p2) {
  ShowEngineError(code, type, count, p1, p2);
  return ZK_OK;
}

// The code is printed as signed: 0xFFFFFFFB with a nonzero fixed gives "Error -5 fixed".
void UIBridgeThunk::ReportFix(std::uint32_t code, std::uint32_t fixed) {
  const std::string line =
      zk::Format("Error %d %s", static_cast<std::int32_t>(code), fixed ? "fixed" : "not fixed");
  WriteLogFile(line);
  WriteErrorFile(line);
}

// The first call fills the buffer, with N as its size limit; later calls return the same pointer
// without consulting the settings, so a changed setting goes unseen. The pointer is valid as long
// as the bridge lives.
template <std::size_t N>
const char* UIBridgeThunk::Cached(TEXT_CACHE<N>& cache, const char* key, const char* defaultText) {
  if (!cache.filled) {
    features_->GetString(kFeatureSection, key, defaultText, cache.text.data(), static_cast<std::uint32_t>(N));
    cache.filled = true;
  }
  return cache.text.data();
}

const char* UIBridgeThunk::GetProductName() { return Cached(productName_, "ProductName", "The Program"); }

const char* UIBridgeThunk::GetProductShortName() {
  return Cached(productShortName_, "ProductShortName", "The Program");
}

const char* UIBridgeThunk::GetVersionNumber() { return Cached(versionNumber_, "VersionNumber", "1.0"); }
