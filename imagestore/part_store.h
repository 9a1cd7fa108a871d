// The partition store: the object through which callers reach an image file. An image holds an
// image header, one record per stored partition, the master boot record data of the source
// disk, and per partition a used-block bitmap and the data of the used blocks, each in a stream
// of the image container. Reference-counted; operations in table order.
#pragma once

#include <cstdint>

#include "imagestore/media_callback.h"

// Purely abstract: every operation is virtual and has no body here, so a caller holds only a
// pointer and the concrete class stays out of its sight. The partition getters and setters from
// GetPartFlags on take no index, so the object itself has to hold which partition they mean. The
// order of the declarations fixes the slots of the virtual table, so inserting, removing or moving
// one breaks callers that were compiled against the old order.
class PartStore {
 public:
  virtual PartStore* AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  // Holds a slot in the virtual table; taking it out would shift every operation declared after
  // it.
  virtual std::uint32_t Reserved(std::uint32_t) = 0;
  virtual std::uint32_t Discard() = 0;
  virtual std::uint32_t Close() = 0;
  // The caller supplies the buffer and its length, and nothing is returned, so the signature
  // offers no way to report a failure or a cut-off path.
  virtual void GetPath(char* buffer, std::uint32_t length) = 0;
  virtual std::uint32_t GetStoreFlags() = 0;
  virtual void GetDescription(char* buffer, std::uint32_t length) = 0;
  virtual void GetVersion(int* version, int* minor) = 0;
  // The time comes back split into six separate integers, through pointers and without a status.
  virtual void GetCreateTime(int* year, int* month, int* day, int* hour, int* minute, int* second) = 0;
  virtual void GetModifyTime(int* year, int* month, int* day, int* hour, int* minute, int* second) = 0;
  virtual std::uint32_t GetPartitionCount() = 0;
  virtual std::uint32_t GetSpanCount() = 0;
  // 64 bits wide, unlike the sector and block counts of a partition, which are 32 bits.
  virtual std::uint64_t GetImageSize() = 0;
  virtual std::uint32_t SetDescription(const char* text) = 0;
  virtual std::uint32_t OpenPartition(std::uint32_t index) = 0;
  // The index comes back through a signed int, while OpenPartition and DeletePartition take an
  // unsigned one, so a negative value passed on would turn into a huge index: -1 becomes
  // 0xFFFFFFFF.
  virtual std::uint32_t AddPartition(int* index) = 0;
  virtual std::uint32_t ClosePartition() = 0;
  virtual std::uint32_t DeletePartition(std::uint32_t index) = 0;
  virtual std::uint32_t GetPartFlags() = 0;
  virtual void GetPartCreateTime(int* year, int* month, int* day, int* hour, int* minute, int* second) = 0;
  virtual void GetPartLabel(char* buffer, std::uint32_t length) = 0;
  virtual void GetPartText2(char* buffer, std::uint32_t length) = 0;
  virtual std::uint32_t GetPartitionType() = 0;
  virtual std::uint32_t GetFileSystemType() = 0;
  virtual std::uint32_t GetDriveLetter() = 0;
  virtual std::uint32_t GetSectorSize() = 0;
  virtual std::uint32_t GetFatParam1() = 0;
  virtual std::uint32_t GetFatParam2() = 0;
  // A 32-bit count limits what can be expressed: with 512-byte sectors it ends just short of 2 TiB
  // (2^32 * 512 bytes).
  virtual std::uint32_t GetTotalSectors() = 0;
  virtual std::uint32_t GetMinimumSectors() = 0;
  virtual std::uint32_t GetSectorsPerBlock() = 0;
  virtual std::uint32_t GetBlockCount() = 0;
  virtual std::uint32_t GetUsedBlockCount() = 0;
  virtual std::uint32_t GetBitmapMark1() = 0;
  virtual std::uint32_t GetBitmapMark2() = 0;
  virtual std::uint32_t GetSpare1() = 0;
  virtual std::uint32_t GetSpare2() = 0;
  virtual std::uint32_t GetSpare3() = 0;
  virtual std::uint32_t GetTableIndex() = 0;
  virtual std::uint32_t GetSpare4() = 0;
  virtual std::uint32_t GetDiskSignature() = 0;
  virtual std::uint32_t GetNetWareBlockShift() = 0;
  virtual std::uint32_t GetNetWareEntryByte23() = 0;
  virtual std::uint32_t GetNetWareBlockCount() = 0;
  virtual std::uint32_t GetNetWareFirstFatBlock() = 0;
  virtual std::uint32_t GetNetWareMirrorFatBlock() = 0;
  virtual std::uint32_t GetNetWareFirstDirBlock() = 0;
  virtual std::uint32_t GetNetWareMirrorDirBlock() = 0;
  virtual void SetLogicalIndex(std::uint32_t value) = 0;
  virtual void SetMbrUsedMask(std::uint32_t value) = 0;
  virtual void SetMbrExtendedMask(std::uint32_t value) = 0;
  virtual void SetStartSector(std::uint32_t value) = 0;
  virtual std::uint32_t GetStartSector() = 0;
  virtual void SetPartFlags(std::uint32_t value) = 0;
  virtual void SetPartLabel(const char* text) = 0;
  virtual void SetPartText2(const char* text) = 0;
  virtual void SetPartitionType(std::uint32_t value) = 0;
  virtual void SetFileSystemType(std::uint32_t value) = 0;
  virtual void SetDriveLetter(std::uint32_t value) = 0;
  virtual void SetSectorSize(std::uint32_t value) = 0;
  virtual void SetFatParam1(std::uint32_t value) = 0;
  virtual void SetFatParam2(std::uint32_t value) = 0;
  virtual void SetTotalSectors(std::uint32_t value) = 0;
  virtual void SetMinimumSectors(std::uint32_t value) = 0;
  virtual void SetSectorsPerBlock(std::uint32_t value) = 0;
  virtual void SetBlockCount(std::uint32_t value) = 0;
  virtual void SetUsedBlockCount(std::uint32_t value) = 0;
  virtual void SetBitmapMark1(std::uint32_t value) = 0;
  virtual void SetBitmapMark2(std::uint32_t value) = 0;
  virtual void SetSpare1(std::uint32_t value) = 0;
  virtual void SetSpare2(std::uint32_t value) = 0;
  virtual void SetSpare3(std::uint32_t value) = 0;
  virtual void SetTableIndex(std::uint32_t value) = 0;
  virtual void SetSpare4(std::uint32_t value) = 0;
  virtual void SetDiskSignature(std::uint32_t value) = 0;
  virtual void SetNetWareBlockShift(std::uint32_t value) = 0;
  virtual void SetNetWareEntryByte23(std::uint32_t value) = 0;
  virtual void SetNetWareBlockCount(std::uint32_t value) = 0;
  virtual void SetNetWareFirstFatBlock(std::uint32_t value) = 0;
  virtual void SetNetWareMirrorFatBlock(std::uint32_t value) = 0;
  virtual void SetNetWareFirstDirBlock(std::uint32_t value) = 0;
  virtual void SetNetWareMirrorDirBlock(std::uint32_t value) = 0;
  virtual std::uint32_t GotoPartitionSpan() = 0;
  virtual std::uint32_t IsNativeFormat() = 0;
  virtual std::uint32_t CreateMbrStream() = 0;
  virtual std::uint32_t OpenMbrStream(std::uint64_t* size) = 0;
  // The count of bytes read has its own output, apart from the status, so a caller can tell a
  // short read from a full one.
  virtual std::uint32_t ReadStream(void* buffer, std::uint32_t length, std::uint32_t* done) = 0;
  // Unlike ReadStream there is no count output, so the return value is the only report on the
  // write.
  virtual std::uint32_t WriteStream(const void* buffer, std::uint32_t length) = 0;
  virtual std::uint32_t CloseStream() = 0;
  virtual std::uint32_t OpenSbmapStream(std::uint64_t* size) = 0;
  virtual std::uint32_t OpenUbmapStream(std::uint64_t* size) = 0;
  virtual std::uint32_t OpenSdataStream(std::uint64_t* size) = 0;
  virtual std::uint32_t OpenUdataStream(std::uint64_t* size) = 0;
  virtual std::uint32_t CreateSbmapStream() = 0;
  virtual std::uint32_t CreateUbmapStream() = 0;
  virtual std::uint32_t CreateSdataStream() = 0;
  virtual std::uint32_t CreateUdataStream() = 0;
  virtual std::uint32_t CloseDataStream() = 0;
  // The 64-bit position is passed in two halves, low half first: position 0x100000000 is low 0 and
  // high 1.
  virtual std::uint32_t SeekStream(std::uint32_t low, std::uint32_t high) = 0;
  // The data streams have their own read, write and close calls beside ReadStream, WriteStream and
  // CloseStream, so the two sets must not be mixed up.
  virtual std::uint32_t ReadDataStream(void* buffer, std::uint32_t length, std::uint32_t* done) = 0;
  virtual std::uint32_t WriteDataStream(const void* buffer, std::uint32_t length) = 0;

 protected:
  // Protected, so code holding a PartStore pointer cannot delete it and has to let go through
  // Release. Virtual, so that an implementation deleting itself through this base still runs its
  // own destructor.
  virtual ~PartStore() = default;
};

// PartStoreCreateNew flags.
inline constexpr std::uint32_t PARTSTORE_COMPRESS_A = 0x2;  // LZS, or zlib level 1 with PARTSTORE_ZLIB
// The compression bits change meaning with PARTSTORE_ZLIB: 0x4 alone asks for Huffman, 0x204 for
// zlib level 5, and 0x202 for zlib level 1.
inline constexpr std::uint32_t PARTSTORE_COMPRESS_B = 0x4;  // Huffman, or zlib level 5 with PARTSTORE_ZLIB
inline constexpr std::uint32_t PARTSTORE_VERIFY = 0x8;
inline constexpr std::uint32_t PARTSTORE_REPAIR = 0x80;
inline constexpr std::uint32_t PARTSTORE_ZLIB = 0x200;

// The library's entry points.
extern "C" {
// C linkage keeps the exported name free of C++ mangling, though the signature still uses C++
// types. The object is the return value, so the error code needs an output of its own.
PartStore* PartStoreOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback, int* error);
// The span limit is a 64-bit number in two halves, low half first: 4 GiB is low 0 and high 1.
PartStore* PartStoreOpenWriteOnly(const char* path, std::uint32_t maxSpanLow, std::uint32_t maxSpanHigh,
                                  MEDIA_CHANGE_CALLBACK* callback, int* error);
// The password is UTF-16 text while the path is a plain char string, so the two need different
// conversions from a caller's text.
PartStore* PartStoreCreateNew(const char* path, const char16_t* password, std::uint32_t maxSpanLow,
                              std::uint32_t maxSpanHigh, std::uint32_t flags, MEDIA_CHANGE_CALLBACK* callback,
                              int* error);
// Works from a path alone, as the two verify calls do, so the caller needs no open PartStore.
std::uint32_t PartStoreDelete(const char* path, MEDIA_CHANGE_CALLBACK* callback);
std::uint32_t PartStoreVerify(const char* path, MEDIA_CHANGE_CALLBACK* callback);
std::uint32_t PartStoreVerifyData(const char* path, MEDIA_CHANGE_CALLBACK* callback);
}
