// Reference counting and holders for the library's reference-counted objects.
#pragma once

#include <cstdint>
#include <memory>

namespace zk::imagestore {

struct ReleaseReference {
  template <class T>
  void operator()(T* object) const {
    if (object) object->Release();
  }
};

// Reference counting for an interface whose first two operations are AddRef and Release.
template <class Interface>
class RefCounted : public Interface {
 public:
  std::uint32_t AddRef() override { return ++references_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::uint32_t references_ = 1;
};

template <class T>
using Ref = std::unique_ptr<T, ReleaseReference>;

}  // namespace zk::imagestore
