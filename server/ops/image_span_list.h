// The span files of an image as a multicast session takes them: the image path, then its span
// files in order (a.zki, a.002, a.003, ...), then a null entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/result_codes.h"

class IMAGE_SPAN_LIST {
 public:
  // The list of an image of `spanCount` span files (0 counts as 1): 0, or ERR_OUT_OF_MEMORY with
  // the list left empty.
  ZKRESULT Build(const std::string& imagePath, std::uint32_t spanCount);
  // The null-terminated list; valid until the next Build or the end of the object.
  const char* const* Names() const { return pointers_.data(); }
  std::size_t Count() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::vector<const char*> pointers_{nullptr};
};
