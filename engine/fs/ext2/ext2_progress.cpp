// The progress adapter of the ext2 passes.
#include "engine/fs/ext2/ext2_progress.h"

namespace {

// The main level's own percent (not mapped into a range set for a pass).
ZKRESULT SetMainPercent(PROGRESS* main, std::uint32_t percent) {
  main->SetRange(0, 100);
  return main->SetPercent(percent);
}

}  // namespace

void ext2CloseProgressPass(EXT2_PROGRESS_CONTEXT* context) {
  // Clearing the pointer at the end makes a second call do nothing, so this can be called whether
  // or not a pass is open.
  if (!context || !context->pass) return;
  context->pass->Done();
  delete context->pass;
  context->pass = nullptr;
}

int ext2ProgressCallback(EXT2_PROGRESS_CONTEXT* context, int pass, unsigned long done, unsigned long total) {
  if (!context || !context->main || !context->table || pass < 0 || pass > 5) return 0;
  if (pass == 0) {
    ext2CloseProgressPass(context);
    return 0;
  }
  // With a level open, any count above zero is progress. Without one, a final report is dropped,
  // while a partial one falls through and begins the pass late.
  if (done > 0 && (context->pass || done >= total)) {
    if (!context->pass) return 0;
    if (done > total) done = total;
    const auto percent = total ? static_cast<std::uint32_t>(static_cast<double>(done) * 100.0 / static_cast<double>(total)) : 100u;
    const ZKRESULT answer = context->pass->SetPercent(percent);
    if (done == total) {
      ext2CloseProgressPass(context);
      SetMainPercent(context->main, context->table[pass]);
    }
    // The answer was taken before the level closed, so a cancel on the last report still counts.
    return answer == ERR_USER_CANCELLED ? 1 : 0;
  }
  // A pass begins.
  ext2CloseProgressPass(context);
  // Pass 0 has already returned, so the index is valid; check pass 2 runs from 70 to 90.
  SetMainPercent(context->main, context->table[pass - 1]);
  context->main->SetRange(context->table[pass - 1], context->table[pass]);
  context->pass = new PROGRESS;
  if (!context->pass) return 0;
  context->pass->SetTextId(context->firstMessageId + static_cast<std::uint32_t>(pass <= 4 ? pass - 1 : 4));
  return 0;
}
