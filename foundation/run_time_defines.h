// RunTimeDefines: the process-wide set of integer defines that program code can test. Two groups
// each have a default (2 for ids 2 to 38, 41 for ids 41 to 58) that a define of the group replaces.
#pragma once

#include <cstdint>

#include "foundation/link_list.h"

struct RT_DEFINE {
  std::uint32_t value;
};

class RunTimeDefines {
 public:
  static constexpr std::uint32_t kFirstGroupDefault = 2;
  static constexpr std::uint32_t kSecondGroupDefault = 41;

  RunTimeDefines();
  bool IsDefined(std::uint32_t id) const;
  // Adds the id (duplicates are kept), after removing its group's default.
  void Define(std::uint32_t id);
  // Removes the first node holding the id.
  void Undefine(std::uint32_t id);

 private:
  Link<RT_DEFINE>* Find(std::uint32_t id) const;

  std::uint32_t firstDefault_ = kFirstGroupDefault;
  std::uint32_t secondDefault_ = kSecondGroupDefault;
  LinkList<RT_DEFINE> defines_;
};

RunTimeDefines& GetRunTimeDefines();
bool IsRunTimeDefined(std::uint32_t id);
