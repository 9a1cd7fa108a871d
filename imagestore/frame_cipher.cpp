/*
 * Turns a password and a salt into two keys, one to encrypt frame data and one to authenticate it.
 * Create draws a new salt and Unlock reads the stored one; both run the same derivation, and the
 * object becomes ready only when that succeeds and, for Unlock, the key check agrees. Apply, Sign
 * and Check fail before then. Since the MAC covers encrypted bytes, Apply comes before Sign when
 * writing and after Check when reading.
 */
#include "imagestore/frame_cipher.h"

#include <openssl/core_names.h>
#include <string.h>

#include <memory>
#include <vector>

#include "imagestore/crypto_library.h"

namespace zk::imagestore {
namespace {

// Part of the stored format: another text would give another MAC key, and existing frames would no
// longer pass Check.
constexpr char kMacKeyLabel[] = "zkimgstr frame authentication 1";

}  // namespace

// Needs crypto_ to be set. On failure key_ and the check bytes stay unwritten, but macKey_ may
// have changed.
bool FrameCipher::Derive(const char16_t* password, std::uint32_t units, const std::uint8_t salt[kCipherSaltBytes],
                         std::uint8_t check[kCipherCheckBytes]) {
  std::vector<std::uint8_t> bytes(units * 2u);
  for (std::uint32_t i = 0; i < units; ++i) {
    // Splitting by shifts gives the same bytes on any machine: U+0041 becomes 41 00.
    bytes[2 * i] = static_cast<std::uint8_t>(password[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(password[i] >> 8);
  }
  // One derivation yields 36 bytes: the first 32 are the key and the last 4 the check.
  std::uint8_t out[sizeof(key_) + kCipherCheckBytes];
  const CRYPTO_FUNCTIONS& f = *crypto_;
  const bool ok = f.pbkdf2Hmac(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), salt,
                               kCipherSaltBytes, kCipherIterations, f.sha256(), sizeof(out), out) == 1;
  explicit_bzero(bytes.data(), bytes.size());
  unsigned macLength = 0;
  // The MAC key is the password key's HMAC of a fixed label: never the same key for both jobs.
  const bool macOk = ok && f.hmac(f.sha256(), out, sizeof(key_), reinterpret_cast<const unsigned char*>(kMacKeyLabel),
                                  sizeof(kMacKeyLabel) - 1, macKey_, &macLength) != nullptr &&
                     macLength == sizeof(macKey_);
  if (macOk) {
    std::memcpy(key_, out, sizeof(key_));
    std::memcpy(check, out + sizeof(key_), kCipherCheckBytes);
  }
  // Wiped on success and failure alike, since it holds a copy of the key.
  explicit_bzero(out, sizeof(out));
  return macOk;
}

bool FrameCipher::LibraryAvailable() { return CryptoFunctions() != nullptr; }

bool FrameCipher::Create(const char16_t* password, std::uint32_t units, std::uint8_t header[12]) {
  // Drops the old keys first, so a failed call leaves the object not ready.
  Clear();
  crypto_ = CryptoFunctions();
  if (!crypto_ || crypto_->randBytes(header, kCipherSaltBytes) != 1) return false;
  ready_ = Derive(password, units, header, header + kCipherSaltBytes);
  return ready_;
}

bool FrameCipher::Unlock(const char16_t* password, std::uint32_t units, const std::uint8_t header[12]) {
  Clear();
  crypto_ = CryptoFunctions();
  std::uint8_t check[kCipherCheckBytes];
  if (!crypto_ || !Derive(password, units, header, check)) return false;
  if (crypto_->memcmp(check, header + kCipherSaltBytes, kCipherCheckBytes) != 0) {
    // Derive has already stored the keys of the wrong password, so they must go.
    Clear();
    return false;
  }
  ready_ = true;
  return true;
}

bool FrameCipher::Apply(std::uint32_t frameNumber, std::uint8_t* data, std::uint32_t length) const {
  if (!ready_) return false;
  std::uint8_t iv[16] = {};
  // The frame number fills the top of the big-endian counter, and the 12 zero bytes below it count
  // blocks. Frame 258 starts at 00 00 01 02, so different frames use separate counter ranges.
  iv[0] = static_cast<std::uint8_t>(frameNumber >> 24);
  iv[1] = static_cast<std::uint8_t>(frameNumber >> 16);
  iv[2] = static_cast<std::uint8_t>(frameNumber >> 8);
  iv[3] = static_cast<std::uint8_t>(frameNumber);
  const CRYPTO_FUNCTIONS& f = *crypto_;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(f.cipherCtxFree)> ctx(f.cipherCtxNew(), f.cipherCtxFree);
  int done = 0;
  // Counter mode needs no padding, so one update in place returns every byte and no final step
  // follows.
  return ctx && f.encryptInit(ctx.get(), f.aes256Ctr(), nullptr, key_, iv) == 1 &&
         f.encryptUpdate(ctx.get(), data, &done, data, static_cast<int>(length)) == 1 &&
         static_cast<std::uint32_t>(done) == length;
}

bool FrameCipher::Sign(std::uint32_t frameNumber, const std::uint8_t* header, std::uint32_t headerLength,
                       const std::uint8_t* data, std::uint32_t length, std::uint8_t mac[kFrameMacBytes]) const {
  if (!ready_) return false;
  const CRYPTO_FUNCTIONS& f = *crypto_;
  std::unique_ptr<EVP_MAC, decltype(f.macFree)> algorithm(f.macFetch(nullptr, "HMAC", nullptr), f.macFree);
  if (!algorithm) return false;
  std::unique_ptr<EVP_MAC_CTX, decltype(f.macCtxFree)> ctx(f.macCtxNew(algorithm.get()), f.macCtxFree);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {f.paramUtf8String(OSSL_MAC_PARAM_DIGEST, digest, 0), f.paramEnd()};
  // Little-endian here, unlike the counter in Apply: frame 258 is 02 01 00 00. Stored MACs depend
  // on this order.
  const std::uint8_t number[4] = {static_cast<std::uint8_t>(frameNumber), static_cast<std::uint8_t>(frameNumber >> 8),
                                  static_cast<std::uint8_t>(frameNumber >> 16),
                                  static_cast<std::uint8_t>(frameNumber >> 24)};
  std::size_t done = 0;
  return ctx && f.macInit(ctx.get(), macKey_, sizeof(macKey_), params) == 1 &&
         f.macUpdate(ctx.get(), number, sizeof(number)) == 1 && f.macUpdate(ctx.get(), header, headerLength) == 1 &&
         f.macUpdate(ctx.get(), data, length) == 1 && f.macFinal(ctx.get(), mac, &done, kFrameMacBytes) == 1 &&
         done == kFrameMacBytes;
}

bool FrameCipher::Check(std::uint32_t frameNumber, const std::uint8_t* header, std::uint32_t headerLength,
                        const std::uint8_t* data, std::uint32_t length, const std::uint8_t mac[kFrameMacBytes]) const {
  std::uint8_t expected[kFrameMacBytes];
  // Sign fails first when the key is not ready, so crypto_ is not used while it may still be null.
  return Sign(frameNumber, header, headerLength, data, length, expected) &&
         crypto_->memcmp(expected, mac, kFrameMacBytes) == 0;
}

void FrameCipher::Clear() {
  // A plain memset could be optimised away when the object is about to be destroyed.
  explicit_bzero(key_, sizeof(key_));
  explicit_bzero(macKey_, sizeof(macKey_));
  ready_ = false;
}

}  // namespace zk::imagestore
