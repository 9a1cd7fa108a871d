/*
 * Keeps a list of chosen partitions, each with its wanted size, over one reference-counted
 * information object. Searches and rules walk the partition numbers and pass what they find to
 * Select or Unselect, which keep the list, count_ and lastSelected_ in step. Partition data is
 * read through the object's current partition, so many calls here move that position, and a caller
 * must set it again before reading on. Binding another object or setting the mode empties the
 * selection, so the mode has to be chosen before the partitions are.
 */
#include "engine/operations/partition_select.h"

#include <cctype>
#include <new>
#include <strings.h>

#include "disk/pi.h"
#include "foundation/link_list.h"
#include "foundation/memory.h"
#include "engine/operations/partition_text.h"

namespace {

struct PARTITION_SELECTION {
  std::uint32_t number;
  double selectedMB;
};

class _CPartitionSelect final : public CPartitionSelect, public ENGINE_OBJECT {
 public:
  _CPartitionSelect() = default;
  ~_CPartitionSelect() {
    list_.RemoveAll();
    if (info_) info_->Release();
  }

  CPartitionSelect* AddRef() override {
    refs_.Add();
    return this;
  }
  void Release() override {
    if (refs_.Drop()) delete this;
  }

  ZKRESULT SetMode(std::uint32_t mode) override {
    mode_ = mode;
    // Goes through ApplyRule's clearing branch, which needs no information object, so the mode can
    // be set on an unbound selection.
    return UnselectByRule(SEL_RULE_ALL, SEL_ANY_FS);
  }
  std::uint32_t GetMode() override { return mode_; }

  ZKRESULT FindByLetter(char letter, std::uint32_t* number) override {
    const int wanted = std::toupper(static_cast<unsigned char>(letter));
    // toupper is undefined for negative values other than EOF, so a char above 127 has to pass
    // through unsigned char first.
    return Find(number, [&] { return std::toupper(static_cast<unsigned char>(info_->GetDriveLetter())) == wanted; });
  }
  ZKRESULT FindByLabel(const char* text, std::uint32_t* number) override {
    char label[kPiTextSize];
    return Find(number, [&] {
      // Emptied for each partition, so that a GetLabel that writes nothing cannot match with the
      // label of the one before.
      label[0] = '\0';
      info_->GetLabel(label, sizeof label);
      label[sizeof label - 1] = '\0';
      return text && strcasecmp(label, text) == 0;
    });
  }
  ZKRESULT SelectByLetter(char letter) override {
    std::uint32_t n = 0;
    const ZKRESULT rc = FindByLetter(letter, &n);
    // A search without a match still returns ZK_OK with n at 0, and Select turns that into its
    // error.
    return rc != ZK_OK ? rc : Select(n);
  }
  ZKRESULT SelectByLabel(const char* text) override {
    std::uint32_t n = 0;
    const ZKRESULT rc = FindByLabel(text, &n);
    return rc != ZK_OK ? rc : Select(n);
  }
  ZKRESULT SelectByRule(std::uint32_t rule, std::uint8_t filter) override { return ApplyRule(rule, filter, true); }

  ZKRESULT Select(std::uint32_t n) override {
    if (!info_ || n < info_->GetFirstPartition() || n > info_->GetLastPartition() || n == 0)
      return ERR_UNKNOWN_FILE_SYSTEM;
    // A partition chosen before keeps its record, and with it a size set through SetSelectedSize.
    if (FindRecord(n)) return ZK_OK;
    // In single mode the new choice replaces the old one; the range check above comes first, so a
    // bad number leaves the old choice standing.
    if (mode_ == SEL_MODE_SINGLE) Unselect(lastSelected_);
    info_->SetCurrentPartition(n);
    // The current size is the starting value, so IsAnySizeChanged stays false until
    // SetSelectedSize stores another one.
    auto* record = new (std::nothrow) PARTITION_SELECTION{n, info_->GetSizeMB()};
    if (!record) return ZK_OK;
    if (!list_.Add(record)) {
      delete record;
      return ZK_OK;
    }
    lastSelected_ = n;
    ++count_;
    return ZK_OK;
  }
  bool IsSelected(std::uint32_t n) override { return n == 0 ? list_.GetHead() != nullptr : FindRecord(n) != nullptr; }
  bool IsLastSelectedLogical() override {
    Link<PARTITION_SELECTION>* head = list_.GetHead();
    if (!head || !info_) return false;
    // Reads the record behind the head's previous link, so that link must not be null even when
    // the list holds one record.
    info_->SetCurrentPartition(head->GetPrev()->GetData()->number);
    return info_->IsLogical();
  }
  ZKRESULT UnselectByLetter(char letter) override {
    std::uint32_t n = 0;
    const ZKRESULT rc = FindByLetter(letter, &n);
    if (rc == ZK_OK) Unselect(n);
    return rc;
  }
  ZKRESULT UnselectByLabel(const char* text) override {
    std::uint32_t n = 0;
    const ZKRESULT rc = FindByLabel(text, &n);
    if (rc == ZK_OK) Unselect(n);
    return rc;
  }
  ZKRESULT UnselectByRule(std::uint32_t rule, std::uint8_t filter) override { return ApplyRule(rule, filter, false); }
  void Unselect(std::uint32_t n) override {
    Link<PARTITION_SELECTION>* node = FindNode(n);
    if (!node) return;
    list_.Remove(node);
    --count_;
    // lastSelected_ is reset only when the list is empty: in multiple mode, after choosing 2 and 3
    // and dropping 3, SEL_RULE_NEXT still goes on from 4.
    if (!list_.GetHead()) lastSelected_ = 0;
  }
  void SetSelectedSize(std::uint32_t n, double mb) override {
    Link<PARTITION_SELECTION>* node = n == 0 ? list_.GetHead() : FindNode(n);
    if (node) node->GetData()->selectedMB = mb;
  }
  double GetSelectedSize(std::uint32_t n) override {
    if (PARTITION_SELECTION* r = FindRecord(n)) return r->selectedMB;
    if (!info_) return 0.0;
    info_->SetCurrentPartition(n);
    return info_->GetSizeMB();
  }
  double GetSelectedTotalMB() override {
    double total = 0;
    if (!info_) return total;
    const std::uint32_t last = info_->GetLastPartition();
    for (std::uint32_t n = info_->GetFirstPartition(); n <= last && n != 0; ++n) {
      if (!IsSelected(n)) continue;
      total += GetSelectedSize(n);
      if (info_->SetCurrentPartition(n) != ZK_OK) break;
    }
    return total;
  }
  bool IsAnySizeChanged() override {
    if (!info_) return false;
    for (Link<PARTITION_SELECTION>* node = list_.GetHead(); node; node = list_.Next(node)) {
      info_->SetCurrentPartition(node->GetData()->number);
      if (node->GetData()->selectedMB != info_->GetSizeMB()) return true;
    }
    return false;
  }
  std::uint32_t GetFirstSelected() override {
    Link<PARTITION_SELECTION>* head = list_.GetHead();
    return head ? head->GetData()->number : 0;
  }
  std::uint32_t GetSelectedCount() override { return count_; }
  ZKRESULT ListPartitions(PARTITION_ROW_SINK* sink) override { return ListPartitionRows(sink, info_, this); }
  void SetInfo(CFSInfo* info) override {
    // Null is ignored, so a bound selection never becomes unbound; the same object again keeps the
    // choice and its sizes.
    if (!info || info == info_) return;
    if (info_) info_->Release();
    info_ = info;
    info_->AddRef();
    UnselectByRule(SEL_RULE_ALL, SEL_ANY_FS);
  }
  CFSInfo* GetInfo() override { return info_; }

 private:
  // Examines every partition from first to last, the last included, while no error: the last
  // match is the answer.
  template <class MATCH>
  ZKRESULT Find(std::uint32_t* number, MATCH matches) {
    if (number) *number = 0;
    if (!info_) return ERR_BAD_POINTER;
    const std::uint32_t last = info_->GetLastPartition();
    ZKRESULT rc = ZK_OK;
    // n != 0 ends the loop when ++n wraps past the largest 32-bit number; a first number of 0
    // therefore visits nothing.
    for (std::uint32_t n = info_->GetFirstPartition(); n <= last && n != 0 && rc == ZK_OK; ++n) {
      rc = info_->SetCurrentPartition(n);
      if (rc == ZK_OK && matches() && number) *number = n;
    }
    return rc;
  }

  bool Passes(std::uint32_t n, std::uint8_t filter) {
    // Leaves n as the current partition, which the size comparison in ApplyRule relies on.
    info_->SetCurrentPartition(n);
    return filter == SEL_ANY_FS || info_->GetFsType() == filter;
  }
  ZKRESULT Apply(std::uint32_t n, bool select) {
    if (select) return Select(n);
    Unselect(n);
    return ZK_OK;
  }

  // The single-target rules find one number and apply it at the end; finding none is no error and
  // changes nothing. SEL_RULE_ALL with a filter, or when selecting, takes each passing partition
  // in turn, in multiple mode only, and stops at the first error.
  ZKRESULT ApplyRule(std::uint32_t rule, std::uint8_t filter, bool select) {
    if (rule == SEL_RULE_ALL && filter == SEL_ANY_FS && !select) {
      list_.RemoveAll();
      count_ = 0;
      lastSelected_ = 0;
      return ZK_OK;
    }
    if (!info_) return ERR_BAD_POINTER;
    const std::uint32_t first = info_->GetFirstPartition(), last = info_->GetLastPartition();
    std::uint32_t target = 0;
    bool targeted = true;
    if (rule == SEL_RULE_FIRST || rule == SEL_RULE_LAST || rule == SEL_RULE_SMALLEST || rule == SEL_RULE_LARGEST) {
      std::uint32_t firstPassing = 0, lastPassing = 0;
      for (std::uint32_t n = first; n <= last && n != 0; ++n) {
        if (!Passes(n, filter)) continue;
        if (!firstPassing) firstPassing = n;
        lastPassing = n;
      }
      if (rule == SEL_RULE_FIRST) target = firstPassing;
      else if (rule == SEL_RULE_LAST) target = lastPassing;
      else if (firstPassing) {
        double kept = 0.0;
        for (std::uint32_t n = firstPassing; n <= lastPassing; ++n) {
          if (!Passes(n, filter)) continue;
          const double size = info_->GetSizeMB();
          // Strict comparisons leave ties with the lower number: sizes 300, 100, 100 from
          // partition 1 on give 2 as the smallest. A kept size of 0 counts as nothing kept yet.
          const bool take = rule == SEL_RULE_SMALLEST ? (kept == 0.0 || size < kept) : size > kept;
          if (take) {
            kept = size;
            target = n;
          }
        }
      }
    } else if (rule == SEL_RULE_NEXT) {
      for (std::uint32_t n = lastSelected_ ? lastSelected_ + 1 : first; n <= last && n != 0; ++n)
        if (Passes(n, filter)) {
          target = n;
          break;
        }
    } else if (rule == SEL_RULE_PREVIOUS && lastSelected_ >= 1 && lastSelected_ - 1 >= first && lastSelected_ - 1 != 0) {
      // n >= first holds for every unsigned n when first is 0, so n != 0 is what stops the
      // downward count before it wraps.
      for (std::uint32_t n = lastSelected_ - 1; n >= first && n != 0; --n)
        if (Passes(n, filter)) {
          target = n;
          break;
        }
    } else {
      targeted = false;
      if (mode_ != SEL_MODE_MULTIPLE) return ZK_OK;
      for (std::uint32_t k = first; k <= last && k != 0; ++k) {
        std::uint32_t candidate = 0;
        if (rule == SEL_RULE_ALL) candidate = k;
        else if (rule == SEL_RULE_PREVIOUS && k == lastSelected_) candidate = lastSelected_ - 1;
        if (candidate == 0 || candidate < first || !Passes(candidate, filter)) continue;
        const ZKRESULT rc = Apply(candidate, select);
        if (rc != ZK_OK) return rc;
      }
    }
    if (targeted && target != 0 && Passes(target, filter)) return Apply(target, select);
    return ZK_OK;
  }

  Link<PARTITION_SELECTION>* FindNode(std::uint32_t n) {
    if (n == 0) return nullptr;
    for (Link<PARTITION_SELECTION>* node = list_.GetHead(); node; node = list_.Next(node))
      if (node->GetData()->number == n) return node;
    return nullptr;
  }
  PARTITION_SELECTION* FindRecord(std::uint32_t n) {
    Link<PARTITION_SELECTION>* node = FindNode(n);
    return node ? node->GetData() : nullptr;
  }

  OP_REFCOUNT refs_;
  LinkList<PARTITION_SELECTION> list_;
  std::uint32_t mode_ = SEL_MODE_SINGLE;
  CFSInfo* info_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t lastSelected_ = 0;
};

}  // namespace

CPartitionSelect* CreatePartitionSelect(CFSInfo* info) {
  auto* select = new _CPartitionSelect;
  if (!select) return nullptr;
  // SetInfo takes a reference of its own, so the caller still has to release the one it holds. A
  // null info leaves the selection unbound, and Select then fails.
  select->SetInfo(info);
  return select;
}
