/*
 * Codes a batch of blocks in three passes: plans and checksums in parallel, placement in order on
 * one thread, then emission in parallel. FFraming carries the position from one batch to the next,
 * so batches must be added in stream order.
 */
#include "kit/ZlibBlockWriter.h"

#include <vector>

#include "runtime/Processors.h"

namespace testkit {

using namespace zoimage;

void TZlibBlockWriter::AddBlocks(const TDeflateBlock* blocks, std::int32_t count,
                                 std::int32_t threads) {
  if (count <= 0) return;
  struct TCoded {
    TDeflateBlockPlan Plan;
    std::uint64_t StartBit = 0;
    std::uint64_t EndBit = 0;
    std::uint32_t Adler = 1;
    std::uint8_t Tail = 0;
  };
  std::vector<TCoded> coded(static_cast<std::size_t>(count));
  RunParallel(count, threads, [&](std::int32_t i) {
    PlanDeflateBlock(blocks[i], coded[i].Plan);
    coded[i].Adler = DeflateBlockAdler(blocks[i]);
  });
  // Placement needs the finished plans and must follow block order, because it fixes where each
  // block's bits start.
  for (TCoded& c : coded) {
    const std::size_t i = static_cast<std::size_t>(&c - coded.data());
    c.StartBit = FFraming.Place(c.Plan, c.Adler, blocks[i].InputLength);
    c.EndBit = FFraming.PlacedBits();
  }
  RunParallel(count, threads, [&](std::int32_t i) {
    TCoded& c = coded[static_cast<std::size_t>(i)];
    // Blocks need not start on a byte boundary: StartBit 19 gives a bit offset of 3.
    c.Tail = EmitDeflateBlock(blocks[i], c.Plan, static_cast<unsigned>(c.StartBit % 8),
                              FFraming.EmitAt(c.StartBit));
  });
  for (const TCoded& c : coded) FFraming.Seal(c.StartBit, c.EndBit, c.Tail);
}

}  // namespace testkit
