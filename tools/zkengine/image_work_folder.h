// Where `zkengine image create` makes an image: in a fresh folder beside the output, under the
// output's own name (its span files follow that name), moved into place only when the image is
// complete. An old image of that name stays whole until then, also when the target fills up, the
// work is stopped or the process is killed; a killed run leaves only the hidden work folder.
#pragma once

#include <string>
#include <vector>

namespace zkengine {

class IMAGE_WORK_FOLDER {
 public:
  // The output as given; a device or other non-regular file that exists is written in place.
  explicit IMAGE_WORK_FOLDER(const std::string& output);
  // Removes the work folder and whatever is left in it.
  ~IMAGE_WORK_FOLDER();
  IMAGE_WORK_FOLDER(const IMAGE_WORK_FOLDER&) = delete;
  IMAGE_WORK_FOLDER& operator=(const IMAGE_WORK_FOLDER&) = delete;

  // Empty when the folder is ready, else what went wrong.
  const std::string& Error() const { return error_; }
  // The name the image is made under.
  const std::string& WorkPath() const { return work_; }
  // Whether an image of the output's name exists already (to be replaced).
  bool ReplacesImage() const { return !oldSpans_.empty(); }
  // Moves every file made into the output's folder and removes the old image's span files past the
  // new set; empty when done, else what went wrong.
  std::string Place();

 private:
  std::string output_;
  std::string folder_;  // empty: the output is written in place
  std::string work_;
  std::string error_;
  std::vector<std::string> oldSpans_;
};

}  // namespace zkengine
