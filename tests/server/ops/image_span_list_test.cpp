// The span file list of an image as the multicast session gets it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ops/image_span_list.h"

namespace {

// Checks the file names that IMAGE_SPAN_LIST::Build derives from an image path and a span count.
// Listed copies them up to the null pointer that ends the array, so it relies on that terminator
// to stop.
std::vector<std::string> Listed(const IMAGE_SPAN_LIST& list) {
  std::vector<std::string> names;
  const char* const* p = list.Names();
  for (; *p; ++p) names.emplace_back(*p);
  return names;
}

}  // namespace

TEST(ImageSpanList, NamesEverySpanInOrderAndEndsWithNull) {
  // A count of 0 gives the same list as 1: the image file itself.
  struct Case {
    std::string image;
    std::uint32_t spans;
    std::vector<std::string> expected;
  } cases[] = {
      {"/img/a.zki", 1, {"/img/a.zki"}},
      {"/img/a.zki", 0, {"/img/a.zki"}},
      {"/img/a.zki",
       12,
       {"/img/a.zki", "/img/a.002", "/img/a.003", "/img/a.004", "/img/a.005", "/img/a.006", "/img/a.007",
        "/img/a.008", "/img/a.009", "/img/a.010", "/img/a.011", "/img/a.012"}},
      // Only the last component's extension is replaced; a name without one gets the suffix added.
      {"/img.d/backup", 3, {"/img.d/backup", "/img.d/backup.002", "/img.d/backup.003"}},
      {"/x/disk.full.zki", 2, {"/x/disk.full.zki", "/x/disk.full.002"}},
  };
  for (const auto& c : cases) {
    IMAGE_SPAN_LIST list;
    ASSERT_EQ(list.Build(c.image, c.spans), 0u);
    EXPECT_EQ(Listed(list), c.expected) << c.image << " " << c.spans;
    EXPECT_EQ(list.Count(), c.expected.size());
    // The terminator sits just past the last name and is not part of Count().
    EXPECT_EQ(list.Names()[list.Count()], nullptr);
  }
}

TEST(ImageSpanList, HundredthSpanAndBeyondKeepEveryDigit) {
  IMAGE_SPAN_LIST list;
  ASSERT_EQ(list.Build("/i/a.zki", 1000), 0u);
  const std::vector<std::string> names = Listed(list);
  ASSERT_EQ(names.size(), 1000u);
  // Index n holds span n + 1. Three digits are a minimum width, so span 99 is padded to 099 while
  // span 1000 keeps all four digits.
  EXPECT_EQ(names[98], "/i/a.099");
  EXPECT_EQ(names[99], "/i/a.100");
  EXPECT_EQ(names[998], "/i/a.999");
  EXPECT_EQ(names[999], "/i/a.1000");
}
