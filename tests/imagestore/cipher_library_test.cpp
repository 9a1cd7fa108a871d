// The cipher's library is loaded only by the first password-scrambled image: storing, reading and
// verifying plain images leaves it out of the process, and a scrambled image brings it in.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "imagestore/image_codes.h"
#include "imagestore/media_callback.h"
#include "imagestore/part_store.h"
#include "tests/imagestore/store_ref.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

using test::Bytes;
using test::TempFolder;

using test::StoreRef;

using test::PasswordCallback;

// Whether libcrypto is mapped into this process, by the loader's own list of objects.
bool CryptoLoaded() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "libcrypto")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// Stores one partition of `data` in a new image; the image store's code, 0 when all went well.
std::uint32_t Store(const std::string& path, const Bytes& data, const char16_t* password) {
  int error = 0;
  StoreRef store(PartStoreCreateNew(path.c_str(), password, 0, 0, 0, nullptr, &error));
  if (!store) return static_cast<std::uint32_t>(error);
  int index = -1;
  std::uint32_t r = store->AddPartition(&index);
  const auto blocks = static_cast<std::uint32_t>((data.size() + 4095) / 4096);
  store->SetSectorSize(512);
  store->SetSectorsPerBlock(8);
  store->SetTotalSectors(static_cast<std::uint32_t>((data.size() + 511) / 512));
  store->SetBlockCount(blocks);
  store->SetUsedBlockCount(blocks);
  if (!r) r = store->CreateUdataStream();
  if (!r) r = store->WriteDataStream(data.data(), static_cast<std::uint32_t>(data.size()));
  if (!r) r = store->ClosePartition();
  const std::uint32_t closed = store->Close();
  return r ? r : closed;
}

// Reads the partition back and verifies the image; the first failing code, 0 when the bytes match.
std::uint32_t ReadBack(const std::string& path, const Bytes& expected) {
  PasswordCallback password(u"opensesame");
  int error = 0;
  StoreRef store(PartStoreOpenReadOnly(path.c_str(), &password, &error));
  if (!store) return static_cast<std::uint32_t>(error);
  std::uint64_t size = 0;
  std::uint32_t r = store->OpenPartition(0);
  if (!r) r = store->OpenUdataStream(&size);
  Bytes data(size);
  std::uint32_t got = 0;
  if (!r && size) r = store->ReadDataStream(data.data(), static_cast<std::uint32_t>(size), &got);
  if (!r && data != expected) r = ERR_IMAGE_CORRUPT;
  store.reset();
  return r ? r : PartStoreVerifyData(path.c_str(), &password);
}

// Runs in a fresh process (the death test's own), where no earlier test can have loaded the
// library: the exit code names the first expectation that failed.
int PlainThenScrambled() {
  TempFolder temp;
  const std::string& folder = temp.Path();
  const Bytes data = test::MixedBytes(300000, 7);
  if (CryptoLoaded()) return 10;
  if (Store(folder + "/plain.zki", data, nullptr) != 0) return 11;
  if (ReadBack(folder + "/plain.zki", data) != 0) return 12;
  if (CryptoLoaded()) return 13;
  if (Store(folder + "/scrambled.zki", data, u"opensesame") != 0) return 14;
  if (!CryptoLoaded()) return 15;
  if (ReadBack(folder + "/scrambled.zki", data) != 0) return 16;
  return 0;
}

TEST(CipherLibrary, OnlyAScrambledImageLoadsIt) {
  // "threadsafe" runs the statement in a newly started copy of this program, not a fork of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(PlainThenScrambled()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zk::imagestore
