#include "engine/operations/volume_head.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/operations/image_restore.h"

namespace {

constexpr std::uint32_t kSectorBytes = 512;

}  // namespace

ZKRESULT VOLUME_HEAD::Begin(std::uint32_t handle, std::uint32_t partitionSectors, bool verify) {
  const std::uint32_t count = std::min(kSectors, partitionSectors);
  try {
    held_.assign(std::size_t{count} * kSectorBytes, 0);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  handle_ = handle;
  verify_ = verify;
  if (count == 0) return ZK_OK;
  if (ZKRESULT r = WriteAndVerifySectors(handle_, 0, held_.data(), count, verify_)) return r;
  holding_ = true;
  unordered_.emplace();
  return ZK_OK;
}

ZKRESULT VOLUME_HEAD::Write(std::uint32_t first, const void* data, std::uint32_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint32_t headSectors = static_cast<std::uint32_t>(held_.size() / kSectorBytes);
  if (holding_ && first < headSectors && count > 0) {
    const std::uint32_t kept = std::min(count, headSectors - first);
    std::memcpy(held_.data() + std::size_t{first} * kSectorBytes, bytes, std::size_t{kept} * kSectorBytes);
    first += kept;
    count -= kept;
    bytes += std::size_t{kept} * kSectorBytes;
  }
  if (count == 0) return ZK_OK;
  return WriteAndVerifySectors(handle_, first, bytes, count, verify_);
}

ZKRESULT VOLUME_HEAD::Finish() {
  if (!holding_) return ZK_OK;
  // Everything written since Begin reaches the disk before any of the head does.
  if (unordered_) {
    const ZKRESULT r = unordered_->End();
    unordered_.reset();
    if (r != ZK_OK) return r;
  }
  // The sectors after the first, then the first alone: a cut inside these writes leaves no boot
  // sector over a head that is not all there.
  const auto sectors = static_cast<std::uint32_t>(held_.size() / kSectorBytes);
  if (sectors > 1)
    if (ZKRESULT r = WriteAndVerifySectors(handle_, 1, held_.data() + kSectorBytes, sectors - 1, verify_)) return r;
  if (ZKRESULT r = WriteAndVerifySectors(handle_, 0, held_.data(), 1, verify_)) return r;
  holding_ = false;
  return ZK_OK;
}

ZKRESULT VOLUME_HEAD::Abandon() {
  holding_ = false;
  if (!unordered_) return ZK_OK;
  const ZKRESULT r = unordered_->End();
  unordered_.reset();
  return r;
}
