/*
 * Builds the inter prediction of one macroblock partition from its reference pictures.
 * motion_compensate_partition finds out whether a used reference is a view synthesis picture, has
 * that synthesis built, and hands over to the single-list or two-list predictors in plain or
 * weighted form. Each predictor turns the stored motion records into a ListMotion, fetches blocks
 * into the slice's scratch blocks and writes the result into the slice's mb_prediction. The
 * scratch blocks are reused between luma and chroma, so luma must be written out before chroma is
 * fetched. Slice buffers from alloc_mc_buffers must exist first, and mb->vsp_synthesis_state
 * carries the synthesis progress from one partition to the next.
 */
#include "mc.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "interpolation.h"
#include "memalloc.h"
#include "pilc.h"
#include "weighting.h"
#include "exit_codes.h"

namespace {

constexpr int kMaxBlock = 20;  // template blocks: 16 + 4

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// ---------------------------------------------------------------- sources

void no_reference_block(imgpel* block, int stride, int w, int h, int fill_value) {
  // The width goes to memset as a byte count, which takes a sample to be one byte wide.
  printf("list[ref_frame] is equal to 'no reference picture' before RAP\n");
  for (int r = 0; r < h; ++r) memset(block + r * stride, fill_value, (size_t)w);
}

// The plane of ref that is predicted as luma, with its size and stride.
imgpel** luma_source_plane(const StorablePicture* ref, const Macroblock* mb, int* width,
                           int* height, int* stride) {
  // A reference may have current_plane pointing at one of its colour planes, which is then
  // predicted with the luma filter. With separately coded colour planes, colour_plane_id 1 or 2
  // overrides that choice and takes chroma plane 0 or 1.
  imgpel** plane = ref->current_plane ? ref->current_plane : ref->luma_plane;
  const VideoParams* p_Vid = mb ? mb->p_Vid : nullptr;
  const int colour_plane = mb ? mb->parent_slice->colour_plane_id : 0;
  if (p_Vid && p_Vid->separate_colour_plane_flag && colour_plane > 0 && colour_plane < 3)
    plane = ref->chroma_planes[colour_plane - 1];
  // The size follows the plane really chosen, since a chroma plane can have another stride than
  // the luma plane, and a wrong stride or size would address the wrong samples.
  if (plane == ref->luma_plane) {
    *width = ref->luma_width;
    *height = ref->luma_height;
    *stride = ref->luma_stride;
  } else {
    *width = ref->chroma_width;
    *height = ref->chroma_height;
    *stride = ref->chroma_stride;
  }
  return plane;
}

// Does not return, so mc_reference can go on to use the entry without a further test. The size in
// the message is the one after the cap in mc_reference.
[[noreturn]] void bad_reference(int ref, int size, int list) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
           "motion compensation: reference index %d beyond the %d entries of list %d", ref, size,
           list);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

// The list entry of a partition's reference index.
StorablePicture* mc_reference(const Slice* s, int list_index, int ref) {
  // Reference indices come from the bitstream, so index, list length and the entry itself are
  // checked before use. The length is capped at MAX_REFERENCE_PICTURES, and an empty entry ends
  // the run just as an index out of range does.
  int size = s->listXsize[list_index];
  if (size > MAX_REFERENCE_PICTURES) size = MAX_REFERENCE_PICTURES;
  if (ref < 0 || ref >= size || !s->listX[list_index][ref]) bad_reference(ref, size, list_index);
  return s->listX[list_index][ref];
}

// What a predictor needs of one list of the partition.
struct ListMotion {
  // Result of mc_reference, so it is not null.
  StorablePicture* ref;
  // Index as stored in the motion record. The weighted predictors may halve it for their weight
  // tables, but the picture and the chroma adjustment are looked up with the unhalved value.
  int ref_idx;
  int list_index;  // field_list_base + list
  int x;           // luma quarter-sample position
  int y;
};

// Reads the motion record of the partition's first 4x4 block; i and j count 4x4 blocks within the
// macroblock. The record is found by block_y, while the vertical position is built from
// block_y_mbaff, so the two must not be swapped.
ListMotion partition_motion(Macroblock* mb, StorablePicture* picture, int list, int i, int j) {
  Slice* s = mb->parent_slice;
  const MotionRecord* rec = &picture->motion_records[mb->block_y + j][mb->block_x + i];
  ListMotion m;
  m.list_index = mb->field_list_base + list;
  m.ref_idx = rec->ref_idx[list];
  m.ref = mc_reference(s, m.list_index, m.ref_idx);
  const Mv mv = rec->mv[list];
  check_mv_range(mv, s);
  // A 4x4 block is 4 samples or 16 quarter samples wide. With block_x 8, i 2 and mv_x -5 the
  // position is 10 * 16 - 5 = 155, that is sample 38 and three quarters.
  m.x = (mb->block_x + i) * 16 + mv.mv_x;
  m.y = (mb->block_y_mbaff + j) * 16 + mv.mv_y;
  return m;
}

int luma_max_x(const StorablePicture* picture) { return picture->luma_width - 1; }
// The last row that may be read, taken from the current picture; the fetch functions lower it
// further when the reference plane is smaller. A field macroblock sees only every second row, so a
// height of 1088 gives 543 instead of 1087.
int luma_max_y(const Macroblock* mb, const StorablePicture* picture) {
  return (mb->mb_field_decoding_flag ? picture->luma_height / 2 : picture->luma_height) - 1;
}

// Luma block of one list into block (16 wide): fetched, or copied from the
// macroblock's view synthesis.
void predict_luma(Macroblock* mb, int plane, StorablePicture* picture, const ListMotion& m, int i,
                  int j, int w, int h, imgpel** block) {
  VideoParams* p_Vid = mb->p_Vid;
  // The synthesis lies at macroblock positions in a buffer 16 samples wide, so the partition is
  // cut out at (4 * i, 4 * j) and lands at the top left of block, as a fetched one does.
  if (m.ref->is_vsp_picture) {
    copy_block_rows(&p_Vid->vsp_buffer[0][0][0], 16, block, 4 * i, 4 * j, 4 * i + w, 4 * j + h, 0,
                    0);
    return;
  }
  fetch_luma_block_dec(m.ref, m.x, m.y, w, h, block[0], 16, luma_max_x(picture),
                       luma_max_y(mb, picture), mb->parent_slice->mc_interp_buffer[0],
                       p_Vid->max_sample_value[plane], p_Vid->dc_default_value[plane], mb);
}

// Chroma geometry of a partition: block size and offset in the macroblock.
struct ChromaPart {
  int w, h, x, y;
};

// Scales a luma partition to chroma samples, each direction on its own. For i 2, j 1 and an 8x4
// block, an 8x8 chroma macroblock gives a 4x2 block at (4, 2), and an 8x16 one gives a 4x4 block
// at (4, 4).
ChromaPart chroma_part(const VideoParams* p_Vid, int i, int j, int w, int h) {
  const bool full_w = p_Vid->mb_chroma_width == 16, full_h = p_Vid->mb_chroma_height == 16;
  return ChromaPart{full_w ? w : w / 2, full_h ? h : h / 2, full_w ? 4 * i : 2 * i,
                    full_h ? 4 * j : 2 * j};
}

// True for 4:2:0 and 4:2:2 only. Monochrome has no chroma to predict, and the colour planes of
// 4:4:4 go through the luma path by way of the plane argument.
bool has_chroma_blocks(const StorablePicture* picture) {
  return picture->chroma_format_idc == 1 || picture->chroma_format_idc == 2;
}

// Fetches the Cb and Cr blocks of one list into cb and cr, whose rows must lie 16 samples apart
// because the fetch writes through cb[0] and cr[0]. The synthesis copy uses 2 * i and 2 * j, in
// line with the 8x8 chroma blocks that vsp_chroma_mb writes.
void predict_chroma(Macroblock* mb, StorablePicture* picture, const ListMotion& m, int i, int j,
                    const ChromaPart& cp, imgpel** cb, imgpel** cr) {
  VideoParams* p_Vid = mb->p_Vid;
  const Slice* s = mb->parent_slice;
  if (m.ref->is_vsp_picture) {
    copy_block_rows(&p_Vid->vsp_buffer[1][0][0], 16, cb, 2 * i, 2 * j, 2 * i + cp.w, 2 * j + cp.h,
                    0, 0);
    copy_block_rows(&p_Vid->vsp_buffer[2][0][0], 16, cr, 2 * i, 2 * j, 2 * i + cp.w, 2 * j + cp.h,
                    0, 0);
    return;
  }
  int y = m.y;
  // The adjustment is added to the vertical position in 4:2:0 only, and is looked up by the full
  // list index, including the field list base, and the unhalved reference index.
  if (picture->chroma_format_idc == 1) y += s->chroma_vector_adjustment[m.list_index][m.ref_idx];
  const int max_y =
      (mb->mb_field_decoding_flag ? picture->chroma_height / 2 : picture->chroma_height) - 1;
  fetch_chroma_block(m.ref, m.x, y, p_Vid->chroma_subpel_mask_x, p_Vid->chroma_subpel_mask_y,
                     picture->chroma_width - 1, max_y, cp.w, cp.h, p_Vid->chroma_shift_x,
                     p_Vid->chroma_shift_y, cb[0], cr[0], p_Vid->dc_default_value[1]);
}

// Runs before synthesis touches a sample. The callers pick the left texture or else the right one,
// so a null texture here means that neither view is present, and the run ends.
void require_vsp_inputs(const StorablePicture* depth, const StorablePicture* texture,
                        const int* table) {
  if (!depth || !texture || !table || !depth->luma_plane || !texture->luma_plane ||
      !texture->chroma_planes[0] || !texture->chroma_planes[1])
    fatal_error(
        "view synthesis prediction: the depth picture, a source view or the disparity table "
        "is missing",
        EXIT_BITSTREAM);
}

// Fills the macroblock's synthesis buffers and sets the state to 2, so that later partitions copy
// from them instead of building them again. The states are 0 for no synthesis reference found yet,
// 1 for found but not built, and 2 for built.
void build_vsp_mb(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  StorablePicture* texture = p_Vid->vsp_left_texture ? p_Vid->vsp_left_texture
                                                     : p_Vid->vsp_right_texture;
  synthesize_vsp_mb(mb, p_Vid->other_layer_picture, texture, p_Vid->current_disparity_table);
  mb->vsp_synthesis_state = 2;
}

// Template path of luminance compensation; true when the template sums of
// the block were collected (the block is then in the template plane).
bool alc_collect_templates(Macroblock* mb, int plane, StorablePicture* picture, const ListMotion& m,
                           int i, int j, int w, int h) {
  VideoParams* p_Vid = mb->p_Vid;
  // The template is the 4 samples above and to the left, so both the block and its reference block
  // need that margin inside the picture; 16 quarter samples are 4 samples. The reference block
  // must also end inside: with w 16 and a width of 1024, m.x may be at most 4096 - 64 = 4032.
  const bool usable = (mb->block_x + i) * 4 >= 4 && (mb->block_y + j) * 4 >= 4 && m.x - 16 >= 0 &&
                      m.y - 16 >= 0 && m.x + 4 * w <= 4 * m.ref->luma_width &&
                      m.y + 4 * h <= 4 * m.ref->luma_height;
  if (!usable) {
    // The caller falls back to predict_luma, which copies from the synthesis buffer, so the buffer
    // has to be built before returning.
    if (mb->vsp_synthesis_state == 1) build_vsp_mb(mb);
    return false;
  }
  imgpel** tpl = PiLC_GetTemplatePlane();
  if (mb->vsp_synthesis_state == 1) {
    StorablePicture* texture = p_Vid->vsp_left_texture ? p_Vid->vsp_left_texture
                                                       : p_Vid->vsp_right_texture;
    // Synthesizes the block with its template margin straight into the template plane. The offsets
    // and sizes are passed vertical first, unlike the x, y order of the fetch functions.
    synthesize_vsp_block(mb, tpl, p_Vid->other_layer_picture, texture,
                         p_Vid->current_disparity_table, 4 * j, 4 * i, h, w);
    mb->vsp_synthesis_state = 2;
  } else {
    // Starting 16 quarter samples earlier in both directions moves the block by whole samples, so
    // its fractional position stays the same. The block proper then begins at row 4, column 4 of
    // the template plane.
    fetch_luma_block_dec(m.ref, m.x - 16, m.y - 16, w + 4, h + 4, tpl[0], kMaxBlock,
                         luma_max_x(picture), luma_max_y(mb, picture),
                         PiLC_GetTemplateTable()[0], p_Vid->max_sample_value[plane],
                         p_Vid->dc_default_value[plane], mb);
  }
  // Sets the template around the predicted block against the samples around the partition's own
  // place in the current picture, which is why the position is given in picture samples.
  PiLC_CollectTemplateSums(tpl, 4, 4, picture->luma_plane, mb->pix_y + 4 * j, mb->pix_x + 4 * i,
                           h, w, 4);
  return PiLC_TemplatesFilled() != 0;
}

// Weight component and denominator of a plane: luma weights for luma and
// for separately coded colour planes, the chroma weights of the component
// for the Cb and Cr planes of a jointly coded 4:4:4 picture.
int weight_component(const Macroblock* mb, int plane) {
  return mb->p_Vid->separate_colour_plane_flag ? 0 : plane;
}
// Component 0 uses the luma denominator; Cb and Cr share the chroma one.
int log_denom_of(const Slice* s, int component) {
  return component == 0 ? s->luma_log2_weight_denom : s->chroma_log2_weight_denom;
}

// On the depth layer this switches weighted prediction on even when the slice's own weighting
// flags are off.
bool depth_range_weights(const Slice* s) {
  return s->layer == DEPTH_LAYER && s->depth_range_based_wp;
}

}  // namespace

// ---------------------------------------------------------------- buffers

int64_t alloc_mc_buffers(Slice* currSlice) {
  // Four blocks are needed because bi-predicted chroma holds Cb and Cr of both lists at the same
  // time; the other cases use one or two. The return value is the sum of what the allocators
  // report.
  int64_t bytes = 0;
  bytes += get_mem2Dpel(&currSlice->mc_block_0, 16, 16);
  bytes += get_mem2Dpel(&currSlice->mc_block_1, 16, 16);
  bytes += get_mem2Dpel(&currSlice->mc_block_2, 16, 16);
  bytes += get_mem2Dpel(&currSlice->mc_block_3, 16, 16);
  bytes += get_mem2Dint(&currSlice->mc_interp_buffer, 21, 21);
  return bytes;
}

// Frees only what is set and clears the pointers afterwards, so a partly set up slice or a second
// call does no harm.
void free_mc_buffers(Slice* currSlice) {
  if (currSlice->mc_interp_buffer) free_mem2Dint(currSlice->mc_interp_buffer);
  imgpel*** blocks[4] = {&currSlice->mc_block_0, &currSlice->mc_block_1, &currSlice->mc_block_2,
                         &currSlice->mc_block_3};
  for (imgpel*** b : blocks) {
    if (*b) free_mem2Dpel(*b);
    *b = nullptr;
  }
  currSlice->mc_interp_buffer = nullptr;
}

// ---------------------------------------------------------------- fetches

void fetch_luma_block_dec(StorablePicture* ref, int x, int y, int width, int height, imgpel* block,
                          int stride, int max_x, int max_y, int* scratch, int max_value,
                          int fill_value, Macroblock* mb) {
  if (ref->is_no_reference) {
    no_reference_block(block, stride, width, height, fill_value);
    return;
  }
  int pw, ph, ps;
  imgpel** plane = luma_source_plane(ref, mb, &pw, &ph, &ps);
  // The bounds passed in come from the current picture; lowering them to the reference plane's own
  // size keeps the interpolation from reading outside a smaller plane.
  if (max_x > pw - 1) max_x = pw - 1;
  if (max_y > ph - 1) max_y = ph - 1;
  interpolate_luma_block(plane, ps, max_x, max_y, x, y, width, height, block, stride, scratch,
                         max_value);
}

void fetch_chroma_block(StorablePicture* ref, int x, int y, int mask_x, int mask_y, int max_x,
                        int max_y, int width, int height, int shift_x, int shift_y, imgpel* cb,
                        imgpel* cr, int fill_value) {
  if (ref->is_no_reference) {
    no_reference_block(cb, 16, width, height, fill_value);
    // Cr is filled here rather than through no_reference_block, so the message is printed once for
    // the pair.
    for (int r = 0; r < height; ++r) memset(cr + 16 * r, fill_value, (size_t)width);
    return;
  }
  if (max_x > ref->chroma_width - 1) max_x = ref->chroma_width - 1;
  if (max_y > ref->chroma_height - 1) max_y = ref->chroma_height - 1;
  // The shift gives the whole chroma sample and the mask the fraction. With a shift of 3 and a
  // mask of 7, x = 37 gives sample 4 and fraction 5, and x = -3 gives sample -1 and fraction 5, so
  // positions left of the picture keep a positive fraction.
  interpolate_chroma_pair(ref->chroma_planes[0], ref->chroma_planes[1], ref->chroma_stride, max_x,
                          max_y, x >> shift_x, y >> shift_y, x & mask_x, y & mask_y, shift_x,
                          shift_y, width, height, cb, cr, 16);
}

// Copies the rectangle from (x0, y0) up to but not including (x1, y1). The destination starts at
// (dx, dy) whatever the source position is.
void copy_block_rows(const imgpel* src_plane, int src_stride, imgpel** dst, int x0, int y0, int x1,
                     int y1, int dx, int dy) {
  for (int y = y0; y < y1; ++y)
    memcpy(dst[dy + y - y0] + dx, src_plane + (ptrdiff_t)y * src_stride + x0, (size_t)(x1 - x0));
}

// ---------------------------------------------------------------- view synthesis

namespace {

// Quarter-sample texture position of luma sample (x, y) by its depth.
inline int vsp_position(const StorablePicture* depth, const int* table, int x, int y) {
  // The depth picture is read at half the luma coordinates, clipped to its edges, and the sample
  // found there indexes the disparity table. For x 100 and y 50 the depth sample is (50, 25), and
  // a table value of 6 gives 406, two quarters past sample 101.
  const int d = depth->luma_plane[clip3(0, depth->luma_height - 1, y >> 1)]
                                 [clip3(0, depth->luma_width - 1, x >> 1)];
  return 4 * x + table[d];
}

// Disparity shifts samples only horizontally, so each output row reads a single texture row,
// clipped to the picture. Every sample has its own depth and therefore its own position, so the
// row cannot be fetched as one block.
void vsp_luma_rows(StorablePicture* depth, StorablePicture* texture, const int* table, int x0,
                   int y0, int w, int h, imgpel** dst) {
  for (int r = 0; r < h; ++r) {
    const int y = y0 + r;
    const imgpel* row = texture->luma_plane[clip3(0, texture->luma_height - 1, y)];
    for (int c = 0; c < w; ++c)
      dst[r][c] = (imgpel)luma_row_sample(row, texture->luma_width - 1,
                                          vsp_position(depth, table, x0 + c, y), 255);
  }
}

void vsp_chroma_mb(Macroblock* mb, StorablePicture* depth, StorablePicture* texture,
                   const int* table) {
  VideoParams* p_Vid = mb->p_Vid;
  const int cw = texture->chroma_width, ch = texture->chroma_height;
  for (int cy = 0; cy < 8; ++cy) {
    const int y = mb->pix_y + 2 * cy;
    const int row = clip3(0, ch - 1, y >> 1);
    const imgpel* cb = texture->chroma_planes[0][row];
    const imgpel* cr = texture->chroma_planes[1][row];
    for (int cx = 0; cx < 8; ++cx) {
      // The position is in luma quarter samples, which equal chroma eighths at half resolution.
      // With pix_x 32 and cx 3 the luma column is 38, giving 152 plus the disparity, and 152 / 8
      // is chroma column 19.
      const int v = vsp_position(depth, table, mb->pix_x + 2 * cx, y);
      p_Vid->vsp_buffer[1][cy][cx] = (imgpel)chroma_row_sample(cb, cw - 1, v);
      p_Vid->vsp_buffer[2][cy][cx] = (imgpel)chroma_row_sample(cr, cw - 1, v);
    }
  }
}

}  // namespace

void synthesize_vsp_mb(Macroblock* mb, StorablePicture* depth, StorablePicture* texture,
                       const int* table) {
  require_vsp_inputs(depth, texture, table);
  imgpel* rows[16];
  for (int r = 0; r < 16; ++r) rows[r] = mb->p_Vid->vsp_buffer[0][r];
  vsp_luma_rows(depth, texture, table, mb->pix_x, mb->pix_y, 16, 16, rows);
  vsp_chroma_mb(mb, depth, texture, table);
}

// Writes height + 4 rows of width + 4 samples to dst, beginning 4 samples above and left of the
// block. Chroma is still built for the whole macroblock, because the caller then marks the
// synthesis as done and the chroma of later partitions is copied from that buffer.
void synthesize_vsp_block(Macroblock* mb, imgpel** dst, StorablePicture* depth,
                          StorablePicture* texture, const int* table, int y_offset, int x_offset,
                          int height, int width) {
  require_vsp_inputs(depth, texture, table);
  vsp_luma_rows(depth, texture, table, mb->pix_x + x_offset - 4, mb->pix_y + y_offset - 4,
                width + 4, height + 4, dst);
  vsp_chroma_mb(mb, depth, texture, table);
}

// ---------------------------------------------------------------- predictors

void check_mv_range(Mv mv, Slice* currSlice) {
  // Fields are numbered 2n and 2n + 1 within frame n.
  const long long frame = currSlice->p_Vid->frame_number;
  // In frame 7 the top field is reported as picture 14 and the bottom field as 15.
  const long long picture =
      currSlice->structure == FRAME ? frame : 2 * frame + (currSlice->structure == BOTTOM_FIELD);
  const int mb = currSlice->current_mb_addr;
  if (mv.mv_x > 8191 || mv.mv_x < -8192)
    fprintf(stderr,
            "WARNING! Horizontal motion vector %d is out of allowed range {-8192, 8191} in "
            "picture %lld, macroblock %d\n",
            mv.mv_x, picture, mb);
  // The range is not symmetric: a limit of 512 allows -512 to 511.
  const int limit = currSlice->max_vertical_mv;
  if (mv.mv_y > limit - 1 || mv.mv_y < -limit)
    fprintf(stderr,
            "WARNING! Vertical motion vector %d is out of allowed range {%d, %d} in picture %lld, "
            "macroblock %d\n",
            mv.mv_y, -limit, limit - 1, picture, mb);
}

void mc_uni(Macroblock* mb, int plane, StorablePicture* picture, int list, int i, int j, int width,
            int height) {
  Slice* s = mb->parent_slice;
  const ListMotion m = partition_motion(mb, picture, list, i, j);
  imgpel** pred = s->mb_prediction[plane] + 4 * j;
  bool compensated = false;
  // Luminance compensation replaces only the luma prediction. When the templates cannot be used,
  // the block is predicted without scaling, and chroma takes the ordinary path in both cases.
  if (mb->alc_flag && alc_collect_templates(mb, plane, picture, m, i, j, width, height)) {
    const PiLCState* st = PiLC_state();
    // Adding 4 rows and starting at column 4 skips the template margin, so only the block itself
    // is scaled. The sums are taken from the state before it is cleared.
    apply_alc_scale(pred, 4 * i, PiLC_GetTemplatePlane() + 4, 4, height, width,
                    (uint32_t)st->ref_sum, (uint32_t)st->cur_sum);
    PiLC_ClearPending();
    compensated = true;
  }
  if (!compensated) {
    predict_luma(mb, plane, picture, m, i, j, width, height, s->mc_block_0);
    copy_rows(pred, height, width, 4 * i, s->mc_block_0);
  }
  if (!has_chroma_blocks(picture)) return;
  const ChromaPart cp = chroma_part(mb->p_Vid, i, j, width, height);
  // Overwrites mc_block_0, which is possible only because the luma block has already been copied
  // to mb_prediction.
  predict_chroma(mb, picture, m, i, j, cp, s->mc_block_0, s->mc_block_1);
  copy_rows(s->mb_prediction[1] + cp.y, cp.h, cp.w, cp.x, s->mc_block_0);
  copy_rows(s->mb_prediction[2] + cp.y, cp.h, cp.w, cp.x, s->mc_block_1);
}

void mc_uni_weighted(Macroblock* mb, int plane, StorablePicture* picture, int list, int i, int j,
                     int width, int height) {
  Slice* s = mb->parent_slice;
  VideoParams* p_Vid = mb->p_Vid;
  const ListMotion m = partition_motion(mb, picture, list, i, j);
  const PicParamSet* pps = s->active_pps;
  const bool depth_wp = depth_range_weights(s);
  const bool p_slice = s->slice_type == P_SLICE || s->slice_type == SP_SLICE;
  // In a field macroblock the reference index counts fields while the explicit weights are kept
  // per frame, so both fields of a frame share an entry: index 5 uses weights 2. Only the weight
  // lookup is halved; the fetch keeps m.ref_idx.
  const bool halved = mb->mb_field_decoding_flag && pps &&
                      ((p_slice && (pps->weighted_pred_flag || depth_wp)) ||
                       (s->slice_type == B_SLICE && (pps->weighted_bipred_idc == 1 || depth_wp)));
  const int r = halved ? m.ref_idx >> 1 : m.ref_idx;

  predict_luma(mb, plane, picture, m, i, j, width, height, s->mc_block_0);
  const int k = weight_component(mb, plane);
  weight_block_uni(s->mb_prediction[plane] + 4 * j, height, width, 4 * i, s->mc_block_0,
                   s->pred_weight[list][r][k], s->pred_offset[list][r][k], log_denom_of(s, k),
                   p_Vid->max_sample_value[plane]);
  if (!has_chroma_blocks(picture)) return;
  const ChromaPart cp = chroma_part(p_Vid, i, j, width, height);
  predict_chroma(mb, picture, m, i, j, cp, s->mc_block_0, s->mc_block_1);
  imgpel** blocks[2] = {s->mc_block_0, s->mc_block_1};
  for (int c = 1; c <= 2; ++c)
    weight_block_uni(s->mb_prediction[c] + cp.y, cp.h, cp.w, cp.x, blocks[c - 1],
                     s->pred_weight[list][r][c], s->pred_offset[list][r][c],
                     s->chroma_log2_weight_denom, p_Vid->max_sample_value[c]);
}

namespace {

// Both lists' blocks of a bi-predicted partition: luma in mc_block_0 and
// mc_block_1, combined by `combine` for the luma plane (component k) and
// then, after the chroma fetch (Cb in mc_block_0 and mc_block_1, Cr in
// mc_block_2 and mc_block_3), for Cb and Cr.
template <typename Combine>
void mc_bi(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width, int height,
           Combine combine) {
  Slice* s = mb->parent_slice;
  const ListMotion m0 = partition_motion(mb, picture, 0, i, j);
  const ListMotion m1 = partition_motion(mb, picture, 1, i, j);
  predict_luma(mb, plane, picture, m0, i, j, width, height, s->mc_block_0);
  predict_luma(mb, plane, picture, m1, i, j, width, height, s->mc_block_1);
  // Luma has to be combined before the chroma fetches below reuse mc_block_0 and mc_block_1. The
  // combiner takes the column before the height and width.
  combine(m0, m1, plane, weight_component(mb, plane), s->mb_prediction[plane] + 4 * j, 4 * i,
          height, width, s->mc_block_0, s->mc_block_1);
  if (!has_chroma_blocks(picture)) return;
  const ChromaPart cp = chroma_part(mb->p_Vid, i, j, width, height);
  predict_chroma(mb, picture, m0, i, j, cp, s->mc_block_0, s->mc_block_2);
  predict_chroma(mb, picture, m1, i, j, cp, s->mc_block_1, s->mc_block_3);
  combine(m0, m1, 1, 1, s->mb_prediction[1] + cp.y, cp.x, cp.h, cp.w, s->mc_block_0,
          s->mc_block_1);
  combine(m0, m1, 2, 2, s->mb_prediction[2] + cp.y, cp.x, cp.h, cp.w, s->mc_block_2,
          s->mc_block_3);
}

}  // namespace

void mc_bi_average(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width,
                   int height) {
  mc_bi(mb, plane, picture, i, j, width, height,
        [](const ListMotion&, const ListMotion&, int, int, imgpel** dst, int col, int h, int w,
           imgpel** a, imgpel** b) { average_blocks(dst, a, b, h, w, col); });
}

void mc_bi_weighted(Macroblock* mb, int plane, StorablePicture* picture, int i, int j, int width,
                    int height) {
  Slice* s = mb->parent_slice;
  VideoParams* p_Vid = mb->p_Vid;
  // Implicit weights are looked up in the table pair that starts at the macroblock's field list
  // base, with full reference indices. Otherwise the pair at 0 is used, and a field macroblock
  // halves its indices as in mc_uni_weighted.
  const bool implicit = s->active_pps && s->active_pps->weighted_bipred_idc == 2;
  const int set = implicit ? mb->field_list_base : 0;
  const bool halve = !implicit && mb->mb_field_decoding_flag;
  mc_bi(mb, plane, picture, i, j, width, height,
        [&](const ListMotion& m0, const ListMotion& m1, int bound_plane, int k, imgpel** dst,
            int col, int h, int w, imgpel** a, imgpel** b) {
          const int r0 = halve ? m0.ref_idx >> 1 : m0.ref_idx;
          const int r1 = halve ? m1.ref_idx >> 1 : m1.ref_idx;
          // Both weights depend on the pair of references, so each lookup takes r0 and r1; the
          // first index selects the list that the weight belongs to.
          const int w0 = s->bipred_weight[set][r0][r1][k];
          const int w1 = s->bipred_weight[set + 1][r0][r1][k];
          // The two offsets are averaged with rounding up: 3 and 4 give 4. The shift is one more
          // than the denominator because two weighted samples are added: with a denominator of 5,
          // weights 32 and 32 add up to 64, which is 1 << 6.
          const int offset = (s->pred_offset[set][r0][k] + s->pred_offset[set + 1][r1][k] + 1) >> 1;
          weight_blocks_bi(dst, a, b, h, w, col, w0, w1, offset, log_denom_of(s, k) + 1,
                           p_Vid->max_sample_value[bound_plane]);
        });
}

// pred_dir is 0 or 1 for a single list and 2 for both. Weighting is chosen from the slice's flags
// or the depth range rule, and a single-list partition with alc_flag bypasses it in favour of
// mc_uni.
void motion_compensate_partition(Macroblock* mb, int plane, StorablePicture* picture, int pred_dir,
                                 int i, int j, int width, int height) {
  Slice* s = mb->parent_slice;
  if (mb->vsp_synthesis_state == 0) {
    const MotionRecord* rec = &picture->motion_records[mb->block_y + j][mb->block_x + i];
    for (int l = 0; l < 2; ++l) {
      // The unused list is skipped because its reference index need not be valid, and mc_reference
      // would end the run on it.
      if (pred_dir != 2 && pred_dir != l) continue;
      const StorablePicture* ref = mc_reference(s, mb->field_list_base + l, rec->ref_idx[l]);
      if (ref->is_vsp_picture) mb->vsp_synthesis_state = 1;
    }
  }
  // With alc_flag set the build is left to alc_collect_templates on the mc_uni path, which can
  // synthesize the block together with its template margin.
  if (mb->vsp_synthesis_state == 1 && !mb->alc_flag) build_vsp_mb(mb);

  const bool depth_wp = depth_range_weights(s);
  if (pred_dir == 2) {
    if (s->weighted_bipred_idc || depth_wp)
      mc_bi_weighted(mb, plane, picture, i, j, width, height);
    else
      mc_bi_average(mb, plane, picture, i, j, width, height);
    return;
  }
  const int list = pred_dir ? 1 : 0;
  if ((s->weighted_pred_flag || depth_wp) && !mb->alc_flag)
    mc_uni_weighted(mb, plane, picture, list, i, j, width, height);
  else
    mc_uni(mb, plane, picture, list, i, j, width, height);
}
