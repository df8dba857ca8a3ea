#pragma once

#include <string>

#include "common/Output.h"
#include "image/ImageReader.h"
#include "image/ImageSource.h"

namespace imgweld {

// "-L <image> sha256": one line per file "-X" writes for the image
// (payloads and boot programs, named and ordered as -X names and writes
// them; not setting.ini), "<64 lowercase hex digits>  <file name>", the
// format sha256sum prints and `sha256sum -c` checks in a kit directory.
// True when -X takes the image apart and every check of the image holds.
// Otherwise the files that can be read are still listed, and one line on
// standard error says why the image is refused or what is damaged.
// `reading` holds a tagged or a partition-table image.
bool ListDigests(ImageSource& source, const ImageReading& reading, const std::string& name,
                 Output& out);

}  // namespace imgweld
