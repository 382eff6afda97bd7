// Coding-order planning: the ring of planned frames of a component (slice
// type, display index, IDR flag, nal_reference_idc, QP, hierarchy layer and
// temporal id, per view the MVC anchor and inter-view flags), the B-frame and
// intra patterns it is built from, the joint texture/depth order of a frame,
// and the picture order counts of the current frame.
//
// Slice types are 0 P, 1 B, 2 I, 3 SP, 4 SI.
#pragma once
#include "exit_codes.h"

#include <cstdint>

struct VideoParams;
struct InputParams;

// Exit code of an invalid 3DVCodingOrder.
constexpr int CODING_ORDER_ERROR = EXIT_PICTURE_STRUCTURE;
// Exit code of a plan record that cannot be allocated.
constexpr int CODING_ORDER_ALLOC_ERROR = 1;

// One frame of a pattern, in coding order.
struct PatternEntry {
  int disp_offset;  // display index relative to the pattern's start
  int slice_type;
  int nal_reference_idc;  // 0..3
  int hierarchy_layer;    // 0 for the key frame
  int qp_offset;          // added to the configured QP of the slice type
  int random_access;      // 1 only for the I frame that opens an intra pattern
  int temporal_id;
};

// A fixed run of frames: a B-frame pattern (key frame and the B frames shown
// before it) or an intra pattern.
struct GopPattern {
  int frame_count;
  int layer_count;
  PatternEntry* entries;  // frame_count entries in coding order
};

// One B-group frame of the explicit hierarchy (ExplicitHierarchyFormat); the
// explicit-hierarchy reader fills VideoParams::gop_structure with these.
struct GopStructureEntry {
  int slice_type;  // 0 P, 1 B, 2 I
  int display_order;
  int reference_mark;  // 1 reference, 0 not
  int qp_value;
  int temporal_layer;
};

// One picture (frame or field) of a planned frame.
struct CodingOrderPicture {
  int idr_flag;
  int nal_reference_idc;
  int slice_count;     // slice entries in use
  int slice_capacity;  // slice entries allocated
  int* slice_types;    // one slice type per slice entry
};

// One planned frame (base view), or one view of it.
struct CodingOrderFrame {
  int slice_type;
  int idr_flag;
  int nal_reference_idc;
  int display_index;  // the input frame of this picture
  int qp_offset;
  int qp;  // configured QP of the slice type + qp_offset; the main loop writes the final QP back
  int hierarchy_layer;
  int random_access;
  int pattern_pos;  // position inside its pattern
  int temporal_id;
  GopPattern* pattern;  // the pattern it came from
  // View entries only.
  int base_slice_type;  // slice type of the base view's frame
  int view_id;
  int inter_view_flag;
  int anchor_pic_flag;
  // PicInterlace 0: frame_pic only; 1: the two fields only; 2: all three.
  CodingOrderPicture* frame_pic;
  CodingOrderPicture* top_pic;
  CodingOrderPicture* bottom_pic;
};

// The coding-order plan of one component.
struct CodingOrderPlan {
  int buffer_frames;  // R, the length of the frame ring
  int num_b_patterns;
  GopPattern* b_patterns;  // pattern j has j + 1 frames
  int num_intra_patterns;
  GopPattern* intra_patterns;
  int last_ra_coded, last_ra_disp;  // last random-access I frame
  int last_idr_disp;
  int last_i_coded, last_i_disp;    // last I frame, IDR included
  int last_sp_coded, last_sp_disp;  // last SP/SI frame, IDR included
  int last_key_nonref;              // the last layer-0 frame planned has nal_reference_idc 0
  int frames_to_plan;               // frames the current extension plans
  int next_frame;                   // coding index of the first frame not yet planned
  int slices_per_picture;
  CodingOrderFrame* frames;       // R frames of the base view
  int num_view_frames;            // R x NumOfViews
  CodingOrderFrame* view_frames;  // slot (i mod R) x NumOfViews + x
  int pic_interlace;              // PicInterlace the pictures were allocated for
  int stop_planning;              // the current extension waits for a fuller window
  int sequence_end;               // min(FramesToBeEncoded, total) of the current extension
};

// --- Set-up and release ---

// Builds the plan of a component and plans the first window; adds the bytes
// allocated to *bytes. Writes R back into FrmStructBufferLength.
CodingOrderPlan* init_seq_structure(VideoParams* p_Vid, InputParams* p_Inp, int64_t* bytes);
// Frees the plan (null allowed).
void free_seq_structure(CodingOrderPlan* plan);

// Frame records of a ring, each with the pictures PicInterlace calls for.
CodingOrderFrame* alloc_frame_buffer(int count, int pic_interlace, int slices_per_picture,
                                     int64_t* bytes);
void free_frame_buffer(CodingOrderFrame* frames, int count);
CodingOrderPicture* alloc_pic_struct(int slices_per_picture, int64_t* bytes);

// Patterns (called by init_seq_structure; exposed for tests).
void build_b_patterns(VideoParams* p_Vid, InputParams* p_Inp, CodingOrderPlan* plan,
                      int64_t* bytes);
void build_intra_patterns(InputParams* p_Inp, CodingOrderPlan* plan, int64_t* bytes);
// Index of the largest B pattern that fits `available` frames (0 when none).
int choose_b_pattern(const InputParams* p_Inp, const CodingOrderPlan* plan, int available);

// --- Due tests (coding index a, w frames available, whole-sequence form) ---
int is_idr_due(const InputParams* p_Inp, const CodingOrderPlan* plan, int a, int w, int whole);
int is_intra_due(const InputParams* p_Inp, const CodingOrderPlan* plan, int a, int w, int whole);
int is_sp_due(const InputParams* p_Inp, const CodingOrderPlan* plan, int a, int w, int whole);
// First i in 0 .. count - 1 at which coding index a + i is due for an IDR,
// intra or SP frame (whole-sequence form); -1 when none is.
int frames_until_forced_intra(const InputParams* p_Inp, const CodingOrderPlan* plan, int a,
                              int count);

// --- Extension ---

// Kinds of plan_intra_gop / fill_coding_order_frame.
enum CodingOrderKind { KIND_REGULAR = 0, KIND_IDR = 1, KIND_INTRA = 2, KIND_SP = 3 };

// Plans from next_frame on: at most `window` frames and never beyond `total`.
void extend_coding_order(VideoParams* p_Vid, InputParams* p_Inp, CodingOrderPlan* plan, int window,
                         int total);
// Regular B patterns from coding index a (s frames already planned in this
// extension); returns the frames planned.
int plan_regular_gops(VideoParams* p_Vid, InputParams* p_Inp, CodingOrderPlan* plan, int a, int s);
// An intra pattern from coding index a; r is the due test's result; returns
// the frames planned (0 when planning stops).
int plan_intra_gop(VideoParams* p_Vid, InputParams* p_Inp, CodingOrderPlan* plan, int a, int s,
                   int r, int kind);
// Fills ring frame `frame` from entry k of `pattern` planned from coding index a.
void fill_coding_order_frame(InputParams* p_Inp, CodingOrderPlan* plan, CodingOrderFrame* frame,
                             GopPattern* pattern, int k, int a, int kind);
// Fills a picture of `frame` with `slice_count` slice entries (capped at the
// picture's capacity).
void fill_coding_order_picture(const InputParams* p_Inp, CodingOrderPicture* picture,
                               const CodingOrderFrame* frame, int is_bottom, int slice_count);

// --- Views ---

// Copies the base frames of coding indices first .. end - 1 into view_frames.
void replicate_coding_order_for_views(VideoParams* p_Vid, InputParams* p_Inp, CodingOrderPlan* plan,
                                      int first, int end);
void copy_frame_to_view(const InputParams* p_Inp, const CodingOrderPlan* plan,
                        const CodingOrderFrame* base, CodingOrderFrame* view, int x);

// --- Joint coding order ---

// Texture: joint_coding_order = view_ids. Depth: parses the texture
// component's 3DVCodingOrder (entry e >= 0 texture view id e, e < 0 depth view
// id ~e). An invalid text ends the run with CODING_ORDER_ERROR.
void parse_3dv_coding_order(VideoParams* p_Vid, InputParams* p_Inp);
// Entries of the joint order of a depth component: texture + depth NumOfViews.
int joint_coding_order_length(const VideoParams* p_Vid, const InputParams* p_Inp);

// --- Picture order count ---

// toppoc, bottompoc and framepoc of the current frame (POC types 0 and 2).
void compute_frame_poc(VideoParams* p_Vid, InputParams* p_Inp, const CodingOrderFrame* frame);
// POC type 1: the POC and delta_pic_order_cnt[0] against the expected POC
// for the current frame_num.
void compute_poc_type1_deltas(VideoParams* p_Vid, InputParams* p_Inp,
                              const CodingOrderFrame* frame);
// The POC type 1 sequence values of a component.
void set_poc_type1_params(VideoParams* p_Vid);

// --- Changes after planning ---

// Sets the frame's slice type and refills frame_pic with slice_count entries.
void change_frame_slice_type(InputParams* p_Inp, CodingOrderFrame* frame, int slice_type,
                             int slice_count);
