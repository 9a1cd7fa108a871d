// The scrambler of password-protected containers that are stored without compression: the data
// area of every frame is encrypted with AES-256 in counter mode. The key comes from the password
// (UTF-16 units, little-endian bytes) by PBKDF2-SHA256 with a random 8-byte salt; a 4-byte key
// check follows the salt in the frame header's reserved bytes, so a password whose CRC merely
// collides with the check value is still refused. Every frame is authenticated as well: an
// HMAC-SHA-256 under a second key derived from the first binds the frame number, the header and
// the encrypted data, so that no change to a frame goes unnoticed. The cipher's library is loaded
// by the first Create or Unlock.
#pragma once

#include <cstdint>
#include <cstring>

#include "imagestore/can_format.h"

namespace zk::imagestore {

struct CRYPTO_FUNCTIONS;

inline constexpr std::uint32_t kCipherSaltBytes = 8;
inline constexpr std::uint32_t kCipherCheckBytes = 4;
inline constexpr std::uint32_t kCipherIterations = 200000;

class FrameCipher {
 public:
  FrameCipher() = default;
  ~FrameCipher() { Clear(); }
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;

  // Whether the cipher's library can be loaded (it is, by this call, when it was not yet).
  static bool LibraryAvailable();
  // Fills the 12 header bytes with a new random salt and the key check of the password, and
  // keeps the key. False when the library, the random source or the derivation fails.
  bool Create(const char16_t* password, std::uint32_t units, std::uint8_t header[12]);
  // Derives the key from the salt in the header bytes; false when its check differs or the
  // library cannot be loaded.
  bool Unlock(const char16_t* password, std::uint32_t units, const std::uint8_t header[12]);
  bool Ready() const { return ready_; }
  // Encrypts or decrypts (the same operation) the bytes of one frame, keyed by its number.
  bool Apply(std::uint32_t frameNumber, std::uint8_t* data, std::uint32_t length) const;
  // The MAC of a frame: its number, the header bytes before the CRC fields and the encrypted data
  // area. Sign writes it; Check compares in constant time (false also when the key is not ready).
  bool Sign(std::uint32_t frameNumber, const std::uint8_t* header, std::uint32_t headerLength,
            const std::uint8_t* data, std::uint32_t length, std::uint8_t mac[kFrameMacBytes]) const;
  bool Check(std::uint32_t frameNumber, const std::uint8_t* header, std::uint32_t headerLength,
             const std::uint8_t* data, std::uint32_t length, const std::uint8_t mac[kFrameMacBytes]) const;
  void Clear();

 private:
  bool Derive(const char16_t* password, std::uint32_t units, const std::uint8_t salt[kCipherSaltBytes],
              std::uint8_t check[kCipherCheckBytes]);
  const CRYPTO_FUNCTIONS* crypto_ = nullptr;  // set by Create and Unlock
  std::uint8_t key_[32] = {};
  std::uint8_t macKey_[32] = {};
  bool ready_ = false;
};

}  // namespace zk::imagestore
