// Type names, number texts and the partition description record, checked against tables.
#include <gtest/gtest.h>

#include "tests/server/ops/control_file.h"

#include <cstring>
#include <string>

#include "disk/pi.h"
#include "engine/operations/feature_settings.h"
#include "engine/operations/partition_text.h"
#include "tests/support/run_command.h"

namespace {

// Code page 932 bytes of the texts the windows show.
const char kFree[] = "\x8b\xf3\x82\xab\x97\xcc\x88\xe6";              // 空き領域
// Octal or hex escapes take as many hex digits as follow them. N is not one, so \xb5 ends before
// NTFS and the text can stay in one literal.
const char kHiddenNtfs[] = "\x89\x42\x82\xb5NTFS";                      // 隠しNTFS
const char kExtended[] = "\x8a\x67\x92\xa3";                            // 拡張
// The literal is split because a hex escape runs on over every hex digit after it: joined up, \xa6
// would swallow the F and the A of FAT32.
const char kHiddenFat32[] = "\x94\xf1\x95\x5c\x8e\xa6" "FAT32";         // 非表示FAT32
const char kHiddenNetWare[] = "\x94\xf1\x95\x5c\x8e\xa6NetW";           // 非表示NetW

// One row of a name table: the file system code and type byte go in, and name is the text expected
// back. Both name functions are checked with this struct, though they give different names for
// some pairs.
struct TYPE_CASE {
  std::uint8_t fs, type;
  const char* name;
};

TEST(PartitionTypeNames, FsTypeNameByCodeThenByTypeByte) {
  // The file system code is weighed before the type byte: 0x83 gives "Linux Ext2" with code 9 but
  // an empty name with code 0, and with code 1 the type byte still tells FAT, FAT32 and FAT32X
  // apart.
  const TYPE_CASE cases[] = {
      {1, 0x0C, "FAT32X"}, {1, 0x0B, "FAT32"}, {1, 0x1B, "FAT32"}, {1, 0x12, "Utility"}, {1, 0x06, "FAT"},
      {15, 0x1C, "FAT32X"}, {15, 0x0B, "FAT32"}, {0, 0x07, "QNX, UN*X"}, {0, 0x3C, "ZkRP"}, {3, 0, kFree},
      {4, 0x07, "NTFS"}, {5, 0x05, kExtended}, {9, 0x83, "Linux Ext2"}, {12, 0x82, "Linux Swap"},
      {13, 0x65, "NetWare"}, {0, 0x83, ""}, {0, 0x81, "Linux"}, {0, 0x3D, "Hidden NetWare"},
      {0, 0x54, "Disk Manager"}, {0, 0xC7, "NT Stripe/Vol Set"}, {0, 0xDB, "CP/M, Concurrent DOS, CTOS"},
      {0, 0xFF, "Xenix BBT"}, {0, 0x13, ""},
  };
  for (const TYPE_CASE& c : cases) {
    // The buffer starts with text in it, so a row that expects an empty name fails if the old
    // contents come back.
    char buffer[40] = "junk";
    EXPECT_STREQ(c.name, GetFsTypeName(c.fs, c.type, buffer, sizeof buffer)) << int(c.fs) << "/" << int(c.type);
  }
  // The buffer is always ended, also when the name is longer.
  char small[6];
  // Six bytes hold five characters and the terminator, so "CP/M, Concurrent DOS, CTOS" is cut
  // after its first comma.
  EXPECT_STREQ("CP/M,", GetFsTypeName(0, 0xDB, small, sizeof small));
}

TEST(PartitionTypeNames, PartitionTypeNameShowsHiddenTypesAndNetWareSetting) {
  // These rows run without the NetWare setting. Some answers differ from GetFsTypeName on purpose:
  // code 0 with 0x81 is "Linux Ext2" here and "Linux" there, and 0x3D has no name here.
  const TYPE_CASE cases[] = {
      {4, 0x17, kHiddenNtfs}, {4, 0x07, "NTFS"}, {1, 0x1B, kHiddenFat32}, {1, 0x12, "Utility"},
      {15, 0x0C, "FAT32X"}, {0, 0x81, "Linux Ext2"}, {0, 0x3D, ""}, {13, 0x65, "NetWare"}, {0, 0x69, ""},
  };
  for (const TYPE_CASE& c : cases)
    EXPECT_STREQ(c.name, GetPartitionTypeName(c.fs, c.type)) << int(c.fs) << "/" << int(c.type);
  // The setting must take effect after names were already looked up: 0x69 was empty in the table
  // above and becomes "NetWare NSS" while this control file is in place.
  zktest::ScopedControlFile netware("[DLFeatures]\r\nNetwareFileSystem=1\r\n");
  ASSERT_TRUE(netware.opened());
  EXPECT_STREQ("NetWare", GetPartitionTypeName(13, 0x65));
  EXPECT_STREQ(kHiddenNetWare, GetPartitionTypeName(13, 0x75));
  EXPECT_STREQ("NetWare NSS", GetPartitionTypeName(0, 0x69));
}

TEST(PartitionTypeNames, EveryNameFitsTheRecordFields) {
  // The buffer is larger than the 29 character limit, so cutting to the buffer can't hide a name
  // that is too long.
  char buffer[64];
  for (unsigned fs = 0; fs <= 17; ++fs)
    for (unsigned t = 0; t < 256; ++t) {
      EXPECT_LE(std::strlen(GetPartitionTypeName(std::uint8_t(fs), std::uint8_t(t))), 29u);
      EXPECT_LE(std::strlen(GetFsTypeName(std::uint8_t(fs), std::uint8_t(t), buffer, sizeof buffer)), 29u);
    }
}

TEST(NumberTexts, SeparatorsAreSetWithoutTheEngineStart) {
  // The server never starts the engine: the texts still keep their decimal point.
  const std::pair<const char*, const char*> cases[] = {
      {"1234567.5", "1,234,567.5"}, {"123.0", "123.0"}, {"1234", "1,234"}, {"0.5", "0.5"},
      {"123456", "123,456"}, {"-123", "-123"}, {"-1234.5", "-1,234.5"}, {"-123456.0", "-123,456.0"},
      {"1000000000000", "1,000,000,000,000"}, {"", ""},
  };
  // A minus sign is not counted as a digit: "-123456.0" has a separator after 123 and none between
  // the sign and the 1.
  for (const auto& [in, out] : cases) EXPECT_STREQ(out, FormatNumberText(in)) << in;
  // An explicit call after the separators are already in use must leave them as they were.
  InitNumberSeparators();
  EXPECT_STREQ("12,345.6", FormatNumberText("12345.6"));
  // A text of 50 digits keeps all of them with its 16 separators.
  const std::string longest(50, '9');
  // 50 digits are 16 groups of three with two digits in front, which makes 16 commas and 66
  // characters.
  EXPECT_EQ(50u + 16u, std::strlen(FormatNumberText(longest.c_str())));
}

TEST(NumberTexts, FormattingLeavesTheProcessLocaleAlone) {
  // A null locale only asks for the current one. The answer is copied into a string because later
  // setlocale calls may overwrite the storage it points to.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  InitNumberSeparators();
  FormatNumberText("1234.5");
  EXPECT_EQ(before, std::setlocale(LC_ALL, nullptr));
}

TEST(NumberTexts, ParseReadsWhatFormatWrites) {
  double v = 0;
  EXPECT_TRUE(ParseLocalizedNumber("1,234.5", &v));
  EXPECT_EQ(1234.5, v);
  // A line break ends the number, and what follows it is not looked at.
  EXPECT_TRUE(ParseLocalizedNumber("42.0\nrest", &v));
  EXPECT_EQ(42.0, v);
  EXPECT_FALSE(ParseLocalizedNumber("12a", &v));
  // A refused text sets the value to -1 and does not leave the 42 of the call before.
  EXPECT_EQ(-1.0, v);
  EXPECT_FALSE(ParseLocalizedNumber("", &v));
  EXPECT_EQ(-1.0, v);
  for (double x : {0.0, 0.5, 999.9, 1000.0, 1234567.8}) {
    // std::to_string writes six decimals, so 1234567.8 goes through both functions as a grouped
    // text with trailing zeros.
    EXPECT_TRUE(ParseLocalizedNumber(FormatNumberText(std::to_string(x).c_str()), &v));
    EXPECT_DOUBLE_EQ(x, v);
  }
  // The added 1e-9 keeps the input clear of the halfway point, so the result doesn't hang on how
  // 2.35 is held in binary.
  EXPECT_EQ(2.4, RoundToTenth(2.35 + 1e-9));
  // The carry runs through the whole number: 14999.6 tenths round to 15000.
  EXPECT_EQ(1500.0, RoundToTenth(1499.96));
  EXPECT_EQ(-0.5, RoundToTenth(-0.54));
}

TEST(PartitionRecord, DescriptionOfAPartitionRecord) {
  PI pi;
  pi.fsCode = FS_FAT;
  pi.typeByte = 0x06;
  pi.flags = PI_FLAG_ACTIVE;
  pi.driveLetter = 'C';
  std::strcpy(pi.label, "A LABEL LONGER THAN FIFTEEN");
  // A megabyte is 2048 sectors, so the extra 1024 are the .5 in 1,234.5. Used and free sectors
  // below add up to this size.
  pi.sectorCount = 2048 * 1234 + 1024;
  pi.usedSectors = 2048 * 1000;
  pi.freeSectors = 2048 * 234 + 1024;
  UI_PARTITION_INFO r;
  FillUiPartitionRecord(&pi, &r);
  EXPECT_EQ('C', r.letter);
  EXPECT_EQ(0, r.logical);
  // The label is cut to 15 characters, and the space that ends up last is kept.
  EXPECT_STREQ("A LABEL LONGER ", r.label);
  EXPECT_STREQ("1,234.5", r.sizeText);
  EXPECT_STREQ("1,000.0", r.usedText);
  EXPECT_STREQ("234.5", r.freeText);
  EXPECT_STREQ("\x8a\xee\x96\x7b\x8b\x4e\x93\xae\x89\xc2\x94\x5c", r.state1);  // 基本起動可能
  EXPECT_STREQ("\xb1\xb8\xc3\xa8\xcc\xde", r.state3);                          // ｱｸﾃｨﾌﾞ
  EXPECT_EQ(1234.5, r.sizeMB);

  // A bad table carries its table error; an unreadable boot sector replaces the state.
  pi.fsCode = FS_BAD_TABLE;
  // For a record with FS_BAD_TABLE the tableSector field holds the error code, which the fill
  // copies to tableError.
  pi.tableSector = TABLE_ERR_OVERLAP;
  pi.flags = PI_FLAG_UNREADABLE | PI_FLAG_LOGICAL;
  pi.typeByte = 0x16;
  pi.displayFlags = 1;
  // The same record is filled a second time without being cleared, so values of the first fill,
  // such as logical 0, must be overwritten.
  FillUiPartitionRecord(&pi, &r);
  EXPECT_EQ(TABLE_ERR_OVERLAP, r.tableError);
  EXPECT_EQ(1, r.logical);
  // 障害を検出しました is 18 bytes: cut to 16 on a character boundary.
  EXPECT_STREQ("\x8f\xe1\x8a\x51\x82\xf0\x8c\x9f\x8f\x6f\x82\xb5\x82\xdc\x82\xb5", r.state1);
  EXPECT_STREQ("*\x94\xf1\x95\x5c\x8e\xa6", r.state3);  // *非表示
  // A null on either side must be tolerated; getting past these two calls is the whole check.
  FillUiPartitionRecord(nullptr, &r);
  FillUiPartitionRecord(&pi, nullptr);
}

TEST(JobStatusRecord, SettersMarkOnlyChangedFields) {
  JobStatus status;
  // A new status already holds 0.0 and an empty text, so setting the same values again must not
  // raise a mark.
  status.SetTotalSize(0.0);
  status.SetPartitionText("");
  EXPECT_EQ(0, status.changed[JobStatus::kTotalSize]);
  EXPECT_EQ(0, status.changed[JobStatus::kPartitionText]);
  status.SetTotalSize(12.5);
  status.SetCounter(0, 3);
  status.SetPartitionText("C:DATA");
  status.SetMediaOpening(true);
  for (std::size_t f : {JobStatus::kTotalSize, JobStatus::kCounter, JobStatus::kPartitionText, JobStatus::kMediaOpening})
    EXPECT_EQ(1, status.changed[f]) << f;
  EXPECT_EQ(0, status.changed[JobStatus::kImageFile]);
  EXPECT_STREQ("C:DATA", status.partitionText);
  const std::string longName(400, 'x');
  status.SetImageFile(longName.c_str());
  // The image file name is cut to 254 characters and stays terminated.
  EXPECT_EQ(254u, std::strlen(status.imageFile));
  // Creating a JobStatus does not make it the one that TheJobStatus answers.
  EXPECT_EQ(nullptr, TheJobStatus());
}

}  // namespace
