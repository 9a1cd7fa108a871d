#include "imagestore/crypto_library.h"

#include <dlfcn.h>

#include <mutex>

namespace zk::imagestore {
namespace {

// The soname of the library our headers were written for; another major version has another ABI.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the library's file name below names major version 3");
constexpr char kLibraryName[] = "libcrypto.so.3";

struct LoadedLibrary {
  std::once_flag once;
  CRYPTO_FUNCTIONS functions{};
  bool ready = false;
};

LoadedLibrary& Library() {
  static LoadedLibrary library;
  return library;
}

// Looks up one function into its typed pointer; false when the library lacks it.
template <class F>
bool Find(void* handle, const char* name, F* into) {
  void* address = dlsym(handle, name);
  if (!address) return false;
  *into = reinterpret_cast<F>(address);
  return true;
}

void Load(LoadedLibrary& library) {
  // Local: its names stay out of the process's global scope, where later loads could bind to them.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return;
  CRYPTO_FUNCTIONS& f = library.functions;
  const bool all = Find(handle, "PKCS5_PBKDF2_HMAC", &f.pbkdf2Hmac) && Find(handle, "HMAC", &f.hmac) &&
                   Find(handle, "EVP_sha256", &f.sha256) && Find(handle, "RAND_bytes", &f.randBytes) &&
                   Find(handle, "CRYPTO_memcmp", &f.memcmp) &&
                   Find(handle, "EVP_CIPHER_CTX_new", &f.cipherCtxNew) &&
                   Find(handle, "EVP_CIPHER_CTX_free", &f.cipherCtxFree) &&
                   Find(handle, "EVP_EncryptInit_ex", &f.encryptInit) &&
                   Find(handle, "EVP_EncryptUpdate", &f.encryptUpdate) &&
                   Find(handle, "EVP_aes_256_ctr", &f.aes256Ctr) &&
                   Find(handle, "EVP_MAC_fetch", &f.macFetch) && Find(handle, "EVP_MAC_free", &f.macFree) &&
                   Find(handle, "EVP_MAC_CTX_new", &f.macCtxNew) &&
                   Find(handle, "EVP_MAC_CTX_free", &f.macCtxFree) &&
                   Find(handle, "EVP_MAC_init", &f.macInit) && Find(handle, "EVP_MAC_update", &f.macUpdate) &&
                   Find(handle, "EVP_MAC_final", &f.macFinal) &&
                   Find(handle, "OSSL_PARAM_construct_utf8_string", &f.paramUtf8String) &&
                   Find(handle, "OSSL_PARAM_construct_end", &f.paramEnd);
  if (!all) {
    // A library of that name without these functions is no use; nothing of it has been called.
    library.functions = CRYPTO_FUNCTIONS{};
    dlclose(handle);
    return;
  }
  // The handle stays open for the life of the process: frames are unscrambled until the end.
  library.ready = true;
}

}  // namespace

const CRYPTO_FUNCTIONS* CryptoFunctions() {
  LoadedLibrary& library = Library();
  std::call_once(library.once, [&library] { Load(library); });
  return library.ready ? &library.functions : nullptr;
}

}  // namespace zk::imagestore
