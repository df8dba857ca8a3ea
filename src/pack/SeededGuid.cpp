#include "pack/SeededGuid.h"

#include <algorithm>
#include <array>

#include "config/ConfigKeys.h"
#include "image/Md5.h"

namespace imgweld {
namespace {

// The name space of every seeded GUID, in text byte order, so that a seed
// text names the same GUIDs here and nowhere else.
constexpr std::array<uint8_t, 16> kSeedNamespace = {0x05, 0xa6, 0x4a, 0xb3, 0x1b, 0x79, 0x44, 0xb5,
                                                    0x9d, 0x5c, 0xcb, 0x51, 0x86, 0x86, 0xe7, 0xcf};

constexpr uint8_t kVersion3 = 0x30;  // the high nibble of text byte 6
constexpr uint8_t kVariant = 0x80;   // the top two bits of byte 8: 10

// Text byte order to the GPT's: the first three groups little-endian.
Guid OnDiskOrder(const std::array<uint8_t, 16>& text) {
  Guid guid{};
  std::reverse_copy(text.begin(), text.begin() + 4, guid.begin());
  std::reverse_copy(text.begin() + 4, text.begin() + 6, guid.begin() + 4);
  std::reverse_copy(text.begin() + 6, text.begin() + 8, guid.begin() + 6);
  std::copy(text.begin() + 8, text.end(), guid.begin() + 8);
  return guid;
}

}  // namespace

std::string GuidPlaceName(GuidPlace place) {
  switch (place.field) {
    case GuidPlace::Field::kDisk:
      return "disk";
    case GuidPlace::Field::kUnique:
      return PartitionSectionName(place.partition) + " unique";
    case GuidPlace::Field::kType:
      return PartitionSectionName(place.partition) + " type";
  }
  return {};
}

Guid SeededGuid(std::string_view seed, GuidPlace place) {
  // A NUL byte parts the seed from the place's name, which holds none: the
  // last NUL tells where the place begins, so no seed poses as another place.
  const std::string name = std::string(seed).append(1, '\0').append(GuidPlaceName(place));
  Md5Context context;
  Md5Init(context);
  Md5Update(context, kSeedNamespace.data(), kSeedNamespace.size());
  Md5Update(context, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  Md5Digest hash{};
  Md5Final(hash, context);
  hash[6] = static_cast<uint8_t>((hash[6] & 0x0F) | kVersion3);
  hash[8] = static_cast<uint8_t>((hash[8] & 0x3F) | kVariant);
  return OnDiskOrder(hash);
}

}  // namespace imgweld
