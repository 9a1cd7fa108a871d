/*
 * Finds the uid of the seated user, from the configured name or number if there is one and
 * otherwise from the seat file's text. A configured user that cannot be found yields false and
 * does not fall back to the seat. Callers may use *uid only when the result is true.
 */
#include "agent/seated_user.h"

#include <pwd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool ParseUid(const std::string& text, uid_t* uid) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be digits, so "1000" passes while "-1" and "1000 " do not. The highest
  // uid_t value is refused because it conventionally means "no user".
  if (text.empty() || ec != std::errc() || at != end || value >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
    return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

bool ActiveUidFromSeatText(const std::string& text, uid_t* uid) {
  constexpr std::string_view kKey = "ACTIVE_UID=";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // The first matching line decides, even when its value is malformed.
    if (line.compare(0, kKey.size(), kKey) == 0) return ParseUid(line.substr(kKey.size()), uid);
  }
  return false;
}

bool SeatedUser(const std::string& windowUser, const std::string& seatFile, uid_t* uid) {
  if (!windowUser.empty()) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(windowUser.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      *uid = found->pw_uid;
      return true;
    }
    // Numbers are tried after names, so an account whose name is all digits wins over the uid.
    return ParseUid(windowUser, uid) && ::getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found) == 0 &&
           found != nullptr;
  }
  std::ifstream in(seatFile, std::ios::binary);
  if (!in) return false;
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), {});
  if (text.size() > 65536) return false;
  return ActiveUidFromSeatText(text, uid);
}
