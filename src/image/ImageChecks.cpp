#include "image/ImageChecks.h"

#include <algorithm>
#include <utility>

#include "common/Output.h"

namespace imgweld {

void AddCheck(std::vector<Check>& checks, std::string name, CheckStatus status,
              std::string detail) {
  checks.push_back({std::move(name), status, std::move(detail)});
}

void AddCheck(std::vector<Check>& checks, std::string name, bool ok, std::string detail) {
  AddCheck(checks, std::move(name), ok ? CheckStatus::kOk : CheckStatus::kBad, std::move(detail));
}

void AddCrcCheck(std::vector<Check>& checks, std::string name, uint32_t stored, uint32_t computed) {
  AddCheck(checks, std::move(name), stored == computed,
           stored == computed ? Format("0x%08x", stored)
                              : Format("stored 0x%08x, computed 0x%08x", stored, computed));
}

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes
// there are none (a stray continuation byte, an overlong or surrogate form,
// a sequence cut short).
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(at);
  size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// "\xHH" for a byte: a name of a hostile image may be all such bytes, and
// its listing repeats it in every check that names it.
void AppendHexEscape(std::string& shown, char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  shown += "\\x";
  shown += kHex[byte >> 4];
  shown += kHex[byte & 0xF];
}

}  // namespace

std::string Printable(const std::string& text) {
  // Most names are plain ASCII and are shown as they are.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
      })) {
    return text;
  }
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8Length(text, at);
    // U+0080 to U+009F are the C1 controls, C2 80 to C2 9F in UTF-8.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (length == 0 || lead < 0x20 || lead == 0x7F || c1) {
      const size_t count = c1 ? 2 : 1;
      for (size_t i = 0; i < count; ++i) AppendHexEscape(shown, text[at + i]);
      at += count;
      continue;
    }
    shown.append(text, at, length);
    at += length;
  }
  return shown;
}

bool AllChecksHold(const std::vector<Check>& checks) {
  return std::none_of(checks.begin(), checks.end(),
                      [](const Check& c) { return c.status == CheckStatus::kBad; });
}

}  // namespace imgweld
