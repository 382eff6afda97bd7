// View synthesis prediction: choosing the reference view, finding its
// pictures and warping it into the synthesised reference of the current view.
#include "view_synthesis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "image.h"
#include "view_config.h"

namespace {

inline imgpel clip_pel(int v) { return (imgpel)std::clamp(v, 0, 255); }

// The view can serve as a synthesis reference of the component.
bool synthesis_candidate(const VideoParams *p_Vid, int i) {
  if (!p_Vid->view_coded_flag[i]) return false;
  if (p_Vid->is_depth) return true;
  const VideoParams *depth = p_Vid->partner_vid;
  if (!p_Vid->p_Inp->ThreeDVCoding || !depth || !p_Vid->partner_inp) return false;
  const int d = lookup_view_index(p_Vid->partner_inp, p_Vid->p_Inp->view_ids[i]);
  return d >= 0 && d < MAX_NUM_VIEWS && depth->view_coded_flag[d];
}

int find_synthesis_view(VideoParams *p_Vid, int view_id, bool left) {
  const InputParams *p_Inp = p_Vid->p_Inp;
  const int x = lookup_view_index(p_Inp, view_id);
  if (x < 0 || x >= MAX_NUM_VIEWS) return -1;
  const double t = p_Vid->camera_translation[x];
  // A negative z near turns the camera arrangement round.
  if (p_Vid->camera_z_near[x] < 0) left = !left;
  double best = 999999;
  int result = -1;
  const int views = std::clamp(p_Inp->NumOfViews, 0, MAX_NUM_VIEWS);
  for (int i = 0; i < views; ++i) {
    if (i == x || !synthesis_candidate(p_Vid, i)) continue;
    const double ti = p_Vid->camera_translation[i];
    if (left ? !(ti < t) : !(ti > t)) continue;
    const double distance = std::fabs(ti - t);
    if (distance < best) {
      best = distance;
      result = p_Inp->view_ids[i];
    }
  }
  return result;
}

// The frame of the current frame_num and POC of a view in a buffer.
StorablePicture *frame_of_view(const VideoParams *owner, const VideoParams *current, int view_id) {
  if (view_id < 0 || !owner || !owner->p_Dpb || !owner->p_Dpb->fs) return nullptr;
  const DecodedPictureBuffer *dpb = owner->p_Dpb;
  for (unsigned i = 0; i < dpb->used_size; ++i) {
    StorablePicture *frame = dpb->fs[i]->frame;
    if (dpb->fs[i]->is_used && frame && frame->view_id == view_id &&
        frame->frame_num == current->frame_num && frame->frame_poc == current->framepoc)
      return frame;
  }
  return nullptr;
}

// A reference frame of the component's size (the sub-sample planes included).
StorablePicture *alloc_synthesis_picture(VideoParams *p_Vid) {
  const int kept = p_Vid->nal_reference_idc;
  p_Vid->nal_reference_idc = 1;
  StorablePicture *pic = alloc_storable_picture(p_Vid, FRAME, p_Vid->width, p_Vid->height,
                                                p_Vid->chroma_width, p_Vid->chroma_height);
  p_Vid->nal_reference_idc = kept;
  copy_sps_format_to_picture(p_Vid, pic);
  return pic;
}

}  // namespace

int find_left_synthesis_view(VideoParams *p_Vid, int view_id) {
  return find_synthesis_view(p_Vid, view_id, true);
}

int find_right_synthesis_view(VideoParams *p_Vid, int view_id) {
  return find_synthesis_view(p_Vid, view_id, false);
}

void locate_synthesis_references(VideoParams *p_Vid, int, int left_view_id, int right_view_id) {
  const VideoParams *depth_owner = p_Vid->is_depth ? p_Vid : p_Vid->partner_vid;
  const int sides[2] = {left_view_id, right_view_id};
  for (int k = 0; k < 2; ++k) {
    p_Vid->synthesis_ref_texture[k] = frame_of_view(p_Vid, p_Vid, sides[k]);
    p_Vid->synthesis_ref_depth[k] = frame_of_view(depth_owner, p_Vid, sides[k]);
  }
}

int synthesize_view_picture(VideoParams *p_Vid) {
  // Synthesis warps a texture view with the depth of the current view; a
  // depth component has no such depth picture.
  if (p_Vid->is_depth) return 0;
  const InputParams *p_Inp = p_Vid->p_Inp;
  const int x = lookup_view_index(p_Inp, p_Vid->view_id);
  if (x <= 0 || x >= MAX_NUM_VIEWS) return 0;

  // The nearest coded view on the left, else on the right.
  const int left = find_left_synthesis_view(p_Vid, p_Vid->view_id);
  const int right = find_right_synthesis_view(p_Vid, p_Vid->view_id);
  if (left < 0 && right < 0) return 0;
  const int side = left >= 0 ? 0 : 1;
  const int ref_view = side == 0 ? left : right;

  // The depth of the current view (read at half resolution), the table and
  // the reference texture must all be there.
  const StorablePicture *depth = p_Vid->partner_picture;
  const int *table = p_Vid->synthesis_disparity[0];
  if (!depth || !depth->imgY || !table || 2 * depth->size_x < p_Vid->width ||
      2 * depth->size_y < p_Vid->height)
    return 0;

  // The reference texture of that view, of the picture's size.
  locate_synthesis_references(p_Vid, p_Vid->view_id, left, right);
  const StorablePicture *ref = p_Vid->synthesis_ref_texture[side];
  if (!ref || !ref->imgY || ref->size_x != p_Vid->width || ref->size_y != p_Vid->height) return 0;

  // The synthesis picture of the view, allocated once.
  StorablePicture *&pic = p_Vid->synthesis_picture[x];
  if (!pic) pic = alloc_synthesis_picture(p_Vid);
  pic->is_synthesized = 1;
  pic->coded_frame = 1;
  pic->structure = FRAME;
  pic->used_for_reference = 1;
  pic->view_id = p_Vid->view_id;
  pic->frame_num = p_Vid->frame_num;
  pic->frame_poc = p_Vid->framepoc;
  pic->poc = p_Vid->framepoc;
  pic->z_near = p_Vid->camera_z_near[x];
  pic->z_far = p_Vid->camera_z_far[x];
  pic->translation = p_Vid->camera_translation[x];
  pic->synthesis_view_id = ref_view;

  // With ForceYUV400 the chroma result would go to a grey plane that is
  // dropped afterwards, so chroma is warped only into real chroma planes.
  const int bits =
      p_Vid->partner_inp ? std::clamp(p_Vid->partner_inp->SourceBitDepthLuma, 1, 8) : 8;
  StorablePicture *target = pic;
  imgpel ***chroma = pic->imgUV;
  if (p_Inp->ForceYUV400 || p_Vid->colour_format == YUV400) pic->imgUV = nullptr;
  warp_reference_view(p_Vid, ref, depth, target, table, 1 << bits);
  pic->imgUV = chroma;

  // Its sub-sample planes and its link to the other component.
  pic->subpel_built = 0;
  build_subsample_planes(p_Vid, pic);
  p_Vid->vs_ok[x] = 1;
  const VideoParams *partner = p_Vid->partner_vid;
  const int d = p_Vid->partner_inp ? lookup_view_index(p_Vid->partner_inp, p_Vid->view_id) : -1;
  pic->other_layer_picture =
      partner && d >= 0 && d < MAX_NUM_VIEWS ? partner->synthesis_picture[d] : nullptr;
  return 1;
}

void warp_reference_view(VideoParams *, const StorablePicture *ref, const StorablePicture *depth,
                         StorablePicture *target, const int *table, int table_size) {
  const int width = target->size_x, height = target->size_y;
  if (width <= 0 || height <= 0 || table_size <= 0) return;
  const int last = width - 1;
  const bool chroma = target->imgUV && ref->imgUV && target->size_x_cr > 0 && ref->size_x_cr > 0;
  const int chroma_last = chroma ? std::min(ref->size_x_cr, target->size_x_cr) - 1 : 0;
  const int chroma_rows = chroma ? std::min(ref->size_y_cr, target->size_y_cr) : 0;
  for (int y = 0; y < height; ++y) {
    const imgpel *s = ref->imgY[y];
    const imgpel *d = depth->imgY[y >> 1];
    imgpel *out = target->imgY[y];
    const bool chroma_row = chroma && !(y & 1) && (y >> 1) < chroma_rows;
    for (int x = 0; x < width; ++x) {
      const int sample = std::min((int)d[x >> 1], table_size - 1);
      // Quarter-sample position, kept within a few samples of the row so
      // that no arithmetic overflows; every read is clamped anyway.
      const int64_t g64 = 4 * (int64_t)x + table[sample];
      const int g = (int)std::clamp<int64_t>(g64, -32, 4 * (int64_t)width + 32);
      const int p = g >> 2;
      auto S = [&](int k) { return (int)s[std::clamp(k, 0, last)]; };
      const int frac = g & 3;
      if (frac == 0) {
        out[x] = (imgpel)S(p);
      } else {
        const int h = clip_pel(
            (S(p - 2) - 5 * S(p - 1) + 20 * S(p) + 20 * S(p + 1) - 5 * S(p + 2) + S(p + 3) + 16) >>
            5);
        out[x] = frac == 2 ? (imgpel)h : (imgpel)((h + S(frac == 1 ? p : p + 1) + 1) >> 1);
      }
      if (chroma_row && !(x & 1) && (x >> 1) <= chroma_last) {
        const int q = std::clamp(std::max(g >> 3, 0), 0, chroma_last);
        const int q1 = std::clamp(g < 0 ? 0 : (g >> 3) + 1, 0, chroma_last);
        const int w = g & 7;
        for (int k = 0; k < 2; ++k) {
          const imgpel *c = ref->imgUV[k][y >> 1];
          target->imgUV[k][y >> 1][x >> 1] = clip_pel((c[q] * (8 - w) + c[q1] * w + 4) >> 3);
        }
      }
    }
  }
}
