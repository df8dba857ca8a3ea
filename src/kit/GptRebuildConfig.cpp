#include "kit/GptRebuildConfig.h"

#include "config/IniWriter.h"
#include "image/BootBlock.h"
#include "image/gpt/GptLayout.h"
#include "kit/ForeignGptKit.h"
#include "kit/RebuildConfig.h"
#include "unpack/OutputNames.h"

namespace imgweld {
namespace {

// The kit's files of one partition, named as -U names them, and its File
// value: nothing for a filled or skipped partition. `nano` tells which
// names a boot block's programs take.
std::string NamePartitionFiles(const GptLayoutPartition& partition, bool nano, GptKitNames& names,
                               std::vector<KitFile>& files) {
  if (ContentOf(partition) == PartitionContent::kPayload) {
    const std::string file = names.FileOf(partition.name, partition.entry + 1);
    files.push_back({file, partition.data[0], false, partition.places[0]});
    return file;
  }
  if (ContentOf(partition) != PartitionContent::kBootBlock) return "";
  const BootFileNames programs = BootProgramFileNames(nano);
  const std::string ddr = names.Take(programs.ddr);
  const std::string loader = names.Take(programs.loader);
  files.push_back({ddr, partition.data[0], true, partition.places[0]});
  files.push_back({loader, partition.data[1], true, partition.places[1]});
  return ddr + "," + loader;
}

// Names the files of every partition of `layout` into `files`; the File
// value of each partition, in the layout's order.
std::vector<std::string> NameLayoutFiles(const GptLayout& layout, std::vector<KitFile>& files) {
  GptKitNames names;
  std::vector<std::string> fileValues;
  const bool nano = layout.boot && layout.boot->nano;
  for (const GptLayoutPartition& partition : layout.partitions) {
    fileValues.push_back(NamePartitionFiles(partition, nano, names, files));
  }
  return fileValues;
}

}  // namespace

std::string GptKitNames::FileOf(const std::string& name, size_t number) {
  return Take(PartitionFileBase(name, IsPlainFileName(name), number));
}

bool BuildGptKit(ImageSource& source, const GptImageFacts& facts, const std::string& where,
                 Output& out, Kit& kit) {
  if (!CanTakeGptApart(facts, where, out)) return false;
  // A damaged image of the packer's is refused before its layout is read:
  // the layout takes the header's fields on trust, and would name files
  // for payloads that do not lie in the image. A disk of
  // another tool is refused first for what its layout cannot say, which
  // names the entry at fault.
  const bool packer = facts.PackerLayout();
  if (packer && !KitSurvivesChecks(facts, where, out)) return false;
  GptLayout layout;
  std::string why;
  if (!ReadGptLayout(source, facts, layout, why)) {
    return RebuildReport{out, where, kCannotBeTakenApart}.Fail(why);
  }
  if (!packer && !KitSurvivesChecks(facts, where, out)) return false;
  kit = Kit{};
  const std::vector<std::string> fileValues = NameLayoutFiles(layout, kit.files);
  kit.form = KitForm::kPartitionTable;
  kit.config = GptLayoutConfig(layout, fileValues);
  kit.foreign = layout.foreign;
  return true;
}

std::vector<KitFile> GptKitFilesAsRead(ImageSource& source, const GptImageFacts& facts) {
  std::vector<KitFile> files;
  GptLayout layout;
  std::string why;
  if (facts.table != GptTableInUse::kNeither && ReadGptLayout(source, facts, layout, why)) {
    NameLayoutFiles(layout, files);
  }
  return files;
}

}  // namespace imgweld
