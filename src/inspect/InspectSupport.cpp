/*
 * Holds the helpers that -L and -V share. A failure report prints its line either inside the
 * listing as an "UnPacking Error:" line or as a note on standard error. The file to inspect is
 * opened and measured here, and a list of checks is turned into text or JSON.
 */
#include "inspect/InspectSupport.h"

#include <algorithm>
#include <cstdio>

#include "common/Output.h"
#include "inspect/TextColumns.h"

namespace imgweld {

void FailureReport::Fail(const std::string& what) {
  // The FailureLine given at construction chooses the stream and the format of the one line.
  if (line_ == FailureLine::kOnStandardError) {
    out_.Note(where_, what);
  } else {
    out_.Printf("UnPacking Error:%s\r\n", what.c_str());
  }
}

bool OpenForInspection(const std::string& path, File& file, uint64_t& length,
                       FailureReport& failure) {
  // As -U opens its image: a FIFO, socket, character device or directory is
  // refused at once, its kind named on standard error, as is the system's
  // reason for any other failure.
  if (!file.OpenInput(path)) {
    // Each failure prints two lines: the error with its number, then a note carrying the system's
    // text for it.
    failure.Fail(Format("Opening %s failed, err=%d!", path.c_str(), file.Error()));
    failure.Notes().Note(path, file.FailureText());
    return false;
  }
  const std::optional<uint64_t> measured = file.Length();
  if (!measured) {
    failure.Fail(Format("Reading %s failed, err=%d!", path.c_str(), file.Error()));
    failure.Notes().Note(path, file.FailureText());
    return false;
  }
  length = *measured;
  return true;
}

const char* StatusWord(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk:
      return "ok";
    case CheckStatus::kBad:
      return "bad";
    case CheckStatus::kNotMade:
      return "n/a";
  }
  // A value outside the enum counts as bad.
  return "bad";
}

std::string CheckLines(const std::vector<Check>& checks) {
  TextColumns columns;
  for (const Check& check : checks)
    columns.Row({check.name, StatusWord(check.status), check.detail});
  // Checks that were not made do not count as failed. One bad check out of five gives "damaged, 1
  // of 5 checks failed".
  const size_t failed = static_cast<size_t>(std::count_if(
      checks.begin(), checks.end(), [](const Check& c) { return c.status == CheckStatus::kBad; }));
  const std::string verdict =
      failed == 0 ? "verdict: ok, every check holds\n"
                  : Format("verdict: damaged, %zu of %zu checks failed\n", failed, checks.size());
  return columns.Text() + verdict;
}

Json ChecksJson(const std::vector<Check>& checks) {
  Json array = Json::Array();
  for (const Check& check : checks) {
    array.Push(Json::Object()
                   .Add("name", check.name)
                   .Add("status", StatusWord(check.status))
                   .Add("detail", check.detail));
  }
  return array;
}

std::string NotAnImageText(const std::string& name, const FileForm& form, const char* notWhat) {
  // When nothing was found, the ": " is left out, so the line ends right after what the file is
  // not.
  return Format("%s is neither %s%s%s!", name.c_str(), notWhat, form.found.empty() ? "" : ": ",
                form.found.c_str());
}

}  // namespace imgweld
