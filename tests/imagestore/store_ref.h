// What the image store's tests share to hold a store: a reference released at the end of its
// scope, and a media callback that answers the password question with one fixed password.
#pragma once

#include <memory>

#include "imagestore/media_callback.h"
#include "imagestore/part_store.h"

namespace zk::imagestore::test {

struct Releaser {
  void operator()(PartStore* s) const {
    if (s) s->Release();
  }
};
using StoreRef = std::unique_ptr<PartStore, Releaser>;

class PasswordCallback : public QuietMediaCallback {
 public:
  explicit PasswordCallback(const char16_t* password) : password_(password) {}
  std::uint32_t PromptPassword(ImagePasswordSink* sink) override {
    sink->SetPassword(password_);
    return 1;
  }

 private:
  const char16_t* password_;
};

}  // namespace zk::imagestore::test
