/*
 * Builds the span file names of an image and a null-terminated pointer array over them, so that a
 * reader can walk the list without a count.
 */
#include "server/ops/image_span_list.h"

#include <new>

#include "imagestore/span_name.h"

ZKRESULT IMAGE_SPAN_LIST::Build(const std::string& imagePath, std::uint32_t spanCount) {
  const std::uint32_t count = spanCount == 0 ? 1 : spanCount;
  try {
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint32_t span = 0; span < count; ++span) names.push_back(zk::imagestore::SpanFileName(imagePath, span));
    std::vector<const char*> pointers;
    pointers.reserve(count + 1);
    for (const auto& name : names) pointers.push_back(name.c_str());
    pointers.push_back(nullptr);
    // The pointers refer into the strings of names; moving the vector keeps those strings in
    // place, so they stay valid.
    names_ = std::move(names);
    pointers_ = std::move(pointers);
  } catch (const std::bad_alloc&) {
    names_.clear();
    pointers_.assign(1, nullptr);
    return ERR_OUT_OF_MEMORY;
  }
  return ZK_OK;
}
