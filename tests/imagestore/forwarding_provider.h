// A file-system provider for tests: the POSIX provider underneath, with hooks that let a test
// make a folder look like a removable drive, limit its free space or refuse deletions.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "imagestore/file_layer.h"
#include "imagestore/ref.h"

namespace zk::imagestore::test {

// A file on a disk with limited room: writes take from the room, cuts give it back.
class LimitedFile final : public RefCounted<FileObject> {
 public:
  LimitedFile(FileObject* base, std::atomic<std::int64_t>* room) : base_(base), room_(room) {}
  ~LimitedFile() override { base_->Release(); }
  void* GetPreReader(std::string_view name) override { return base_->GetPreReader(name); }
  std::uint64_t GetSize() override { return base_->GetSize(); }
  bool SetSize(std::uint64_t size) override {
    const std::uint64_t before = base_->GetSize();
    if (!base_->SetSize(size)) return false;
    *room_ += static_cast<std::int64_t>(before) - static_cast<std::int64_t>(size);
    return true;
  }
  std::uint64_t Tell() override { return base_->Tell(); }
  bool Seek(std::uint64_t position) override { return base_->Seek(position); }
  bool Read(void* buffer, std::uint32_t length, std::uint32_t* done) override { return base_->Read(buffer, length, done); }
  bool Write(const void* buffer, std::uint32_t length, std::uint32_t* done) override {
    const std::uint64_t at = base_->Tell(), size = base_->GetSize();
    // Only what grows the file takes room.
    const std::uint64_t grows = at + length > size ? at + length - size : 0;
    const std::uint64_t allowed = std::min<std::uint64_t>(grows, static_cast<std::uint64_t>(std::max<std::int64_t>(*room_, 0)));
    const auto n = static_cast<std::uint32_t>(length - (grows - allowed));
    if (!base_->Write(buffer, n, done)) return false;
    *room_ -= static_cast<std::int64_t>(allowed);
    return true;
  }
  bool GetTime(std::uint64_t* writeTime) override { return base_->GetTime(writeTime); }
  bool SetTime(std::uint64_t writeTime) override { return base_->SetTime(writeTime); }

 private:
  FileObject* base_;
  std::atomic<std::int64_t>* room_;
};

class ForwardingProvider final : public FileSystemProvider {
 public:
  ForwardingProvider() : base_(NewPosixProvider()) { previous_ = SetFileSystemProvider(this); }
  ~ForwardingProvider() override { SetFileSystemProvider(previous_); }

  std::string removableFolder;                                 // paths under it are on a removable drive
  std::function<std::uint64_t(const std::string&)> freeSpace;  // free bytes of a path, when set
  std::function<bool(const std::string&)> refuseDelete;        // deletions it refuses, when set
  // Bytes that new files may still take, shared by all of them (a disk that fills up); a write
  // past it is cut short and answered true, as a full medium's is. Below 0: no limit.
  std::atomic<std::int64_t> room{-1};

  bool NormalizeDevicePath(std::string* path) override { return base_->NormalizeDevicePath(path); }
  void* GetMediaHandler(const std::string& p, std::string_view n) override { return base_->GetMediaHandler(p, n); }
  FileObject* OpenReadWrite(const std::string& p) override { return base_->OpenReadWrite(p); }
  FileObject* OpenRead(const std::string& p) override { return base_->OpenRead(p); }
  FileObject* CreateNew(const std::string& p) override {
    FileObject* f = base_->CreateNew(p);
    return f && room >= 0 ? new LimitedFile(f, &room) : f;
  }
  bool GetInfo(const std::string& p, FileInfo* i) override { return base_->GetInfo(p, i); }
  bool GetAttributes(const std::string& p, std::uint32_t* a) override { return base_->GetAttributes(p, a); }
  bool SetAttributes(const std::string& p, std::uint32_t a) override { return base_->SetAttributes(p, a); }
  bool Move(const std::string& f, const std::string& t) override { return base_->Move(f, t); }
  bool Delete(const std::string& p) override { return refuseDelete && refuseDelete(p) ? false : base_->Delete(p); }
  FindObject* FindFirst(const std::string& f, FileInfo* i) override { return base_->FindFirst(f, i); }
  bool CreateFolder(const std::string& p) override { return base_->CreateFolder(p); }
  bool RemoveFolder(const std::string& p) override { return base_->RemoveFolder(p); }
  bool GetFullPath(const std::string& p, std::string* f) override { return base_->GetFullPath(p, f); }
  std::uint32_t GetDriveCount() override { return base_->GetDriveCount(); }
  bool GetDriveName(std::uint32_t i, std::string* n) override { return base_->GetDriveName(i, n); }
  bool GetVolumeLabel(const std::string& p, std::string* l) override { return base_->GetVolumeLabel(p, l); }
  bool SetVolumeLabel(const std::string& p, const std::string& l) override { return base_->SetVolumeLabel(p, l); }
  bool GetDriveKind(const std::string& p, std::uint32_t* flags) override {
    if (OnRemovable(p)) {
      *flags = DRIVE_KIND_REMOVABLE;
      return true;
    }
    return base_->GetDriveKind(p, flags);
  }
  bool GetNetworkName(const std::string& p, std::string* n) override { return base_->GetNetworkName(p, n); }
  bool GetMediaStatus(const std::string& p, std::uint32_t* flags) override {
    if (OnRemovable(p)) {
      *flags = MEDIA_PRESENT | MEDIA_READABLE | MEDIA_WRITABLE;
      return true;
    }
    return base_->GetMediaStatus(p, flags);
  }
  bool GetFreeSpace(const std::string& p, std::uint64_t* total, std::uint64_t* free) override {
    if (room >= 0) {
      if (total) *total = 1ull << 40;
      if (free) *free = static_cast<std::uint64_t>(room.load());
      return true;
    }
    if (freeSpace) {
      if (total) *total = 1ull << 40;
      if (free) *free = freeSpace(p);
      return true;
    }
    return base_->GetFreeSpace(p, total, free);
  }
  void FlushDrive(const std::string& p) override { base_->FlushDrive(p); }

 private:
  bool OnRemovable(const std::string& p) const {
    return !removableFolder.empty() && p.compare(0, removableFolder.size(), removableFolder) == 0;
  }
  std::unique_ptr<FileSystemProvider> base_;
  FileSystemProvider* previous_ = nullptr;
};

}  // namespace zk::imagestore::test
