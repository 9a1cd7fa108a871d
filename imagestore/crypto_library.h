// libcrypto, loaded when the first password-scrambled image needs it. Plain images, and programs
// that never open a scrambled one, start without the loader mapping and relocating that large
// library: it costs more than most of the work a short engine run does.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace zk::imagestore {

// The functions of the library that the image store calls, typed from the library's own headers
// so that a lookup can never be called through the wrong signature.
struct CRYPTO_FUNCTIONS {
  decltype(&::PKCS5_PBKDF2_HMAC) pbkdf2Hmac;
  decltype(&::HMAC) hmac;
  decltype(&::EVP_sha256) sha256;
  decltype(&::RAND_bytes) randBytes;
  decltype(&::CRYPTO_memcmp) memcmp;
  decltype(&::EVP_CIPHER_CTX_new) cipherCtxNew;
  decltype(&::EVP_CIPHER_CTX_free) cipherCtxFree;
  decltype(&::EVP_EncryptInit_ex) encryptInit;
  decltype(&::EVP_EncryptUpdate) encryptUpdate;
  decltype(&::EVP_aes_256_ctr) aes256Ctr;
  decltype(&::EVP_MAC_fetch) macFetch;
  decltype(&::EVP_MAC_free) macFree;
  decltype(&::EVP_MAC_CTX_new) macCtxNew;
  decltype(&::EVP_MAC_CTX_free) macCtxFree;
  decltype(&::EVP_MAC_init) macInit;
  decltype(&::EVP_MAC_update) macUpdate;
  decltype(&::EVP_MAC_final) macFinal;
  decltype(&::OSSL_PARAM_construct_utf8_string) paramUtf8String;
  decltype(&::OSSL_PARAM_construct_end) paramEnd;
};

// The library's functions, loaded on the first call (by any thread) and kept for the life of the
// process; null when the library cannot be loaded or lacks one of them. A failure is not retried.
const CRYPTO_FUNCTIONS* CryptoFunctions();

}  // namespace zk::imagestore
