// Base of the engine's reference-counted objects: made with one reference; the last Release
// destroys the object.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/memory.h"

class REFCOUNTED_OBJECT : public ENGINE_OBJECT {
 public:
  REFCOUNTED_OBJECT() = default;
  REFCOUNTED_OBJECT(const REFCOUNTED_OBJECT&) = delete;
  REFCOUNTED_OBJECT& operator=(const REFCOUNTED_OBJECT&) = delete;

  virtual std::uint32_t AddRef() { return ++refs_; }
  virtual std::uint32_t Release() {
    std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~REFCOUNTED_OBJECT() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};
