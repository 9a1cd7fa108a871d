#include "imagestore/frame_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace zk::imagestore {

bool FrameCipher::Derive(const char16_t* password, std::uint32_t units, const std::uint8_t salt[kCipherSaltBytes],
                         std::uint8_t check[kCipherCheckBytes]) {
  std::vector<std::uint8_t> bytes(units * 2u);
  for (std::uint32_t i = 0; i < units; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(password[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(password[i] >> 8);
  }
  std::uint8_t out[sizeof(key_) + kCipherCheckBytes];
  const bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), salt,
                                    kCipherSaltBytes, kCipherIterations, EVP_sha256(), sizeof(out), out) == 1;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (ok) {
    std::memcpy(key_, out, sizeof(key_));
    std::memcpy(check, out + sizeof(key_), kCipherCheckBytes);
  }
  OPENSSL_cleanse(out, sizeof(out));
  return ok;
}

bool FrameCipher::Create(const char16_t* password, std::uint32_t units, std::uint8_t header[12]) {
  Clear();
  if (RAND_bytes(header, kCipherSaltBytes) != 1) return false;
  ready_ = Derive(password, units, header, header + kCipherSaltBytes);
  return ready_;
}

bool FrameCipher::Unlock(const char16_t* password, std::uint32_t units, const std::uint8_t header[12]) {
  Clear();
  std::uint8_t check[kCipherCheckBytes];
  if (!Derive(password, units, header, check)) return false;
  if (CRYPTO_memcmp(check, header + kCipherSaltBytes, kCipherCheckBytes) != 0) {
    Clear();
    return false;
  }
  ready_ = true;
  return true;
}

bool FrameCipher::Apply(std::uint32_t frameNumber, std::uint8_t* data, std::uint32_t length) const {
  if (!ready_) return false;
  std::uint8_t iv[16] = {};
  iv[0] = static_cast<std::uint8_t>(frameNumber >> 24);
  iv[1] = static_cast<std::uint8_t>(frameNumber >> 16);
  iv[2] = static_cast<std::uint8_t>(frameNumber >> 8);
  iv[3] = static_cast<std::uint8_t>(frameNumber);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int done = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_, iv) == 1 &&
         EVP_EncryptUpdate(ctx.get(), data, &done, data, static_cast<int>(length)) == 1 &&
         static_cast<std::uint32_t>(done) == length;
}

void FrameCipher::Clear() {
  OPENSSL_cleanse(key_, sizeof(key_));
  ready_ = false;
}

}  // namespace zk::imagestore
