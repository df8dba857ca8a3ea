#pragma once

#include <string>
#include <string_view>

#include "image/GptRecords.h"

// GUIDs that follow from a text instead of the unseeded generator: two
// boards packed from one configuration otherwise share every GUID, and a
// `root=PARTUUID=` on a host with both media may pick the wrong disk.

namespace imgweld {

// Where a seeded GUID goes; each place of a disk hashes a name of its own.
struct GuidPlace {
  enum class Field { kDisk, kUnique, kType };
  Field field = Field::kDisk;
  size_t partition = 0;  // the section number, "UserPart<n>"; 0 for the disk
};

// The name-based (version 3, MD5) GUID of `seed` at `place`, in the GPT's
// on-disk byte order: the same seed and place always give the same bytes,
// and every other seed or place another GUID.
Guid SeededGuid(std::string_view seed, GuidPlace place);

// The name hashed for `place`, after the seed: "disk", "UserPart<n> unique"
// or "UserPart<n> type".
std::string GuidPlaceName(GuidPlace place);

}  // namespace imgweld
