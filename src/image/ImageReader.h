#pragma once

#include <optional>

#include "image/ImageChecks.h"
#include "image/ImageSource.h"
#include "image/gpt/GptImageReader.h"
#include "image/tagged/TaggedImageReader.h"

namespace imgweld {

// Reading an image to describe and verify it, without extracting anything.
// The readers take every position and count from the image itself, so each
// range is checked against the file before it is read; whatever cannot be
// read is reported as a failed check, and the rest is still described.

// A tagged image starts with "ZVFP"; a partition-table image with an MBR
// that holds a record of type 0xEE (signature 55 AA) and a GPT header,
// "EFI PART", at sector 1 or, when sector 1 holds none, a sound backup GPT
// at the last sector, as a UEFI reader finds it.
FileForm RecognizeImage(ImageSource& source);
ImageKind IdentifyImage(ImageSource& source);

// --- Either form ---------------------------------------------------------

// An image read once: what it is and, for an image, its facts. Listing in
// every mode and verifying render from this value, so a file read for
// several of them is read only once.
struct ImageReading {
  FileForm form;
  std::optional<TaggedImageFacts> tagged;  // when form.kind is kTagged
  std::optional<GptImageFacts> gpt;        // when form.kind is kGpt
};

inline ImageReading ReadImage(ImageSource& source) {
  ImageReading reading;
  reading.form = RecognizeImage(source);
  if (reading.form.kind == ImageKind::kTagged) reading.tagged = ReadTaggedImage(source);
  if (reading.form.kind == ImageKind::kGpt) reading.gpt = ReadGptImage(source);
  return reading;
}

}  // namespace imgweld
