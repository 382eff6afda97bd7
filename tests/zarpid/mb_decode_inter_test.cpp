// Inter macroblock decoding: the chroma vector adjustment table for field,
// frame and MBAFF macroblocks (every place of a 32-entry list), the slice
// decoder installation of P, SP and B slices, skip and direct macroblocks
// against hand-computed predictions, SP handling by the slice's own type,
// intra types inside inter slices, and the colour-plane services.
#include "mb_decode_inter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "direct.h"
#include "inter_test_util.h"
#include "mb_decode.h"
#include "mb_read.h"
#include "mbuffer.h"

namespace {

using zartest::InterContext;

// Every motion record of the picture: no reference, zero vectors.
void clear_motion(StorablePicture* p) {
  for (int y = 0; y < p->luma_height / 4; ++y)
    for (int x = 0; x < p->luma_width / 4; ++x) {
      MotionRecord& r = p->motion_records[y][x];
      r.ref_idx[0] = r.ref_idx[1] = -1;
      r.ref_pic[0] = r.ref_pic[1] = nullptr;
      r.mv[0] = r.mv[1] = Mv{0, 0};
    }
}

void set_mb_motion(StorablePicture* p, const Macroblock* mb, int list, int ref,
                   StorablePicture* pic, Mv mv) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      MotionRecord& r = p->motion_records[mb->block_y + j][mb->block_x + i];
      r.ref_idx[list] = (int8_t)ref;
      r.ref_pic[list] = pic;
      r.mv[list] = mv;
    }
}

// ---------------------------------------------------------------- chroma vector adjustment

struct AdjustmentCase {
  const char* name;
  int mbaff;
  int structure;   // of the slice
  int mb_field;    // MBAFF field macroblock
  int mb_addr;     // parity of the pair member
  int first_list;  // lists first_list and first_list + 1 are filled
  int top_value;   // for a top-field reference
  int bottom_value;
  int max_mv;      // with a level range of 512
};

TEST(ChromaVectorAdjustment, TableOfCases) {
  const AdjustmentCase cases[] = {
      {"top field picture", 0, TOP_FIELD, 0, 0, 0, 0, -2, 256},
      {"bottom field picture", 0, BOTTOM_FIELD, 0, 0, 0, 2, 0, 256},
      {"frame picture", 0, FRAME, 0, 0, 0, 0, 0, 512},
      {"MBAFF frame macroblock", 1, FRAME, 0, 1, 0, 0, 0, 512},
      {"MBAFF top field macroblock", 1, FRAME, 1, 2, 2, 0, -2, 256},
      {"MBAFF bottom field macroblock", 1, FRAME, 1, 3, 4, 2, 0, 256},
  };
  InterContext ctx(32, 32);
  Slice* s = ctx.slice;
  ctx.vid->level_vertical_mv_range = 512;
  StorablePicture* top = ctx.picture(TOP_FIELD);
  StorablePicture* bottom = ctx.picture(BOTTOM_FIELD);
  StorablePicture* frame = ctx.picture(FRAME);
  // 32 entries per list, alternating parities; the frame picture at 31.
  std::vector<StorablePicture*> fields;
  for (int i = 0; i < 32; ++i) fields.push_back(i == 31 ? frame : (i & 1) ? bottom : top);
  for (int l = 0; l < 6; ++l) ctx.set_list(l, fields);

  for (const AdjustmentCase& c : cases) {
    // Values of another configuration must not survive.
    memset(s->chroma_vector_adjustment, 7, sizeof s->chroma_vector_adjustment);
    s->MbaffFrameFlag = c.mbaff;
    s->structure = c.structure;
    Macroblock* mb = ctx.mb(c.mb_addr);
    mb->mb_field_decoding_flag = c.mb_field;
    mb->field_list_base = (int16_t)(c.mb_field ? 2 + 2 * (c.mb_addr & 1) : 0);
    set_chroma_vector_adjustment(mb);
    for (int l = 0; l < 6; ++l)
      for (int i = 0; i < MAX_LIST_SIZE; ++i) {
        int expected = 0;
        if (l >= c.first_list && l < c.first_list + 2 && i < 31)
          expected = (i & 1) ? c.bottom_value : c.top_value;
        ASSERT_EQ(s->chroma_vector_adjustment[l][i], expected)
            << c.name << ", list " << l << ", entry " << i;
      }
    EXPECT_EQ(s->max_vertical_mv, c.max_mv) << c.name;
    mb->mb_field_decoding_flag = 0;
    mb->field_list_base = 0;
  }
}

// ---------------------------------------------------------------- installation

TEST(InterSliceInstallation, MembersFollowTheSliceType) {
  InterContext ctx(32, 32);
  Slice* s = ctx.slice;
  struct Row {
    int type;
    int (*component)(Macroblock*, int, imgpel**, StorablePicture*);
    void (*reader)(Macroblock*);
    void (*motion)(Macroblock*);
  };
  const Row rows[] = {
      {P_SLICE, decode_component_p_slice, read_macroblock_p_slice, read_motion_info_p_slice},
      {B_SLICE, decode_component_b_slice, read_macroblock_b_slice, read_motion_info_b_slice},
      {SP_SLICE, decode_component_sp_slice, read_macroblock_p_slice, read_motion_info_p_slice},
      {I_SLICE, decode_component_i_slice, read_macroblock_i_slice, nullptr},
      {B_SLICE, decode_component_b_slice, read_macroblock_b_slice, read_motion_info_b_slice},
  };
  for (const Row& r : rows) {
    s->slice_type = r.type;
    s->direct_spatial_mv_pred_flag = 1;
    install_slice_decoders(s);
    EXPECT_EQ(s->decode_mb_component, r.component) << r.type;
    EXPECT_EQ(s->read_macroblock, r.reader) << r.type;
    EXPECT_EQ(s->read_motion_data, r.motion) << r.type;
    if (r.type == B_SLICE)
      EXPECT_EQ(s->derive_direct_motion, derive_spatial_direct_8x8);
    else
      EXPECT_EQ(s->derive_direct_motion, nullptr) << r.type;
    EXPECT_NE(s->can_inherit_texture_motion, nullptr);
    EXPECT_NE(s->inherit_texture_motion, nullptr);
    EXPECT_NE(s->set_depth_intra_skip_mode, nullptr);
  }
}

// A refused slice type keeps the previous slice's members; with none to
// keep the run ends instead of calling a null member.
TEST(InterSliceInstallation, RefusedTypeKeepsTheMembersOrEnds) {
  InterContext ctx(32, 32);
  Slice* s = ctx.slice;
  s->slice_type = 7;
  s->read_macroblock = nullptr;
  s->decode_mb_component = nullptr;
  s->map_mb_type = nullptr;
  EXPECT_EXIT(install_slice_decoders(s), ::testing::ExitedWithCode(500 & 255),
              "unsupported type");
  s->slice_type = B_SLICE;
  install_slice_decoders(s);
  s->slice_type = 7;
  testing::internal::CaptureStdout();
  install_slice_decoders(s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unsupported slice type\n");
  EXPECT_EQ(s->decode_mb_component, decode_component_b_slice);
  EXPECT_EQ(s->read_macroblock, read_macroblock_b_slice);
}

// ---------------------------------------------------------------- macroblocks

// A 48x48 picture (4:2:0), the macroblock in its middle, two random
// reference pictures.
class InterMb : public ::testing::Test {
 protected:
  InterMb() : ctx(48, 48) {
    s = ctx.slice;
    a = ctx.picture(FRAME);
    b = ctx.picture(FRAME);
    InterContext::fill_random(a, 11);
    InterContext::fill_random(b, 23);
    InterContext::fill_flat(ctx.cur, 1, 1, 1);
    ctx.cur->chroma_format_idc = a->chroma_format_idc = b->chroma_format_idc = 1;
    clear_motion(ctx.cur);
    clear_motion(a);
    clear_motion(b);
    mb = ctx.mb(4);
    ctx.vid->level_vertical_mv_range = 2048;
    ctx.vid->current_slice_type = s->slice_type = P_SLICE;
    ctx.set_list(0, {a});
    ctx.set_list(1, {b});
    s->num_ref_idx_active[0] = s->num_ref_idx_active[1] = 1;
    s->mb_buffers_clean = 1;
  }

  int luma(int x, int y) const { return ctx.cur->luma_plane[mb->pix_y + y][mb->pix_x + x]; }
  static int at(const StorablePicture* p, int x, int y) { return p->luma_plane[y][x]; }
  int cb(int x, int y) const {
    return ctx.cur->chroma_planes[0][mb->chroma_pix_y + y][mb->chroma_pix_x + x];
  }

  InterContext ctx;
  Slice* s;
  StorablePicture *a, *b;
  Macroblock* mb;
};

// P skip: the reference at the vector's integer offset, luma and chroma,
// with no residual even when stale coefficients are left.
TEST_F(InterMb, PSkipCopiesTheDisplacedReference) {
  set_mb_motion(ctx.cur, mb, 0, 0, a, Mv{8, -16});  // luma (2, -4), chroma (1, -2)
  mb->mb_type = SKIP_OR_DIRECT;
  s->mb_coeffs[0][0][0] = 4000;
  EXPECT_EQ(decode_component_p_slice(mb, 0, ctx.cur->luma_plane, ctx.cur), 1);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(luma(x, y), at(a, mb->pix_x + x + 2, mb->pix_y + y - 4)) << x << "," << y;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_EQ(cb(x, y), a->chroma_planes[0][mb->chroma_pix_y + y - 2][mb->chroma_pix_x + x + 1])
          << x << "," << y;
  EXPECT_EQ(s->mb_buffers_clean, 1);
}

// A P slice decoded while the header read last was an SP slice keeps the
// ordinary reconstruction: prediction plus residual.
TEST_F(InterMb, SpHandlingFollowsTheSlicesOwnType) {
  ctx.vid->current_slice_type = SP_SLICE;
  set_mb_motion(ctx.cur, mb, 0, 0, a, Mv{0, 0});
  mb->mb_type = INTER16x16;
  mb->partition_dir[0] = 0;
  mb->cbp = 1;
  s->mb_coeffs[0][0][0] = 640;  // DC only: +10 on the first 4x4 block
  decode_component_p_slice(mb, 0, ctx.cur->luma_plane, ctx.cur);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int pred = at(a, mb->pix_x + x, mb->pix_y + y);
      const int expected = x < 4 && y < 4 ? std::min(255, pred + 10) : pred;
      ASSERT_EQ(luma(x, y), expected) << x << "," << y;
    }
  EXPECT_EQ(s->mb_buffers_clean, 0);
}

// Partitions of 16x8, 8x16 and 8x8 types take their own vectors.
TEST_F(InterMb, PartitionsTakeTheirOwnMotion) {
  struct Case {
    int type;
    int modes[4];
  };
  const Case cases[] = {{INTER16x8, {2, 2, 2, 2}},
                        {INTER8x16, {3, 3, 3, 3}},
                        {INTER8x8, {SUB8x8, SUB8x4, SUB4x8, SUB4x4}}};
  for (const Case& c : cases) {
    // Each 4x4 block its own integer vector (column + 1, -row).
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        MotionRecord& r = ctx.cur->motion_records[mb->block_y + j][mb->block_x + i];
        r.ref_idx[0] = 0;
        r.ref_pic[0] = a;
        r.mv[0] = Mv{(int16_t)(4 * (i + 1)), (int16_t)(-4 * j)};
      }
    mb->mb_type = (int16_t)c.type;
    for (int k = 0; k < 4; ++k) {
      mb->partition_mode[k] = (int8_t)c.modes[k];
      mb->partition_dir[k] = 0;
    }
    mb->cbp = 0;
    decode_component_p_slice(mb, 0, ctx.cur->luma_plane, ctx.cur);
    // A partition uses the vector of its top-left block.
    auto top_left = [&](int x, int y, int w, int h) {
      return std::pair<int, int>{x / w * w / 4, y / h * h / 4};
    };
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        int w = 16, h = 16;
        if (c.type == INTER16x8) h = 8;
        if (c.type == INTER8x16) w = 8;
        if (c.type == INTER8x8) {
          const int mode = c.modes[2 * (y / 8) + x / 8];
          w = mode == SUB8x8 || mode == SUB8x4 ? 8 : 4;
          h = mode == SUB8x8 || mode == SUB4x8 ? 8 : 4;
        }
        const auto [bi, bj] = top_left(x, y, w, h);
        ASSERT_EQ(luma(x, y), at(a, mb->pix_x + x + bi + 1, mb->pix_y + y - bj))
            << c.type << ": " << x << "," << y;
      }
  }
}

// Temporal direct of a B skip: POC 2 between list-0 POC 0 and list-1 POC 4
// (scale 128); a co-located vector (16, -8) gives (8, -4) and (-8, 4), and
// the prediction averages both displaced references.
TEST_F(InterMb, TemporalDirectSkip) {
  s->slice_type = B_SLICE;
  ctx.cur->poc = 2;
  a->poc = 0;
  b->poc = 4;
  set_mb_motion(b, mb, 0, 0, a, Mv{16, -8});
  compute_temporal_direct_scale(s);
  ASSERT_EQ(s->mv_scale[0][0], 128);
  mb->mb_type = SKIP_OR_DIRECT;
  memset(mb->partition_mode, 0, sizeof mb->partition_mode);
  memset(mb->partition_dir, 2, sizeof mb->partition_dir);
  s->mb_coeffs[0][3][3] = 4000;  // stale: a skip has no residual
  EXPECT_EQ(decode_component_b_slice(mb, 0, ctx.cur->luma_plane, ctx.cur), 1);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const MotionRecord& r = ctx.cur->motion_records[mb->block_y + j][mb->block_x + i];
      ASSERT_EQ(r.ref_idx[0], 0);
      ASSERT_EQ(r.ref_idx[1], 0);
      ASSERT_EQ(r.ref_pic[0], a);
      ASSERT_EQ(r.ref_pic[1], b);
      ASSERT_EQ(r.mv[0].mv_x, 8);
      ASSERT_EQ(r.mv[0].mv_y, -4);
      ASSERT_EQ(r.mv[1].mv_x, -8);
      ASSERT_EQ(r.mv[1].mv_y, 4);
    }
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int X = mb->pix_x + x, Y = mb->pix_y + y;
      ASSERT_EQ(luma(x, y), (at(a, X + 2, Y - 1) + at(b, X - 2, Y + 1) + 1) >> 1) << x << "," << y;
    }
}

// Spatial direct: with only the left neighbour coded (list 0, index 0,
// vector (4, 0)) the macroblock predicts from list 0 alone with that
// vector; with no coded neighbour from both lists with zero vectors.
TEST_F(InterMb, SpatialDirectTakesItsDirectionFromTheNeighbours) {
  s->slice_type = B_SLICE;
  s->direct_spatial_mv_pred_flag = 1;
  ctx.cur->poc = 2;
  a->poc = 0;
  b->poc = 4;
  for (int coded_left = 1; coded_left >= 0; --coded_left) {
    clear_motion(ctx.cur);
    if (coded_left) set_mb_motion(ctx.cur, ctx.mb(3), 0, 0, a, Mv{4, 0});
    mb->mb_type = SKIP_OR_DIRECT;
    memset(mb->partition_mode, 0, sizeof mb->partition_mode);
    memset(mb->partition_dir, 2, sizeof mb->partition_dir);
    mb->cbp = 0;
    decode_component_b_slice(mb, 0, ctx.cur->luma_plane, ctx.cur);
    const MotionRecord& r = ctx.cur->motion_records[mb->block_y + 3][mb->block_x + 3];
    EXPECT_EQ(r.ref_idx[0], 0);
    EXPECT_EQ(r.ref_idx[1], coded_left ? -1 : 0);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int X = mb->pix_x + x, Y = mb->pix_y + y;
        const int expected = coded_left ? at(a, X + 1, Y) : (at(a, X, Y) + at(b, X, Y) + 1) >> 1;
        ASSERT_EQ(luma(x, y), expected) << coded_left << ": " << x << "," << y;
      }
  }
}

// B_8x8 with a direct 8x8 block (motion derived while parsing) and three
// coded sub-macroblocks of list 1, list 0 and both lists.
TEST_F(InterMb, B8x8MixesDirectAndCodedBlocks) {
  s->slice_type = B_SLICE;
  mb->mb_type = INTER8x8;
  const int dirs[4] = {2, 1, 0, 2};
  for (int k = 0; k < 4; ++k) {
    mb->partition_mode[k] = (int8_t)(k == 0 ? 0 : SUB8x8);
    mb->partition_dir[k] = (int8_t)dirs[k];
  }
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      MotionRecord& r = ctx.cur->motion_records[mb->block_y + j][mb->block_x + i];
      const int k = 2 * (j / 2) + i / 2;
      r.ref_idx[0] = (int8_t)(dirs[k] != 1 ? 0 : -1);
      r.ref_idx[1] = (int8_t)(dirs[k] != 0 ? 0 : -1);
      r.ref_pic[0] = r.ref_idx[0] >= 0 ? a : nullptr;
      r.ref_pic[1] = r.ref_idx[1] >= 0 ? b : nullptr;
      r.mv[0] = Mv{4, 0};
      r.mv[1] = Mv{0, 4};
    }
  mb->cbp = 0;
  decode_component_b_slice(mb, 0, ctx.cur->luma_plane, ctx.cur);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int X = mb->pix_x + x, Y = mb->pix_y + y;
      const int p0 = at(a, X + 1, Y), p1 = at(b, X, Y + 1);
      const int dir = dirs[2 * (y / 8) + x / 8];
      const int expected = dir == 0 ? p0 : dir == 1 ? p1 : (p0 + p1 + 1) >> 1;
      ASSERT_EQ(luma(x, y), expected) << x << "," << y;
    }
}

// An intra type inside P and B slices goes to the intra decoders: I_PCM
// writes its samples.
TEST_F(InterMb, IntraTypesInInterSlices) {
  std::vector<byte> counts((size_t)ctx.vid->PicSizeInMbs * 48);
  ctx.vid->total_coeff_counts = reinterpret_cast<byte(*)[3][4][4]>(counts.data());
  for (int type : {P_SLICE, SP_SLICE, B_SLICE}) {
    s->slice_type = type;
    mb->mb_type = PCM_MB;
    mb->is_intra_mb = 1;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) s->mb_coeffs[0][y][x] = 16 * y + x;
    auto component = type == P_SLICE    ? decode_component_p_slice
                     : type == SP_SLICE ? decode_component_sp_slice
                                        : decode_component_b_slice;
    component(mb, 0, ctx.cur->luma_plane, ctx.cur);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(luma(x, y), (16 * y + x) & 255) << type;
    InterContext::fill_flat(ctx.cur, 1, 1, 1);
  }
  ctx.vid->total_coeff_counts = nullptr;
}

// ---------------------------------------------------------------- colour planes

TEST(ColourPlanes, SelectAndCombine) {
  InterContext ctx(32, 32, 3);
  VideoParams* v = ctx.vid;
  v->separate_colour_plane_flag = 1;
  // Planes 1 and 2 are released by the combination.
  StorablePicture* planes[3] = {ctx.picture(FRAME),
                                alloc_storable_picture_dec(v, FRAME, 32, 32, 32, 32),
                                alloc_storable_picture_dec(v, FRAME, 32, 32, 32, 32)};
  Macroblock mbs[3][4] = {};
  byte intra[3][4] = {};
  for (int k = 0; k < 3; ++k) {
    v->dec_picture_JV[k] = planes[k];
    v->mb_data_JV[k] = mbs[k];
    v->intra_block_JV[k] = intra[k];
    InterContext::fill_plane(planes[k]->luma_plane, 32, 32, 32, 12,
                             [k](int x, int y) { return 50 * k + x + y; });
    planes[k]->motion_records[1][2].mv[0] = Mv{(int16_t)(k + 1), 0};
  }
  Slice* s = ctx.slice;
  select_colour_plane_dec(v, 2, s);
  EXPECT_EQ(v->dec_picture, planes[2]);
  EXPECT_EQ(s->dec_picture, planes[2]);
  EXPECT_EQ(s->mb_data, mbs[2]);
  EXPECT_EQ(v->intra_block, intra[2]);
  select_colour_plane_dec(v, 1, nullptr);
  EXPECT_EQ(v->mb_data, mbs[1]);
  EXPECT_EQ(s->mb_data, mbs[2]);

  // Each plane's motion stays with reference pictures of every slice type
  // (an intra picture's records say intra for the direct modes).
  struct Row {
    int slice_type, reference;
  };
  for (const Row r : {Row{P_SLICE, 1}, Row{I_SLICE, 1}, Row{B_SLICE, 0}}) {
    for (int k = 1; k < 3; ++k) {
      if (!v->dec_picture_JV[k]) {
        planes[k] = alloc_storable_picture_dec(v, FRAME, 32, 32, 32, 32);
        v->dec_picture_JV[k] = planes[k];
        InterContext::fill_plane(planes[k]->luma_plane, 32, 32, 32, 12,
                                 [k](int x, int y) { return 50 * k + x + y; });
        planes[k]->motion_records[1][2].mv[0] = Mv{(int16_t)(k + 1), 0};
      }
    }
    StorablePicture* p = planes[0];
    for (int k = 0; k < 3; ++k) p->plane_motion_records[k][1][2].mv[0] = Mv{0, 0};
    p->marked_reference = r.reference;
    p->slice_type = r.slice_type;
    combine_colour_planes(v);
    EXPECT_EQ(v->dec_picture, p);
    EXPECT_EQ(v->dec_picture_JV[1], nullptr);
    EXPECT_EQ(v->dec_picture_JV[2], nullptr);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        ASSERT_EQ(p->chroma_planes[0][y][x], 50 + x + y);
        ASSERT_EQ(p->chroma_planes[1][y][x], 100 + x + y);
      }
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(p->plane_motion_records[k][1][2].mv[0].mv_x, r.reference ? k + 1 : 0)
          << "slice type " << r.slice_type << ", plane " << k;
  }
  v->dec_picture_JV[0] = nullptr;
}

}  // namespace
