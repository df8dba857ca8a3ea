#pragma once

#include <string>
#include <vector>

#include "common/Json.h"
#include "image/ImageReader.h"
#include "image/ImageSource.h"
#include "inspect/ListingSupport.h"

namespace imgweld {

// What the compact layout is, for the listing and the verification to say:
// its disk size is open and it has no backup GPT, so it is written by a
// flashing tool that places each payload, and disk tools find it damaged.
std::string CompactFormText();

// How much of its area each entry's data takes, in entry order. On the
// packer's images the layout read back says what each partition holds; a
// layout that does not read leaves the recorded length as a payload's, and
// another tool's disk records no data length at all.
std::vector<Headroom> GptHeadroom(ImageSource& source, const GptImageFacts& facts);

// The listing of a partition-table image, read once into `facts`, with
// `headroom` for each entry.
std::string GptText(const GptImageFacts& facts, const std::string& name,
                    const std::vector<Headroom>& headroom);
Json GptJson(const GptImageFacts& facts, const std::string& name,
             const std::vector<Headroom>& headroom);

}  // namespace imgweld
