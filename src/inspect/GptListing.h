#pragma once

#include <string>

#include "common/Json.h"
#include "image/ImageReader.h"

namespace imgweld {

// What the compact layout is, for the listing and the verification to say:
// its disk size is open and it has no backup GPT, so it is written by a
// flashing tool that places each payload, and disk tools find it damaged.
std::string CompactFormText();

// The listing of a partition-table image, read once into `facts`.
std::string GptText(const GptImageFacts& facts, const std::string& name);
Json GptJson(const GptImageFacts& facts, const std::string& name);

}  // namespace imgweld
