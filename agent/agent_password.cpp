/*
 * Turns a password into a self-describing text made with PBKDF2 over HMAC-SHA-256, and checks
 * typed passwords against such a text. HashAgentPassword and VerifyAgentPassword work on the text
 * alone; EncryptAgentPassword and CheckAgentPassword wrap them with the registry value and the
 * log. Salt and round count travel inside the stored text, so a check needs nothing but that text
 * and the typed password.
 */
#include "agent/agent_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "agent/agent_log.h"
#include "agent/agent_settings.h"
#include "platform/registry/registry.h"

namespace {

constexpr std::string_view kPrefix = "zkpw1$pbkdf2-sha256$";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// Values with more rounds than this are refused, so a damaged value cannot stall the check.
constexpr std::uint32_t kMaxIterations = 100000000;

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Takes exactly two lowercase digits a byte, the form Hex writes: "0a" gives 10, "0A" is refused.
// On false, bytes may be partly filled and must not be used.
bool Unhex(std::string_view text, std::uint8_t* bytes, std::size_t count) {
  if (text.size() != count * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < count; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The salt must hold kSaltSize bytes, which a plain pointer cannot enforce. The password goes in
// with its length, so it needs no NUL at its end.
bool Derive(std::string_view password, const std::uint8_t* salt, std::uint32_t iterations,
            std::uint8_t (&out)[kHashSize]) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltSize,
                           static_cast<int>(iterations), EVP_sha256(), kHashSize, out) == 1;
}

}  // namespace

std::string HashAgentPassword(std::string_view password, const std::uint8_t (&salt)[16], std::uint32_t iterations) {
  std::uint8_t hash[kHashSize];
  // An empty result is the sign of failure; callers must test for it before storing.
  if (!Derive(password, salt, iterations, hash)) return {};
  std::string stored = std::string(kPrefix) + std::to_string(iterations) + "$" + Hex(salt, kSaltSize) + "$" +
                       Hex(hash, kHashSize);
  // A plain memset of an array about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(hash, sizeof hash);
  return stored;
}

PASSWORD_CHECK VerifyAgentPassword(std::string_view typed, std::string_view stored) {
  if (stored.empty()) return PASSWORD_CHECK::NO_PASSWORD;
  if (stored.substr(0, kPrefix.size()) != kPrefix) return PASSWORD_CHECK::UNUSABLE;
  // What is left reads rounds$salt$hash, cut at the first two dollar signs. A further one lands in
  // the hash part, where Unhex refuses it.
  std::string_view rest = stored.substr(kPrefix.size());
  auto d1 = rest.find('$');
  if (d1 == std::string_view::npos) return PASSWORD_CHECK::UNUSABLE;
  auto d2 = rest.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return PASSWORD_CHECK::UNUSABLE;
  std::uint32_t iterations = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + d1, iterations);
  // from_chars stops at the first character that is no digit, so the end must be checked too:
  // "600000x" is refused. The lower bound is the current constant, so raising
  // AGENT_PASSWORD_ITERATIONS makes values stored with fewer rounds UNUSABLE.
  if (ec != std::errc() || end != rest.data() + d1 || iterations < AGENT_PASSWORD_ITERATIONS ||
      iterations > kMaxIterations) {
    return PASSWORD_CHECK::UNUSABLE;
  }
  std::uint8_t salt[kSaltSize], expected[kHashSize], actual[kHashSize];
  if (!Unhex(rest.substr(d1 + 1, d2 - d1 - 1), salt, kSaltSize) || !Unhex(rest.substr(d2 + 1), expected, kHashSize)) {
    return PASSWORD_CHECK::UNUSABLE;
  }
  // Uses the rounds and salt of the stored value, not the present defaults; otherwise a value with
  // more rounds would never match.
  if (!Derive(typed, salt, iterations, actual)) return PASSWORD_CHECK::STORE_ERROR;
  bool same = CRYPTO_memcmp(actual, expected, kHashSize) == 0;
  OPENSSL_cleanse(actual, sizeof actual);
  return same ? PASSWORD_CHECK::MATCH : PASSWORD_CHECK::MISMATCH;
}

bool EncryptAgentPassword(std::string_view password, AGENT_LOG& log) {
  REGISTRY key(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
  if (!key.OpenKey(AGENT_KEY, true)) {
    log.AgentLog("Unable to open registry key", LOG_ERROR);
    return false;
  }
  std::uint8_t salt[kSaltSize];
  // A new salt each time: storing the same password twice gives two different values.
  if (RAND_bytes(salt, sizeof salt) != 1) {
    log.AgentLog("Unable to make a random salt for the password", LOG_ERROR);
    return false;
  }
  std::string stored = HashAgentPassword(password, salt);
  if (stored.empty()) {
    log.AgentLog("Error while encrypting the password", LOG_ERROR);
    return false;
  }
  // Stored as bare bytes without a closing NUL; the check builds its view from the value's size.
  bool ok = key.WriteBinary("AgentData", {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()});
  if (!ok) log.AgentLog("Unable to write registry key", LOG_ERROR);
  return ok;
}

PASSWORD_CHECK CheckAgentPassword(std::string_view typed, AGENT_LOG& log) {
  REGISTRY key(HKEY_LOCAL_MACHINE, KEY_READ);
  if (!key.OpenKeyReadOnly(AGENT_KEY)) {
    log.AgentLog("Unable to open registry key", LOG_ERROR);
    return PASSWORD_CHECK::STORE_ERROR;
  }
  auto value = key.ReadBinary("AgentData");
  if (!value) {
    // A missing value means that no password was set, so it is answered without a log line.
    if (key.LastError() == ERROR_FILE_NOT_FOUND) return PASSWORD_CHECK::NO_PASSWORD;
    if (key.LastError() == ERROR_INVALID_PARAMETER) {
      log.AgentLog("The stored agent password has an unknown form; an administrator must set a new one", LOG_ERROR);
      return PASSWORD_CHECK::UNUSABLE;
    }
    log.AgentLog("Unable to read registry key value", LOG_ERROR);
    return PASSWORD_CHECK::STORE_ERROR;
  }
  // Bounds the work on an oversized value. A value written here is far shorter: 20 bytes of
  // prefix, 6 digits of rounds, 32 of salt, 64 of hash and two dollar signs make 124.
  if (value->size() > 1000) value->resize(1000);
  std::string_view stored(reinterpret_cast<const char*>(value->data()), value->size());
  PASSWORD_CHECK result = VerifyAgentPassword(typed, stored);
  if (result == PASSWORD_CHECK::UNUSABLE) {
    log.AgentLog("The stored agent password has an unknown form; an administrator must set a new one", LOG_ERROR);
  }
  return result;
}
