// Reference picture marking of a stored picture: IDR marking, the sliding
// window and the memory management control operations, run by the shared
// marking code. Every step works on the frame stores of the picture's view
// only.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fatal.h"
#include "mbuffer.h"
#include "exit_codes.h"

namespace {

int layer_index(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

// Drops the frame stores that an IDR picture with no_output_of_prior_pics_flag
// removes, without writing them; the kept ones stay in front in their order.
void drop_prior_pictures(DecodedPictureBuffer* p_Dpb, const StorablePicture* p) {
  const VideoParams* p_Vid = p_Dpb->p_Vid;
  const Slice* first = p_Vid->ppSliceList ? p_Vid->ppSliceList[0] : nullptr;
  const bool all_views =
      first && (first->svc_extension_flag == 0 || first->nal_unit_type == NALU_TYPE_3DV_EXT);
  std::vector<FrameStore*> kept, dropped;
  for (unsigned int i = 0; i < p_Dpb->used_count; ++i) {
    FrameStore* fs = p_Dpb->fs[i];
    (all_views || fs->view_id == p->view_id ? dropped : kept).push_back(fs);
  }
  unsigned int n = 0;
  for (FrameStore* fs : kept) p_Dpb->fs[n++] = fs;
  for (size_t i = 0; i < dropped.size(); ++i) {
    FrameStore* fresh = alloc_frame_store_dec();
    fresh->view_id = -1;
    p_Dpb->fs[n++] = fresh;
  }
  p_Dpb->used_count = (unsigned int)kept.size();
  for (unsigned int i = 0; i < p_Dpb->size; ++i) {
    p_Dpb->fs_ref[i] = nullptr;
    p_Dpb->fs_ltref[i] = nullptr;
  }
  p_Dpb->num_short_term_refs = p_Dpb->num_long_term_refs = 0;
  for (FrameStore* fs : dropped) free_frame_store_dec(fs);
}

}  // namespace

int& DecoderRefRecords::max_long_term_frame_idx(Buffer* b, const Picture* p) {
  return b->max_long_term_frame_idx[dpb_view_index(b->p_Vid, p->view_id)];
}

void DecoderRefRecords::note(MarkingNote note, int) {
  switch (note) {
    case MARKING_SHORT_TERM_NOT_FOUND:
      break;  // nothing to unmark
    case MARKING_LONG_TERM_FRAME_NOT_FOUND:
      printf("Warning: reference frame for long term marking not found\n");
      break;
    case MARKING_LONG_TERM_FIELD_NOT_FOUND:
      fatal_error("field for long term marking not found", EXIT_PICTURE_STRUCTURE);
    case MARKING_LONG_TERM_INDEX_DIFFERS:
      printf("Warning: assigning long_term_frame_idx different from other field\n");
      break;
  }
}

void handle_idr_marking(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  dpb_view_index(p_Vid, p->view_id);  // a view outside the subset SPS ends the run first
  if (p->no_output_of_prior_pics_flag)
    drop_prior_pictures(p_Dpb, p);
  else
    flush_dpb_frames(p_Dpb, dpb_multiview(p_Vid) ? -1 : p->view_id);

  p_Dpb->pending_field_store = nullptr;
  rebuild_short_term_ref_list(p_Dpb, p->view_id);
  rebuild_long_term_ref_list(p_Dpb, p->view_id);
  p_Dpb->last_written_poc = INT_MIN;
  p_Dpb->last_written_view_id = -1;
  Marking::mark_idr(p_Dpb, p, p->long_term_reference_flag != 0);
}

void apply_sliding_window(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  Marking::slide_window(p_Dpb, p);
}

void apply_adaptive_marking(DecodedPictureBuffer* p_Dpb, StorablePicture* p) {
  VideoParams* p_Vid = p_Dpb->p_Vid;
  const int layer = layer_index(p->layer);
  p_Vid->prev_pic_had_mmco5[layer] = 0;
  // Each command stays on the picture until it is done: an exit while it
  // runs leaves it to the picture's release.
  if (!Marking::run_commands(p_Dpb, p, &p->marking_commands)) return;
  p_Vid->prev_pic_had_mmco5[layer] = 1;
  Marking::restart_numbering(p);
  flush_dpb_frames(p_Dpb, p->view_id);
}
