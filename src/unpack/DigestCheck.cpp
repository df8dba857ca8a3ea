/*
 * Checks an image against the MD5 digest stored in its hash file and reports each failure on the
 * way: opening a file, reading the 16 stored bytes, computing the digest, and comparing the two.
 * Each failure prints an "UnPacking Error:" line to `out`, and where the reason is known, a note
 * with the path.
 */
#include "unpack/DigestCheck.h"

namespace imgweld {

void ReportOpenFailure(const File& file, Output& out) {
  out.Printf("UnPacking Error:Opening %s failed, err=%d!\r\n", file.Path().c_str(), file.Error());
  out.Note(file.Path(), file.FailureText());
}

bool ReadDigestBytes(File& hashFile, Md5Digest& stored) {
  // Zeroed first, so bytes a short file lacks stay zero.
  stored = Md5Digest{};
  hashFile.Read(stored.data(), stored.size());
  // Success is judged by the error alone, not by the count read, so a short file still passes.
  return hashFile.Error() == 0;
}

bool ReadStoredDigest(File& hashFile, Md5Digest& stored, Output& out) {
  if (ReadDigestBytes(hashFile, stored)) return true;
  out.Printf("UnPacking Error:Reading %s failed, err=%d!\r\n", hashFile.Path().c_str(),
             hashFile.Error());
  out.Note(hashFile.Path(), hashFile.FailureText());
  return false;
}

bool CompareDigest(const Md5Digest& stored, const std::optional<Md5Digest>& computed,
                   const std::string& imagePath, const std::string& readFailure, Output& out) {
  if (!computed) {
    out.Line("UnPacking Error:Generating hash failed!\r");
    out.Note(imagePath, readFailure);
    return false;
  }
  if (stored == *computed) return true;
  out.Line("UnPacking Error:compare hash failed!\r");
  for (size_t i = 0; i < stored.size(); ++i) {
    // One line per byte, the stored byte then the computed one, in unpadded hex: "a\tff".
    out.Printf("%x\t%x\r\n", stored[i], (*computed)[i]);
  }
  return false;
}

bool CheckImageDigest(const Md5Digest& stored, File& image, const std::string& imagePath,
                      Progress& progress, Output& out) {
  Md5Digest computed{};
  const bool hashed = Md5OfStream(computed, image, kMd5WholeFile, &progress);
  // Finish runs whether or not hashing succeeded.
  progress.Finish();
  return CompareDigest(stored, hashed ? std::optional<Md5Digest>(computed) : std::nullopt,
                       imagePath, image.FailureText(), out);
}

}  // namespace imgweld
