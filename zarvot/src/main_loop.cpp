// The main loop over frames and (component, view) entries, the frame-level
// coding parameters, and the shut-down of both components.
#include "main_loop.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "img_io.h"
#include "pred_struct.h"
#include "rc_generic.h"
#include "setup.h"
#include "view_config.h"
#include "exit_codes.h"

// Codes the sequence picture by picture, frames outer and joint coding order inner.
// run_encoding_loop checks the order once, then for each entry selects the view, its planned slot
// and its QP, and code_entry sets the picture parameters and calls the coder through this hook.
// State travels through VideoParams: coding_order_frame points at the current slot, and frame_num
// and last_pic_was_ref carry over from picture to picture. fit_frames_to_sources has to run before
// the loop, because it can change the frame count and replace the plans.
EncodeFrameFn encode_frame_hook = encode_frame;

namespace {

// One component as the loop sees it.
struct Component {
  VideoParams* vid;
  InputParams* inp;
  int views;           // NumOfViews
  // Kept apart because the loop clears RateControlEnable for every view but the first and needs
  // the configured value back.
  int configured_rc;   // RateControlEnable as configured
  bool seen_in_frame;  // an entry of the current frame index was visited
};

// One entry of the joint coding order, resolved.
struct Entry {
  int component;  // 0 texture, 1 depth
  int view_id;
  // Position of view_id among the component's views; the per-view arrays and ring slots are
  // indexed by this, not by the id.
  int view_index;
};

// The lower bound is negative at higher bit depths: with min_qp -12, a QP of -15 becomes -12 and
// 60 becomes 51.
int clip_qp(int qp, int min_qp) { return qp < min_qp ? min_qp : (qp > 51 ? 51 : qp); }

[[noreturn]] void reject_order(const char* text) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Joint coding order: %s", text);
  fatal_error(fatal_message_buffer, JOINT_ORDER_ERROR);
}

// Resolves the visiting order and checks it before any picture is coded: every
// entry names a view of its component, no (component, view) twice, and each
// component has a coding-order plan to read from.
int resolve_order(const int* order, int count, const Component comp[2], Entry* entries) {
  // Indexed by view index, so the caller must have checked that neither component has more than
  // MAX_NUM_VIEWS views.
  bool used[2][MAX_NUM_VIEWS] = {};
  for (int k = 0; k < count; ++k) {
    const int e = order[k];
    Entry& entry = entries[k];
    // Depth views are stored as the bitwise complement of their id, so that depth view 0 (-1)
    // differs from texture view 0 (0); -3 names depth view 2.
    entry.component = e >= 0 ? 0 : 1;
    entry.view_id = e >= 0 ? e : ~e;
    const Component& c = comp[entry.component];
    // Tested before the lookup below, which needs the component's InputParams; both pointers are
    // null when no depth is coded.
    if (!c.vid) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Joint coding order: entry %d names depth view %d but no depth component is coded.",
               k, entry.view_id);
      fatal_error(fatal_message_buffer, JOINT_ORDER_ERROR);
    }
    entry.view_index = lookup_view_index(c.inp, entry.view_id);
    if (entry.view_index < 0 || entry.view_index >= c.views) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Joint coding order: entry %d names %s view id %d, which is not among the views "
               "of that component.",
               k, entry.component ? "depth" : "texture", entry.view_id);
      fatal_error(fatal_message_buffer, JOINT_ORDER_ERROR);
    }
    if (used[entry.component][entry.view_index]) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Joint coding order: %s view id %d is named more than once.",
               entry.component ? "depth" : "texture", entry.view_id);
      fatal_error(fatal_message_buffer, JOINT_ORDER_ERROR);
    }
    used[entry.component][entry.view_index] = true;
  }
  for (int c = 0; c < 2; ++c) {
    if (!comp[c].vid) continue;
    const CodingOrderPlan* plan = comp[c].vid->coding_order_plan;
    // The loop takes the frame index modulo buffer_frames, so zero must not pass. It reads frames
    // for a single view and view_frames for several, so just the array in use is required.
    if (!plan || plan->buffer_frames < 1 ||
        !(comp[c].views == 1 ? plan->frames : plan->view_frames)) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "The %s component has no coding-order plan.", c ? "depth" : "texture");
      fatal_error(fatal_message_buffer, EXIT_STOPPED);
    }
    for (int x = 0; x < comp[c].views; ++x)
      if (!used[c][x]) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "Joint coding order: %s view id %d is missing.", c ? "depth" : "texture",
                 comp[c].inp->view_ids[x]);
        fatal_error(fatal_message_buffer, JOINT_ORDER_ERROR);
      }
  }
  return count;
}

// The planned frames of frame index i are in the ring once the plan's
// next_frame has passed i.
void plan_through(Component& c, int i, int total_frames) {
  CodingOrderPlan* plan = c.vid->coding_order_plan;
  if (i < plan->next_frame) return;
  // extend_coding_order moves next_frame, so the old value marks where the new frames begin and
  // only those are replicated for the views.
  const int first = plan->next_frame;
  extend_coding_order(c.vid, c.inp, plan, c.inp->FrmStructBufferLength, total_frames);
  if (c.views > 1) replicate_coding_order_for_views(c.vid, c.inp, plan, first, plan->next_frame);
  // Stops here rather than let the loop read a ring slot that holds no plan for frame i.
  if (i >= plan->next_frame) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "The coding order of the %s component could not be planned for frame %d.",
             c.vid->is_depth ? "depth" : "texture", i);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
}

// Keeps the two components' flags equal: code_entry calls it after each picture, from the
// component just coded to the other one.
void copy_slice_header_ready(VideoParams* from, VideoParams* to, int views) {
  for (int v = 0; v < views && v < MAX_NUM_VIEWS; ++v) {
    to->pred_slice_header_ready[v][0] = from->pred_slice_header_ready[v][0];
    to->pred_slice_header_ready[v][1] = from->pred_slice_header_ready[v][1];
  }
}

// Codes the picture of one entry once its parameters are set: frame_num
// advance, the picture coder, the redundant picture and the bookkeeping.
void code_entry(Component comp[2], int component, int frame_index, bool first_of_component,
                int texture_views) {
  Component& c = comp[component];
  VideoParams* p_Vid = c.vid;
  InputParams* p_Inp = c.inp;

  // frame_num advances once per frame index and component, after a reference
  // picture; the component's other views of the frame share it.
  const unsigned kept_frame_num = p_Vid->frame_num;
  // Wraps at MaxFrameNum: with 16, frame_num 15 is followed by 0. A MaxFrameNum of 0 gives 0
  // instead of a division by zero.
  if (first_of_component && p_Vid->last_pic_was_ref)
    p_Vid->frame_num = p_Vid->MaxFrameNum ? (p_Vid->frame_num + 1) % p_Vid->MaxFrameNum : 0;

  // Comes after the advance, since an IDR picture overrides it with frame_num 0, and before the
  // coder, which needs the slice type, POC and reference idc set here.
  set_frame_coding_params(p_Vid, p_Inp, frame_index);
  if (p_Inp->UseRedundantPicture) {
    check_redundant_picture_settings(p_Vid, p_Inp);
    compute_redundant_picture_position(p_Vid, p_Inp);
  }

  const int coded = encode_frame_hook(p_Vid, p_Inp);

  if (comp[1].vid) {
    if (component == 0)
      copy_slice_header_ready(comp[0].vid, comp[1].vid, texture_views);
    else
      copy_slice_header_ready(comp[1].vid, comp[0].vid, texture_views);
  }

  // A picture that was not coded must not use up a frame_num: this takes back the advance and also
  // an IDR reset. last_pic_was_ref keeps its value, so a later frame can advance again.
  if (!coded) {
    p_Vid->frame_num = kept_frame_num;
    return;
  }
  p_Vid->last_pic_was_ref = p_Vid->nal_reference_idc != 0;
  if (p_Inp->UseRedundantPicture && p_Vid->key_picture) {
    p_Vid->redundant_coding = 1;
    p_Vid->key_picture = 0;
    p_Vid->redundant_pic_flag = 1;
    if (!p_Vid->coding_order_frame->idr_flag && p_Vid->slice_type == I_SLICE)
      apply_slice_type(p_Vid, p_Inp, P_SLICE);
    encode_frame_hook(p_Vid, p_Inp);
  }
  if (p_Vid->slice_type == I_SLICE && p_Inp->EnableOpenGOP) p_Vid->open_gop_poc = p_Vid->ThisPOC;
  if (p_Inp->ReportFrameStats) append_frame_statistics(p_Vid, p_Inp);
}

// Key-picture bookkeeping after the last entry of a frame index.
void update_key_frame_num(Component comp[2]) {
  VideoParams* tex = comp[0].vid;
  const InputParams* tex_inp = comp[0].inp;
  const CodingOrderFrame* f = tex->coding_order_frame;
  if (!f) return;
  // Without B frames, anchor pictures are key; with them, only layer 0 of a hierarchy is. B frames
  // without hierarchical coding leave IDR pictures as the one case that changes key_frame_num.
  const bool key =
      (tex_inp->NumberBFrames == 0 && f->anchor_pic_flag) ||
      (tex_inp->NumberBFrames != 0 && tex_inp->HierarchicalCoding != 0 && f->hierarchy_layer == 0);
  VideoParams* dep = comp[1].vid;  // present only with 3DVCoding
  if (f->idr_flag) {
    tex->key_frame_num = 0;
    if (dep) dep->key_frame_num = 0;
  } else if (key) {
    // The texture slot decides for both components, but each stores its own frame_num.
    tex->key_frame_num = (int)tex->frame_num;
    if (dep) dep->key_frame_num = (int)dep->frame_num;
  }
}

}  // namespace

void run_encoding_loop(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                       InputParams* p_InpDepth) {
  Component comp[2] = {{p_Vid, p_Inp, p_Inp->NumOfViews, p_Inp->RateControlEnable, false},
                       {nullptr, nullptr, 0, 0, false}};
  // If any condition fails, comp[1].vid stays null, which is what the later steps test to leave
  // depth out.
  const bool with_depth =
      p_Inp->ThreeDVCoding && p_VidDepth && p_InpDepth && p_InpDepth->NumOfViews != 0;
  if (with_depth)
    comp[1] = {p_VidDepth, p_InpDepth, p_InpDepth->NumOfViews, p_InpDepth->RateControlEnable,
               false};
  // Has to precede resolve_order, whose table of used views has MAX_NUM_VIEWS columns.
  for (const Component& c : comp)
    if (c.vid && (c.views < 1 || c.views > MAX_NUM_VIEWS)) reject_order("view count out of range.");

  // With depth, the depth component's list is the one that orders the views of both components.
  const int* order = with_depth ? p_VidDepth->joint_coding_order : p_Vid->joint_coding_order;
  Entry entries[MAX_JOINT_ORDER];
  const int count = resolve_order(order, comp[0].views + comp[1].views, comp, entries);

  const int total_frames = p_Inp->FramesToBeEncoded;
  for (int i = 0; i < total_frames; ++i) {
    comp[0].seen_in_frame = comp[1].seen_in_frame = false;
    for (int k = 0; k < count; ++k) {
      const Entry& entry = entries[k];
      Component& c = comp[entry.component];
      VideoParams* vid = c.vid;
      InputParams* inp = c.inp;
      const int x = entry.view_index;
      const int n = c.views;
      const bool first_of_component = !c.seen_in_frame;
      c.seen_in_frame = true;

      // pic_pos is a global table that the neighbour lookups read, so it must follow the component
      // before any macroblock is coded.
      pic_pos = pic_pos_tables[vid->is_depth ? 1 : 0];
      vid->view_id = entry.view_id;

      // The ring is extended at the component's first entry of the frame, so
      // that no view reads a slot before it is planned.
      if (first_of_component) plan_through(c, i, total_frames);
      CodingOrderPlan* plan = vid->coding_order_plan;
      CodingOrderFrame* ring = n == 1 ? plan->frames : plan->view_frames;
      vid->frame_counter = i;
      // Each frame takes n neighbouring slots. With buffer_frames 8 and n 3, view index 1 of frame
      // 10 is slot (10 % 8) * 3 + 1 = 7.
      vid->coding_order_frame = &ring[(i % plan->buffer_frames) * n + x];
      CodingOrderFrame* f = vid->coding_order_frame;

      vid->vsp_enabled = f->anchor_pic_flag ? inp->VSPAtAnchor[x] : inp->VSPAtNonAnchor[x];
      vid->non_base_texture_view = (x != 0 && entry.component == 0);

      int qp;
      // Only view index 0 uses the planned QP and the configured rate control; the other views
      // follow with a fixed offset.
      if (x == 0) {
        qp = f->qp;
        inp->RateControlEnable = c.configured_rc;
      } else {
        // The base is taken once per frame, at view index 1, and reused by higher indices, so view
        // 1 should come before them in the order. A base of 30 and an offset of 3 give QP 33.
        if (x == 1) vid->view_qp_base = vid->average_frame_qp;
        qp = inp->view_qp_offset[x] + vid->view_qp_base;
        inp->RateControlEnable = 0;
      }
      qp = clip_qp(qp, -vid->QpBdOffsetY);
      vid->qp = qp;
      // Written back so that the slot holds the QP in use after the offset and clipping.
      f->qp = qp;

      // The plan can hold pictures beyond the end of the sequence; with 10 frames, display indices
      // 0 to 9 are coded and 10 is skipped.
      if (f->display_index < inp->FramesToBeEncoded)
        code_entry(comp, entry.component, i, first_of_component, comp[0].views);
    }
    // Runs after the whole inner loop, when frame_num of both components is settled for this
    // frame.
    update_key_frame_num(comp);
  }

  // The last view visited may have left rate control switched off.
  for (Component& c : comp)
    if (c.vid) c.inp->RateControlEnable = c.configured_rc;
}

int coded_frames_of_source(int source_frames, int frame_skip, int pulldown) {
  if (source_frames < 1) return 0;
  // The last input frame number whose reads stay inside the source: 3:2
  // pulldown reads frames (4n + 1) / 5 or (4n + 2) / 5, and (4n + 3) / 5.
  const int64_t n = source_frames;
  // Pulldown needs (4m + 3) / 5 <= n - 1, so m <= (5n - 4) / 4. Four source frames allow inputs 0
  // to 4; with FrameSkip 1, inputs 0, 2 and 4 are coded, 3 frames. The 64-bit type keeps 5 * n
  // from overflowing.
  const int64_t last_input = pulldown ? (5 * n - 4) / 4 : n - 1;
  const int64_t frames = last_input / ((int64_t)frame_skip + 1) + 1;
  return frames > INT_MAX ? INT_MAX : (int)frames;
}

void fit_frames_to_sources(VideoParams* p_Vid, InputParams* p_Inp, VideoParams* p_VidDepth,
                           InputParams* p_InpDepth) {
  VideoParams* vids[2] = {p_Vid, p_VidDepth};
  InputParams* inps[2] = {p_Inp, p_InpDepth};
  int frames = INT_MAX, held = 0, wanted = 0;
  const InputParams* short_inp = nullptr;
  const SourceFile* short_file = nullptr;
  for (int c = 0; c < 2; ++c) {
    InputParams* inp = inps[c];
    if (!vids[c] || !inp) continue;
    wanted = std::max(wanted, inp->FramesToBeEncoded);
    for (int v = 0; v < std::min(inp->NumOfViews, MAX_NUM_VIEWS); ++v) {
      SourceFile* sf = &inp->input_file[v];
      const int n = count_source_frames(sf, &inp->source_format, inp->InputHeaderLength,
                                        inp->StartFrame, true);
      const int coded = coded_frames_of_source(n, inp->FrameSkip, inp->Enable32Pulldown);
      // Strictly less, so among equally short sources the messages name the first one.
      if (coded < frames) {
        frames = coded;
        held = n;
        short_inp = inp;
        short_file = sf;
      }
    }
  }
  if (!short_file) return;
  if (frames < 1) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "Not enough frames to encode (0): input file %.200s holds %d frames from StartFrame "
             "%d.",
             short_file->file_name, std::max(held, 0), short_inp->StartFrame);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  // Every source is long enough: the configured counts and the existing plans stay.
  if (frames >= wanted) return;
  fprintf(stderr,
          "Warning: input file %s holds %d frames from StartFrame %d: %d frames of every view are "
          "coded, not %d\n",
          short_file->file_name, held, short_inp->StartFrame, frames, wanted);
  for (int c = 0; c < 2; ++c) {
    if (!vids[c] || !inps[c]) continue;
    inps[c]->FramesToBeEncoded = frames;
    // The old plan was laid out for the old frame count. Freeing it invalidates pointers to its
    // slots, so this must not happen while the loop runs.
    if (vids[c]->coding_order_plan) {
      free_seq_structure(vids[c]->coding_order_plan);
      vids[c]->coding_order_plan = init_seq_structure(vids[c], inps[c], nullptr);
    }
  }
}

void set_frame_coding_params(VideoParams* p_Vid, InputParams* p_Inp, int frame_index) {
  CodingOrderFrame* f = p_Vid->coding_order_frame;
  CodingOrderPlan* plan = p_Vid->coding_order_plan;

  // Goes first because it is handed the slot f, and everything below reads its values from f.
  if (p_Inp->ExplicitSeqCoding) {
    ExplicitSeqInfo* info = p_Vid->explicit_seq_info;
    standin_ReadExplicitSeqFile(info, p_Vid->explicit_seq_file, frame_index);
    if (info && info->frames && info->frame_count > 0)
      standin_apply_explicit_frame(&info->frames[frame_index % info->frame_count], p_Inp, f,
                                   plan->slices_per_picture);
  }

  p_Vid->frame_no = f->display_index;
  // Display index 3 with FrameSkip 2 reads input frame 9.
  p_Vid->input_frame_no = f->display_index * (p_Inp->FrameSkip + 1);

  apply_slice_type(p_Vid, p_Inp, f->slice_type == SI_SLICE ? SP_SLICE : f->slice_type);
  p_Vid->nal_reference_idc = f->nal_reference_idc;

  if (p_Vid->pic_order_cnt_type == 1)
    compute_poc_type1_deltas(p_Vid, p_Inp, f);
  else
    compute_frame_poc(p_Vid, p_Inp, f);

  if (f->idr_flag) p_Vid->frame_num = 0;

  if (p_Inp->RateControlEnable && p_Vid->slice_type == I_SLICE) init_rc_gop(p_Vid, p_Inp);

  // With NumFramesInELayerSubSeq 2 the period is 3, so frames 0, 3 and 6 after the last start
  // belong to the base layer. A period of zero or less puts every frame there and avoids the
  // modulo.
  const int period = p_Inp->NumFramesInELayerSubSeq + 1;
  p_Vid->subseq_base_layer =
      period <= 0 || (p_Vid->frame_counter - p_Vid->last_subseq_start_frame) % period == 0;
}

float closing_bit_rate(float frame_rate, int64_t bits, int64_t pictures, int views) {
  // Integer division drops an incomplete set of views: 101 pictures of 2 views count as 50. At 30
  // frames/s, 1000000 bits then give 600 kbit/s.
  const int64_t per_view = views > 0 ? pictures / views : 0;
  if (per_view <= 0) return 0.0f;
  return frame_rate * (float)bits / (float)per_view / 1000.0f;
}
