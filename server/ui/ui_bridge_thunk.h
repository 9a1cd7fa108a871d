// The window program's UIBRIDGE: every engine call to the user becomes a call of the process-wide
// UIInterface (FormkitInterface in the program).
//
// Message boxes: the icon bits choose the type, the button bits (0x01 to 0x10, and 0x40 as 0x200)
// the buttons, the default bits the default answer; the status-only bit logs the text and shows
// nothing. The interface's answers 1 OK, 2 Cancel, 3 Yes and 4 No reach the engine as 1, 2, 3 and 5.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/ui_bridge.h"

// The edition settings the bridge reads: the run-time control file's integer and text values by
// section and key (the defaults while no control file is open). Tests pass their own.
class BRIDGE_FEATURES {
 public:
  virtual ~BRIDGE_FEATURES() = default;
  virtual int GetInt(const char* section, const char* key, int defaultValue);
  // Fills buffer (length bytes, always ended) with the value, else with the default text.
  virtual void GetString(const char* section, const char* key, const char* defaultText, char* buffer,
                         std::uint32_t length);
};

class UIBridgeThunk : public UIBRIDGE {
 public:
  // Installs itself as the engine's bridge. When DLFeatures/AsyncMouseMovement is nonzero the
  // clock callback is registered as an idle callback. features, when given, must outlive the
  // bridge.
  explicit UIBridgeThunk(BRIDGE_FEATURES* features = nullptr);
  ~UIBridgeThunk() override;

  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char* caption = nullptr,
                           std::uint32_t extra = 0) override;
  void CloseStatusBox() override;
  // Shows the error text of the code with its parameters through the UIInterface; answers 0.
  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                             MSG_PARAM p2) override;
  // Writes "Error <code> fixed" or "Error <code> not fixed" to the log file and the error file.
  void ReportFix(std::uint32_t code, std::uint32_t fixed) override;
  // DLFeatures/ProductName, ProductShortName and VersionNumber, read once.
  const char* GetProductName() override;
  const char* GetProductShortName() override;
  const char* GetVersionNumber() override;

  // Nonzero while the clock callback is registered.
  std::uint32_t IdleRegistered() const { return idleRegistered_; }
  // The clock callback: milliseconds of the clock since the bridge's clock base.
  static std::uint32_t ClockCallback(void* context);

 private:
  template <std::size_t N>
  struct TEXT_CACHE {
    std::array<char, N> text{};
    bool filled = false;
  };
  template <std::size_t N>
  const char* Cached(TEXT_CACHE<N>& cache, const char* key, const char* defaultText);

  std::uint32_t idleRegistered_ = 0;
  std::uint32_t clockBase_ = 0;
  BRIDGE_FEATURES* features_;
  TEXT_CACHE<255> productName_;
  TEXT_CACHE<64> productShortName_;
  TEXT_CACHE<64> versionNumber_;
};
