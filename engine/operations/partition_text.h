// The texts and records with which partitions are shown: type names, sizes with separators, the
// display row of one partition of an information object, the partition description that image and
// copy jobs report, and the job status record. Texts are code page 932 and end with a zero byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/progress.h"
#include "foundation/result_codes.h"
#include "engine/operations/op_object.h"

struct PI;

struct PARTITION_ROW {
  std::uint32_t reserved;
  std::uint32_t disk;
  std::uint32_t number;
  char letterText[3];
  char label[257];
  char typeName[20];
  char kindText[20];
  char stateText[20];
  char levelText[20];
  std::uint32_t volumeValue;
  double sizeMB;
  double selectedSizeMB;
  double usedMB;
  double freeMB;
  double reservedMB;
  bool extended;
  bool logical;
  bool freeSpace;
  bool imageFlag20;
  bool spanned;
  bool selected;
};

struct UI_PARTITION_INFO {
  std::uint8_t logical;
  char letter;
  char label[16];
  char typeName[31];
  char state1[31];
  char sizeText[20];
  char usedText[20];
  char freeText[20];
  char state2[31];
  char state3[33];
  std::uint32_t tableError;
  std::uint32_t flags;
  std::uint8_t fsCode;
  double sizeMB;
  double usedMB;
};

// Receives the rows of ListPartitionRows; its third operation takes one row.
class PARTITION_ROW_SINK {
 public:
  virtual PARTITION_ROW_SINK* AddRef() = 0;
  virtual void Release() = 0;
  virtual void AddRow(const PARTITION_ROW& row) = 0;

 protected:
  ~PARTITION_ROW_SINK() = default;
};

// Fills the row of partition n; the answer of SetCurrentPartition(n), the row untouched on error.
ZKRESULT FillPartitionRow(std::uint32_t n, PARTITION_ROW* row, CFSInfo* info, bool selected, double chosenMB);
// One row per partition from first to last, stopping at the first error; selection may be null.
ZKRESULT ListPartitionRows(PARTITION_ROW_SINK* sink, CFSInfo* info, CPartitionSelect* selection);
void FillUiPartitionRecord(const PI* pi, UI_PARTITION_INFO* record);

// The user-interface text of the id in code page 932; "" for an unknown id.
const char* UiTextCp932(std::uint32_t id);

char* GetFsTypeName(std::uint8_t fsCode, std::uint8_t typeByte, char* buffer, std::size_t length);
// Static texts of at most 29 characters.
const char* GetPartitionTypeName(std::uint8_t fsCode, std::uint8_t typeByte);
const char* GetPartitionDisplayTypeName(const PI* pi);

// Sets the thousands separator "," and the decimal separator "."; the process locale is left alone.
void InitNumberSeparators();
// "1234567.5" -> "1,234,567.5" with the current separators; a static buffer that the next call
// overwrites.
const char* FormatNumberText(const char* number);
// Reads a number written with the current separators; false (out = -1.0) for anything else.
bool ParseLocalizedNumber(const char* text, double* out);
double RoundToTenth(double x);

// The job status: each setter stores a different value and raises that field's changed flag.
class JobStatus : public PROGRESS_INFO {
 public:
  enum CHANGED : std::size_t {
    kTotalSize, kImageFile, kCounter, kPartitionText, kPartitionType, kPartitionSize, kPartitionUsed,
    kPartitionFree, kImageFlags, kImageKind, kMediaClosing, kMediaOpening, kChangedCount
  };
  void SetTotalSize(double v);
  void SetPartitionSize(double v);
  void SetPartitionUsed(double v);
  void SetPartitionFree(double v);
  void SetImageFlags(std::uint32_t v);
  void SetCounter(std::uint32_t item, std::uint32_t count);
  void SetImageKind(std::uint32_t v);
  void SetImageFile(const char* v);
  void SetPartitionText(const char* v);
  void SetPartitionType(const char* v);
  void SetMediaClosing(bool v);
  void SetMediaOpening(bool v);

  double totalSize = 0, partitionSizeMB = 0, partitionUsedMB = 0, partitionFreeMB = 0;
  std::uint32_t imageFlags = 0, itemNumber = 0, itemCount = 0, imageKind = 0, imageKindCount = 0;
  char imageFile[255] = {};
  char partitionText[259] = {};
  char partitionType[20] = {};
  bool mediaClosing = false, mediaOpening = false;
  std::uint8_t changed[kChangedCount] = {};
};

// The process-wide job status; null unless a window installs one.
JobStatus*& TheJobStatus();
