/*
 * Checks where partitions lie in an image of either form and works out the sectors a written
 * partition takes. Callers turn each partition into an optional span with ContentOf and
 * WrittenSectors, pass the spans to FindLayoutProblems, and may fold the result with FoldOverlaps
 * for a listing. Folding relies on FindLayoutProblems emitting a partition's overlaps one after
 * another.
 */
#include "image/LayoutRules.h"

#include <algorithm>

#include "image/FirmwareImage.h"
#include "image/GptRecords.h"

namespace imgweld {
namespace {

// Compares only with earlier partitions, so each pair that meets is reported once, under the later
// one; spans[index] must hold a value.
void AppendOverlaps(std::span<const std::optional<SectorExtent>> spans, size_t index,
                    std::vector<LayoutProblem>& problems) {
  const SectorExtent& span = *spans[index];
  for (size_t j = 0; j < index; ++j) {
    if (!spans[j] || !SpansMeet(span, *spans[j])) continue;
    problems.push_back({LayoutRule::kOverlap, index, span, j, *spans[j]});
  }
}

}  // namespace

std::vector<LayoutProblem> FindLayoutProblems(const FormLimits& limits,
                                              std::span<const std::optional<SectorExtent>> spans,
                                              uint64_t diskEnd) {
  std::vector<LayoutProblem> problems;
  // Only a backup at the disk's end has a place before the image is
  // written; one after the last partition moves with it.
  const bool backupKnown = limits.backupPlace == BackupPlace::kEndOfDisk &&
                           diskEnd != kOpenDiskEnd && diskEnd >= limits.backupSectors;
  // Built even when the backup's place is unknown, where the subtraction may wrap; it is read only
  // behind backupKnown. With diskEnd 1000 and 33 backup sectors it covers 967 to 999.
  const SectorExtent backup{diskEnd - limits.backupSectors, diskEnd - 1};
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!spans[i]) continue;
    const SectorExtent& span = *spans[i];
    if (span.first < limits.reservedSectors) {
      problems.push_back(
          {LayoutRule::kReservedArea, i, span, 0, SectorExtent{0, limits.reservedSectors - 1}});
    }
    // The area named runs from the limit to the partition's last sector, so it shows how far past
    // the limit the partition reaches.
    if (span.last >= limits.sectorLimit) {
      problems.push_back(
          {LayoutRule::kPastLimit, i, span, 0, SectorExtent{limits.sectorLimit, span.last}});
    }
    if (backupKnown && span.last >= backup.first) {
      problems.push_back({LayoutRule::kBackupArea, i, span, 0, backup});
    }
    AppendOverlaps(spans, i, problems);
  }
  return problems;
}

std::string FoldedProblem::AndMore() const {
  return moreOverlaps == 0 ? std::string() : " (and " + std::to_string(moreOverlaps) + " more)";
}

std::vector<FoldedProblem> FoldOverlaps(std::span<const LayoutProblem> problems) {
  std::vector<FoldedProblem> folded;
  for (const LayoutProblem& problem : problems) {
    // Only a run of overlaps of one partition folds; a problem of another rule in between would
    // start a new entry.
    if (problem.rule == LayoutRule::kOverlap && !folded.empty() &&
        folded.back().problem.rule == LayoutRule::kOverlap &&
        folded.back().problem.partition == problem.partition) {
      ++folded.back().moreOverlaps;
      continue;
    }
    folded.push_back({problem, 0});
  }
  return folded;
}

PartitionContent ContentOf(uint32_t type, uint32_t flag) {
  // The order matters: a boot block is built whatever its flags, and a fill wins over a skip.
  if (type == PART_TYPE_IDBLOCK) return PartitionContent::kBootBlock;
  if ((flag & PART_FLAG_FILL) != 0) return PartitionContent::kFilled;
  if ((flag & PART_FLAG_SKIP) != 0) return PartitionContent::kSkipped;
  return PartitionContent::kPayload;
}

std::optional<SectorExtent> WrittenSectors(PartitionContent content, uint32_t offset, uint32_t size,
                                           bool grow, uint64_t dataLength, bool sizeLost) {
  if (content == PartitionContent::kSkipped) return std::nullopt;
  uint64_t sectors = size;
  if (content == PartitionContent::kPayload && grow) {
    // A growing payload is not cut to its size.
    const uint64_t data = (dataLength + kSectorSize - 1) / kSectorSize;
    sectors = sizeLost ? data : std::max(sectors, data);
  }
  // Also covers growing data of 0 bytes with the size lost, and keeps offset + sectors - 1 from
  // naming a sector before the offset.
  if (sectors == 0) return std::nullopt;
  return SectorExtent{offset, offset + sectors - 1};
}

}  // namespace imgweld
