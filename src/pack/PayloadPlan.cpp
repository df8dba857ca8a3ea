/*
 * Turns the measured partition list into PlanBuilder steps: fills up to byte positions, copies of
 * payload files and boot-block buffers written by index. Positions are sector numbers times
 * kSectorSize in 64 bits. In the compact layout the fills are left out, so data follows data.
 * PlanPartitionSteps dispatches on each partition's content and stops once the plan has failed.
 */
#include "pack/PayloadPlan.h"

#include <optional>

#include "common/File.h"
#include "common/Output.h"
#include "pack/IdBlock.h"

namespace imgweld {
namespace {

constexpr uint64_t kSector = kSectorSize;

// The positions of a partition's area. Every partition that reaches the
// planner was found to lie below 4 GiB when the list was read.
uint64_t AreaStart(const PartitionEntry& entry) { return uint64_t{entry.offset} * kSector; }
uint64_t AreaEnd(const PartitionEntry& entry) {
  return (uint64_t{entry.offset} + entry.size) * kSector;
}

// `file`: the payload as it was measured, or not open.
void PlanPayload(PlanBuilder& plan, const PackContext& context, const PartitionEntry& entry,
                 File file) {
  const std::string& source = entry.sourceFile;
  plan.Message(Format("Adding %s ...\r\n", DisplayName(source).c_str()));
  PlannedPayload payload{source, std::move(file), entry.dataLength, std::nullopt};
  if (!payload.file.IsOpen() && !context.OpenInput(source, payload.file)) {
    plan.Fail({Format("Packing Error:Opening %s failed, err=%d\r\n", source.c_str(),
                      payload.file.Error()),
               source, payload.file.FailureText()});
    return;
  }
  // The partition list measured the file a moment ago; the stamp taken now
  // is what the copy is checked against, and must agree with that length.
  payload.planned = StampOf(fileno(payload.file.Stream()));
  if (payload.planned && payload.planned->size != entry.dataLength) {
    InputStamp measured = *payload.planned;
    // The failure reports the measured length beside the stamp's size.
    measured.size = entry.dataLength;
    plan.Fail(InputChangedFailure(source, measured, payload.planned));
    return;
  }
  const bool grow = (entry.flag & PART_FLAG_GROW) != 0;
  // With size 8 sectors, a file of 8 * kSector + 1 bytes is refused and reported as 9 sectors,
  // rounded up.
  if (!grow && uint64_t{entry.size} * kSector < entry.dataLength) {
    plan.Fail({Format("Packing Error:file length is larger than part size, %s\r\n", source.c_str()),
               source,
               "partition " + entry.Name() + ": the file has " + std::to_string(entry.dataLength) +
                   " bytes (" + std::to_string((entry.dataLength + kSector - 1) / kSector) +
                   " sectors), the partition " + std::to_string(entry.size) + " sectors (" +
                   std::to_string(uint64_t{entry.size} * kSector) + " bytes)"});
    return;
  }
  const bool compact = context.options.IsCompact();
  if (!compact) plan.FillTo(AreaStart(entry));
  plan.Copy(std::move(payload));
  // A growing payload is not padded, so whatever follows starts where its data ends.
  if (!grow && !compact) plan.FillTo(AreaEnd(entry));
}

}  // namespace

void PlanIdBlockSteps(PlanBuilder& plan, const PackContext& context, PartitionEntry& entry,
                      const std::string& fileText, BootPrograms* programs) {
  PlannedIdBlock planned;
  // A block that cannot be built adds nothing; the plan has been failed inside PlanIdBlock.
  if (!PlanIdBlock(plan, context, entry, fileText, planned, programs)) return;
  for (WatchedInput& input : planned.inputs) plan.Watch(std::move(input));
  // Added once and written by index, so both copies are the same bytes.
  const size_t block = plan.AddBuffer(std::move(planned.block));
  if (context.options.IsCompact()) {
    plan.WriteBuffer(block);
    return;
  }
  plan.FillTo(AreaStart(entry));
  plan.WriteBuffer(block);
  // The second copy goes at SecondBootCopySector, with fill between it and the first.
  plan.FillTo(SecondBootCopySector(entry.offset, entry.size) * kSector);
  plan.WriteBuffer(block);
  plan.FillTo(AreaEnd(entry));
}

void PlanPartitionSteps(PlanBuilder& plan, const PackContext& context,
                        std::span<const PartitionContent> contents,
                        std::vector<PartitionEntry>& partitions, std::span<PartitionFiles> files) {
  // Stops at the shorter of the two lists.
  for (size_t i = 0; i < partitions.size() && i < contents.size(); ++i) {
    PartitionEntry& entry = partitions[i];
    // Checked before each partition, so one failure ends planning.
    if (plan.Failed()) return;
    switch (contents[i]) {
      case PartitionContent::kBootBlock:
        plan.Message("Writing idblock...\r\n");
        PlanIdBlockSteps(plan, context, entry, entry.sourceFile,
                         i < files.size() ? &files[i].programs : nullptr);
        break;
      case PartitionContent::kFilled:
        plan.FillTo(AreaEnd(entry));
        break;
      case PartitionContent::kPayload:
        // The payload is moved out of `files`, so each opened file moves into the plan at most
        // once.
        PlanPayload(plan, context, entry, i < files.size() ? std::move(files[i].payload) : File{});
        break;
      case PartitionContent::kSkipped:
        break;
    }
  }
}

std::string DisplayName(const std::string& path) {
  // Only a backslash separates folders: "dir\\boot.img" gives "boot", "a/b.c" gives "a/b", and
  // "x.tar.gz" gives "x.tar".
  const size_t backslash = path.rfind('\\');
  std::string name = backslash == std::string::npos ? path : path.substr(backslash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace imgweld
