/*
 * Keeps the process-wide defines as a linked list searched from its head; the one instance is made
 * on the first call of GetRunTimeDefines and starts out with 2 and 41.
 */
#include "foundation/run_time_defines.h"

#include <new>

RunTimeDefines::RunTimeDefines() {
  Define(firstDefault_);
  Define(secondDefault_);
}

Link<RT_DEFINE>* RunTimeDefines::Find(std::uint32_t id) const {
  for (Link<RT_DEFINE>* node = defines_.GetHead(); node; node = defines_.Next(node))
    if (node->GetData()->value == id) return node;
  return nullptr;
}

bool RunTimeDefines::IsDefined(std::uint32_t id) const { return Find(id) != nullptr; }

void RunTimeDefines::Define(std::uint32_t id) {
  // Define(5) drops 2; a later Define(7) keeps 5, and undefining 5 does not bring 2 back.
  if (id >= 2 && id <= 38) Undefine(firstDefault_);
  if (id >= 41 && id <= 58) Undefine(secondDefault_);
  RT_DEFINE* define = new (std::nothrow) RT_DEFINE{id};
  if (define && !defines_.Add(define)) delete define;
}

void RunTimeDefines::Undefine(std::uint32_t id) {
  if (Link<RT_DEFINE>* node = Find(id)) defines_.Remove(node);
}

RunTimeDefines& GetRunTimeDefines() {
  static RunTimeDefines defines;
  return defines;
}

bool IsRunTimeDefined(std::uint32_t id) { return GetRunTimeDefines().IsDefined(id); }
