/*
 * Keeps one mutex-guarded identity for the whole process; the getters copy it out and the setters
 * replace it, so a reader gets a record that is wholly old or wholly new.
 */
#include "platform/disk/os_identity.h"

#include <mutex>

namespace {

struct IDENTITY {
  std::mutex mutex;
  OS_VERSION_RECORD record = Own();
  bool available = true;
  std::uint8_t dosMajor = 0;
  std::uint8_t dosMinor = 0;

  static OS_VERSION_RECORD Own() {
    OS_VERSION_RECORD r;
    r.platformId = 1;
    return r;
  }
};

// Built at the first call, which the language makes thread-safe, so static initialisers elsewhere
// can already use it.
IDENTITY& Identity() {
  static IDENTITY identity;
  return identity;
}

}  // namespace

bool GetHostOsVersion(OS_VERSION_RECORD* record) {
  IDENTITY& id = Identity();
  std::lock_guard<std::mutex> lock(id.mutex);
  if (!record || !id.available) return false;
  *record = id.record;
  return true;
}

void GetHostDosVersion(std::uint8_t* major, std::uint8_t* minor) {
  IDENTITY& id = Identity();
  std::lock_guard<std::mutex> lock(id.mutex);
  if (major) *major = id.dosMajor;
  if (minor) *minor = id.dosMinor;
}

void SetHostOsVersion(const OS_VERSION_RECORD* record, bool available) {
  IDENTITY& id = Identity();
  std::lock_guard<std::mutex> lock(id.mutex);
  // Null brings back platform 1 with version 0.0; the DOS version keeps its last setting.
  id.record = record ? *record : IDENTITY::Own();
  id.available = available;
}

void SetHostDosVersion(std::uint8_t major, std::uint8_t minor) {
  IDENTITY& id = Identity();
  std::lock_guard<std::mutex> lock(id.mutex);
  id.dosMajor = major;
  id.dosMinor = minor;
}
