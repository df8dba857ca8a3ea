/*
 * Sorts an image by its first bytes: a leading firmware tag makes it a tagged image, and anything
 * else is left to the partition-table recognizer to judge.
 */
#include "image/ImageReader.h"

#include <algorithm>
#include <array>

#include "image/FirmwareImage.h"

namespace imgweld {

FileForm RecognizeImage(ImageSource& source) {
  std::array<uint8_t, kFirmwareTag.size()> tag{};
  if (source.Read(0, tag) && std::equal(kFirmwareTag.begin(), kFirmwareTag.end(), tag.begin())) {
    return {ImageKind::kTagged, {}};
  }
  return RecognizeDisk(source);
}

ImageKind IdentifyImage(ImageSource& source) { return RecognizeImage(source).kind; }

}  // namespace imgweld
