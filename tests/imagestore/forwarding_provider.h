// A file-system provider for tests: the POSIX provider underneath, with hooks that let a test
// make a folder look like a removable drive, limit its free space or refuse deletions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "imagestore/file_layer.h"

namespace zk::imagestore::test {

class ForwardingProvider final : public FileSystemProvider {
 public:
  ForwardingProvider() : base_(NewPosixProvider()) { previous_ = SetFileSystemProvider(this); }
  ~ForwardingProvider() override { SetFileSystemProvider(previous_); }

  std::string removableFolder;                                 // paths under it are on a removable drive
  std::function<std::uint64_t(const std::string&)> freeSpace;  // free bytes of a path, when set
  std::function<bool(const std::string&)> refuseDelete;        // deletions it refuses, when set

  bool NormalizeDevicePath(std::string* path) override { return base_->NormalizeDevicePath(path); }
  void* GetMediaHandler(const std::string& p, std::string_view n) override { return base_->GetMediaHandler(p, n); }
  FileObject* OpenReadWrite(const std::string& p) override { return base_->OpenReadWrite(p); }
  FileObject* OpenRead(const std::string& p) override { return base_->OpenRead(p); }
  FileObject* CreateNew(const std::string& p) override { return base_->CreateNew(p); }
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
