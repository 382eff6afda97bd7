// The context layout's ctxIdx and starting pairs.
#include "cabac_contexts.h"

// The bounds ascend, so each test relies on the ones above it having returned. The offset within a
// group divided by the row width gives the row, and the remainder the position: entry 97 gives 97
// - 84 = 13, so row 1, position 3 of the mvd group.
int cabac_motion_context_ctxidx(int i, int column) {
  if (i < 0 || i >= CABAC_MOTION_CONTEXTS) return CABAC_FILLER;
  if (i < 33) return cabac_ctxidx_mb_type(column, i / 11, i % 11);
  if (i < 66) return cabac_ctxidx_view_synthesis(column, (i - 33) / 11, (i - 33) % 11);
  if (i < 84) return cabac_ctxidx_sub_mb_type(column, (i - 66) / 9, (i - 66) % 9);
  if (i < 104) return cabac_ctxidx_mvd(column, (i - 84) / 10, (i - 84) % 10);
  if (i < 116) return cabac_ctxidx_ref_idx(column, (i - 104) / 6, (i - 104) % 6);
  if (i < mot_ctx::ALC) return CABAC_FILLER;  // inter-view motion prediction, depth intra skip
  return CABAC_OWN_PAIR;
}

int cabac_texture_context_ctxidx(int i, int column) {
  (void)column;
  using namespace tex_ctx;
  if (i < 0 || i >= CABAC_TEXTURE_CONTEXTS) return CABAC_FILLER;
  if (i < PREV_INTRA_MODE) return CTXIDX_TRANSFORM_SIZE_8X8_FLAG + i;
  if (i == PREV_INTRA_MODE) return CTXIDX_PREV_INTRA_PRED_MODE_FLAG;
  if (i == REM_INTRA_MODE) return CTXIDX_REM_INTRA_PRED_MODE;
  if (i < CBP_LUMA) return CTXIDX_INTRA_CHROMA_PRED_MODE + i - CHROMA_MODE;
  // One offset serves three groups, because the luma, chroma bin 0 and chroma bin 1 contexts
  // follow each other both here (9, 13, 17) and in ctxIdx (73, 77, 81).
  if (i < CODED_BLOCK_FLAG) return CTXIDX_CBP_LUMA + i - CBP_LUMA;
  if (i < DELTA_QP)
    return cabac_ctxidx_residual(CABAC_CODED_BLOCK_FLAG, (i - CODED_BLOCK_FLAG) / 4,
                                 (i - CODED_BLOCK_FLAG) % 4, false);
  if (i < LEVEL_FIRST) return CTXIDX_MB_QP_DELTA + i - DELTA_QP;
  if (i < LEVEL_REST)
    return cabac_ctxidx_residual(CABAC_ABS_LEVEL_FIRST, (i - LEVEL_FIRST) / 5,
                                 (i - LEVEL_FIRST) % 5, false);
  if (i < FIELD_FLAG)
    return cabac_ctxidx_residual(CABAC_ABS_LEVEL_REST, (i - LEVEL_REST) / 5, (i - LEVEL_REST) % 5,
                                 false);
  if (i < FIELD_FLAG + 3) return CTXIDX_MB_FIELD_DECODING_FLAG + i - FIELD_FLAG;
  if (i < SIGNIFICANT_FRAME) return CABAC_FILLER;
  if (i < PSIP_FLAG) {
    const int k = i - SIGNIFICANT_FRAME;
    // Each table holds 22 rows of 15, or 330 entries. Entry 1345 gives k = 1008 and table 3; 1008
    // % 330 = 18 is then row 1, position 3.
    const int table = k / 330;  // significance frame, field; last frame, field
    const int group = table < 2 ? CABAC_SIGNIFICANT : CABAC_LAST_SIGNIFICANT;
    return cabac_ctxidx_residual(group, (k % 330) / 15, k % 15, (table & 1) != 0);
  }
  return CABAC_OWN_PAIR;
}

namespace {

struct ContextPairs {
  CabacInitPair motion[CABAC_INIT_COLUMNS][CABAC_MOTION_CONTEXTS];
  CabacInitPair texture[CABAC_INIT_COLUMNS][CABAC_TEXTURE_CONTEXTS];
};

ContextPairs build_context_pairs() {
  ContextPairs t{};
  for (int c = 0; c < CABAC_INIT_COLUMNS; ++c) {
    for (int i = 0; i < CABAC_MOTION_CONTEXTS; ++i) {
      const int ctx = cabac_motion_context_ctxidx(i, c);
      // The modulo lets the groups at 131 and 134 share the three pairs: entries 132 and 135 both
      // take pair 1.
      t.motion[c][i] =
          ctx == CABAC_OWN_PAIR ? cabac_alc_pairs[(i - mot_ctx::ALC) % 3] : cabac_pair_of(c, ctx);
    }
    for (int i = 0; i < CABAC_TEXTURE_CONTEXTS; ++i) {
      const int ctx = cabac_texture_context_ctxidx(i, c);
      t.texture[c][i] = ctx == CABAC_OWN_PAIR
                            ? cabac_psip_pair(c, i == tex_ctx::PSIP_VALUE + 1 ? 1 : 0)
                            : cabac_pair_of(c, ctx);
    }
  }
  return t;
}

const ContextPairs& context_pairs() {
  // Built on the first call and kept until the program ends, so the pointers handed out below stay
  // valid.
  static const ContextPairs pairs = build_context_pairs();
  return pairs;
}

}  // namespace

// The column is not checked here: it must be 0 to 3, the index of a row in the table.
const CabacInitPair* cabac_motion_context_pairs(int column) {
  return context_pairs().motion[column];
}

const CabacInitPair* cabac_texture_context_pairs(int column) {
  return context_pairs().texture[column];
}
