/*
 * Pins the binary layout of the operation and information interfaces by checking which vtable slot
 * each method occupies. A slot is read out of a pointer to member function, paired with the
 * method's name, and compared with the row's position in a list written in the expected order.
 * Adding, removing or moving a virtual method therefore means changing these lists, and modules
 * that call by slot have to agree with the change. The last test makes image operations through
 * their factory and checks the starting values and the reference count.
 */
#include "engine/operations/op_interfaces.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The vtable slot a pointer to a virtual member function names, read from its representation in
// the platform's C++ ABI. Callers in other modules reach the operations by slot, so the order of
// the declarations is part of the interface.
template <typename C, typename F>
std::ptrdiff_t Slot(F C::*member) {
  // The Itanium C++ ABI represents a pointer to member function as this pair: a function address
  // or vtable offset, then an adjustment of the object pointer.
  struct {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } rep;
  // A platform with another representation stops at compile time here, where the copy below would
  // otherwise run past one of the two objects.
  static_assert(sizeof(rep) == sizeof(member));
  std::memcpy(&rep, &member, sizeof(rep));
#if defined(__arm__) || defined(__aarch64__)
  // ARM keeps the virtual mark in the low bit of adj, because the low bit of a code address can
  // already have a meaning there. ptr is then the plain byte offset: 16 with 8-byte pointers is
  // slot 2. A method that is not virtual gives -1, which no row position equals.
  if ((rep.adj & 1) == 0) return -1;
  return static_cast<std::ptrdiff_t>(rep.ptr / sizeof(void*));
#else
  if ((rep.ptr & 1) == 0) return -1;
  // Elsewhere the mark is in ptr itself, which holds the byte offset plus one. With 8-byte
  // pointers slot 2 is stored as 17, and (17 - 1) / 8 gives 2 again.
  return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*));
#endif
}

struct SLOT_ROW {
  const char* name;
  std::ptrdiff_t slot;
};
// The method's name is kept as text so that a mismatch can say which method moved. An overloaded
// name would not compile here, since its address is ambiguous.
#define ROW(C, name) SLOT_ROW{#name, Slot(&C::name)}

// The position in the list is the expected slot. EXPECT lets the loop go on after a mismatch, so
// one inserted method reports itself through every row it pushed down; the first row named is
// where the order broke.
void ExpectInOrder(const std::vector<SLOT_ROW>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].slot, static_cast<std::ptrdiff_t>(i)) << rows[i].name;
}

TEST(OpInterfaces, DiskAndImageOperationsKeepTheirOrder) {
  using D = CFSDiskOperation;
  using I = CFSImageOperation;
  // The disk rows take positions 0 to 62, so SetCompressionLevel, the first of the image
  // operation's own methods, has to be in slot 63. One list for both also shows that the image
  // interface continues the disk interface without a gap.
  ExpectInOrder({ROW(D, AddRef), ROW(D, Release), ROW(D, Reserved2), ROW(D, Reserved3), ROW(D, SetKind),
                 ROW(D, GetKind), ROW(D, SetOption), ROW(D, ClearOption), ROW(D, IsOptionSet), ROW(D, GetOptions),
                 ROW(D, SetDefaults), ROW(D, Run), ROW(D, SetSourceDisk), ROW(D, CheckSourceDisk),
                 ROW(D, GetSourceDisk), ROW(D, SelectByRule), ROW(D, SelectPartition), ROW(D, GetSelectedCount),
                 ROW(D, GetSelectedPartition), ROW(D, GetSourceInfo), ROW(D, GetPartitionSelect),
                 ROW(D, IsPartitionSelected), ROW(D, ClearSelection), ROW(D, UnselectPartition),
                 ROW(D, SetSelectedSize), ROW(D, GetSelectedSize), ROW(D, SetTargetDisk), ROW(D, GetTargetDisk),
                 ROW(D, SelectTargetByRule), ROW(D, SelectTarget), ROW(D, GetTargetPartition), ROW(D, CheckTarget),
                 ROW(D, GetTargetInfo), ROW(D, GetTargetSelect), ROW(D, SetMulticast), ROW(D, IsMulticast),
                 ROW(D, SetMulticastClient), ROW(D, IsMulticastClient), ROW(D, SetCustomClientMode),
                 ROW(D, IsCustomClientMode), ROW(D, SetFlagE), ROW(D, GetFlagE), ROW(D, SetNoActivePrompt),
                 ROW(D, IsNoActivePrompt), ROW(D, SetTimeToLive), ROW(D, GetTimeToLive), ROW(D, SetSessionPath),
                 ROW(D, GetSessionPath), ROW(D, CheckSessionPath), ROW(D, SetAddressTextA), ROW(D, GetAddressTextA),
                 ROW(D, SetInterfaceAddressText), ROW(D, GetInterfaceAddressText), ROW(D, SetSecondAddressText),
                 ROW(D, GetSecondAddressText), ROW(D, SetServer), ROW(D, GetServer), ROW(D, SetServerUI),
                 ROW(D, GetServerUI), ROW(D, ReadRestoreProfile), ROW(D, IsAnySizeChanged), ROW(D, SetUserValue),
                 ROW(D, GetUserValue),
                 // The image operation's own operations follow the 63 it shares.
                 ROW(I, SetCompressionLevel), ROW(I, GetCompressionLevel), ROW(I, SetPasswordEnabled),
                 ROW(I, IsPasswordEnabled), ROW(I, SetSplitEnabled), ROW(I, IsSplitEnabled), ROW(I, SetSplitSize),
                 ROW(I, GetSplitSize), ROW(I, SetImageFile), ROW(I, GetImageFile), ROW(I, LoadImageInfo),
                 ROW(I, SetDescription), ROW(I, GetDescription), ROW(I, SetPassword), ROW(I, GetPassword),
                 ROW(I, EstimateImageSize), ROW(I, GetEstimateMB), ROW(I, GetEstimateMB60), ROW(I, GetEstimateMB50),
                 ROW(I, GetVolumeCount), ROW(I, GetVolumeCount60), ROW(I, GetVolumeCount50)});
}

// The 40 shared information operations, then each interface's own three.
std::vector<SLOT_ROW> InfoRows() {
  using F = CFSInfo;
  // Both information interfaces start with these rows, so a change to the shared part shows up in
  // both checks of the test below.
  return {ROW(F, AddRef), ROW(F, Release), ROW(F, Reset), ROW(F, GetDisk), ROW(F, GetDiskOfPartition),
          ROW(F, GetPath), ROW(F, IsImage), ROW(F, GetFirstPartition), ROW(F, GetLastPartition),
          ROW(F, GetPartitionCount), ROW(F, CheckRestoreTarget), ROW(F, GetTotalMB), ROW(F, GetPrimaryCount),
          ROW(F, GetChsLimitMB), ROW(F, SetCurrentPartition), ROW(F, GetDriveLetter), ROW(F, GetLabel),
          ROW(F, GetFsType), ROW(F, GetPartitionType), ROW(F, GetSizeMB), ROW(F, GetMinSizeMB),
          ROW(F, GetMinRestoreMB), ROW(F, GetUsedExtentMB), ROW(F, GetUsedMB), ROW(F, GetFreeMB),
          ROW(F, GetClusterSizeKB), ROW(F, GetImageMediaFlags), ROW(F, GetImageFlag20), ROW(F, CanHide),
          ROW(F, CanSetActive), ROW(F, IsSendableFs), ROW(F, IsExtended), ROW(F, IsLogical), ROW(F, IsActive),
          ROW(F, IsBootable), ROW(F, IsHidden), ROW(F, IsNetWareMirrored), ROW(F, IsSpanned),
          ROW(F, GetVolumeValue), ROW(F, GetReservedMB)};
}

TEST(OpInterfaces, InformationInterfacesKeepTheirOrder) {
  std::vector<SLOT_ROW> image = InfoRows();
  // The two interfaces part at slot 40, which is OpenImage here and SetDisk in the disk interface.
  // A caller that goes by slot must know which of the two it holds.
  image.insert(image.end(), {ROW(CFSImageInfo, OpenImage), ROW(CFSImageInfo, GetPartStore),
                             ROW(CFSImageInfo, GetDescription)});
  ExpectInOrder(image);
  std::vector<SLOT_ROW> disk = InfoRows();
  disk.insert(disk.end(), {ROW(CFSDiskInfo, SetDisk), ROW(CFSDiskInfo, IsVolume), ROW(CFSDiskInfo, IsDomainController)});
  ExpectInOrder(disk);
}

TEST(OpInterfaces, ImageOperationFactoryAnswersAWholeObject) {
  // Starts at 1 so that the check for ZK_OK shows the factory wrote the code.
  ZKRESULT code = 1;
  CFSImageOperation* op = CreateImageOperation(&code);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(code, ZK_OK);
  // Made with one reference: an extra reference keeps it alive through one release.
  op->AddRef();
  // Takes the count from two back to one, so the calls below still work on a live object. The next
  // Release gives up the last reference, and op must not be used after it.
  op->Release();
  EXPECT_STREQ(op->GetImageFile(), "*.ZKI");
  EXPECT_EQ(op->GetKind(), 0u);
  op->Release();
  // The result code is optional: with a null pointer the factory still returns an object.
  CFSImageOperation* second = CreateImageOperation(nullptr);
  ASSERT_NE(second, nullptr);
  second->Release();
}

}  // namespace
