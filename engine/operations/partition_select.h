// The user's choice of partitions over one information object, with the size each chosen
// partition is to have after a restore or copy.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"
#include "engine/operations/op_object.h"

class PARTITION_ROW_SINK;

inline constexpr std::uint32_t SEL_MODE_SINGLE = 1;
inline constexpr std::uint32_t SEL_MODE_MULTIPLE = 2;

inline constexpr std::uint32_t SEL_RULE_ALL = 1;
inline constexpr std::uint32_t SEL_RULE_FIRST = 2;
inline constexpr std::uint32_t SEL_RULE_LAST = 3;
inline constexpr std::uint32_t SEL_RULE_NEXT = 4;
inline constexpr std::uint32_t SEL_RULE_PREVIOUS = 5;
inline constexpr std::uint32_t SEL_RULE_SMALLEST = 6;
inline constexpr std::uint32_t SEL_RULE_LARGEST = 7;
// The file-system filter that lets every partition pass.
inline constexpr std::uint8_t SEL_ANY_FS = 255;

class CPartitionSelect {
 public:
  virtual CPartitionSelect* AddRef() = 0;
  virtual void Release() = 0;
  virtual ZKRESULT SetMode(std::uint32_t mode) = 0;
  virtual std::uint32_t GetMode() = 0;
  virtual ZKRESULT FindByLetter(char letter, std::uint32_t* number) = 0;
  virtual ZKRESULT FindByLabel(const char* text, std::uint32_t* number) = 0;
  virtual ZKRESULT SelectByLetter(char letter) = 0;
  virtual ZKRESULT SelectByLabel(const char* text) = 0;
  virtual ZKRESULT SelectByRule(std::uint32_t rule, std::uint8_t filter) = 0;
  virtual ZKRESULT Select(std::uint32_t n) = 0;
  virtual bool IsSelected(std::uint32_t n) = 0;
  virtual bool IsLastSelectedLogical() = 0;
  virtual ZKRESULT UnselectByLetter(char letter) = 0;
  virtual ZKRESULT UnselectByLabel(const char* text) = 0;
  virtual ZKRESULT UnselectByRule(std::uint32_t rule, std::uint8_t filter) = 0;
  virtual void Unselect(std::uint32_t n) = 0;
  virtual void SetSelectedSize(std::uint32_t n, double mb) = 0;
  virtual double GetSelectedSize(std::uint32_t n) = 0;
  virtual double GetSelectedTotalMB() = 0;
  virtual bool IsAnySizeChanged() = 0;
  virtual std::uint32_t GetFirstSelected() = 0;
  virtual std::uint32_t GetSelectedCount() = 0;
  virtual ZKRESULT ListPartitions(PARTITION_ROW_SINK* sink) = 0;
  virtual void SetInfo(CFSInfo* info) = 0;
  virtual CFSInfo* GetInfo() = 0;

 protected:
  CPartitionSelect() = default;
  CPartitionSelect(const CPartitionSelect&) = delete;
  CPartitionSelect& operator=(const CPartitionSelect&) = delete;
  ~CPartitionSelect() = default;
};

// A selection in single mode bound to the information object; null when memory is exhausted.
CPartitionSelect* CreatePartitionSelect(CFSInfo* info);
