// Subset sequence parameter sets with the multiview and 3D-video extensions,
// depth parameter sets and the acquisition information they carry.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image.h"
#include "3dv_acquisition.h"
#include "decoder.h"
#include "fatal.h"
#include "memalloc.h"
#include "parset.h"
#include "scope_release.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// Upper bound of every view id read here. It also bounds the camera order and the counts of target
// views, where the coded value itself is compared: 1023 is accepted and 1024 refuses the set.
constexpr int MAX_VIEW_ID = 1023;
// Limits a count, while the stream codes the count minus one, so the reader compares with 63.
// MAX_OPERATION_POINTS is used the same way, for the points of one level and for those of the MVC
// VUI.
constexpr int MAX_LEVEL_VALUES = 64;
constexpr int MAX_OPERATION_POINTS = 1024;
// The model holds a fixed 0 before the first coded point and another after the last one, so two
// entries of the array are not available to coded points.
constexpr int MAX_NONLINEAR_DEPTH_POINTS = NONLINEAR_DEPTH_MODEL_SIZE - 2;

// Returns zeroed memory that the caller owns and releases with free. The zeroes matter: rows not
// read yet stay null and counts stay 0, which lets free_subset_sps clean up a set that was refused
// half way.
template <typename T>
T* alloc_array(int64_t count, const char* label) {
  // A count of 0 still asks for one element, because calloc may return null for an empty request
  // and null is taken here as out of memory.
  T* p = (T*)calloc((size_t)(count > 0 ? count : 1), sizeof(T));
  if (!p) exit_out_of_memory(label);
  return p;
}

// A count of entries of at least one bit each must fit the bits left.
bool count_fits(const char* name, int64_t count, const Bitstream* s) {
  // Callers test the count before they allocate, so a short set with a huge count is refused
  // without reserving memory for it. With 40 bits left, a count of 41 is refused.
  if (count <= rbsp_bits_left(s)) return true;
  printf("%s: %" PRId64 " entries do not fit the RBSP; the parameter set is ignored\n", name,
         count);
  return false;
}

// Reads one reference list of one view: a count, then that many view ids. It compares them with
// sub->view_id, so the ids of all views must have been read before. Count and list go into the row
// of the given view; false refuses the whole set.
bool read_ref_list(SubsetSeqParamSet* sub, Bitstream* s, int view, const char* count_name,
                   const char* ref_name, int* counts, int** lists, const char* label) {
  // A view can refer to at most the other views of the set, and to no more than 15: with 4 views
  // the limit is 3, with 20 views it is 15.
  const int max_refs = sub->num_views_minus1 < 15 ? sub->num_views_minus1 : 15;
  const int n = read_ue_element(count_name, s);
  if (!parset_value_in_range(count_name, n, 0, max_refs)) return false;
  counts[view] = n;
  // An empty list leaves its row null, so the count has to be looked at before the row is used.
  if (n == 0) return true;
  // The row is stored in the set before its entries are read. If an entry is refused below,
  // free_subset_sps still finds the row and releases it.
  lists[view] = alloc_array<int>(n, label);
  for (int j = 0; j < n; ++j) {
    const int ref = read_ue_element(ref_name, s);
    bool known = false;
    // References are coded as view ids, not as view indices, so the value is searched among the
    // ids of the set. With ids {0, 5, 2}, a reference 5 is accepted and a reference 1 refuses the
    // set.
    for (int k = 0; k <= sub->num_views_minus1; ++k) known |= sub->view_id[k] == ref;
    if (!known) {
      printf("%s %d of view %d names no view of the set; the parameter set is ignored\n", ref_name,
             ref, view);
      return false;
    }
    lists[view][j] = ref;
  }
  return true;
}

// Frees n rows and then the array of rows. A null array is accepted, and so are null rows, since
// free ignores null; both occur when a set was refused before it was read completely.
void free_int_rows(int** rows, int n) {
  if (!rows) return;
  for (int i = 0; i < n; ++i) free(rows[i]);
  free(rows);
}

// Empties one slot of the DPS table. active_dps is cleared first when it points at this entry,
// otherwise it would be left pointing at released memory. An empty slot is left as it is.
void release_dps_entry(VideoParams* p_Vid, int id) {
  DepthParamSet* old = p_Vid->dps_table[id];
  if (!old) return;
  if (p_Vid->active_dps == old) p_Vid->active_dps = nullptr;
  ReleaseDPS(old);
  p_Vid->dps_table[id] = nullptr;
}

// Mantissa length of a view's coded value.
int mantissa_length(const AcquisitionElement* e, int exponent) {
  // Without precision mode the length is the same for each view. With it the length follows from
  // the exponent and the precision, so the exponent of a view must be known before its mantissa
  // can be read.
  if (!e->prec_mode) return e->fixed_mantissa_len;
  return acquisition_precision_mantissa_len(exponent, e->prec);
}

// Copies an element that was not coded from its source, but keeps the update_flag just read for
// the target. Without that the copy would take over the source's flag and claim that the element
// was coded in this set.
void copy_element_keeping_flag(AcquisitionElement* dst, const AcquisitionElement* src) {
  // In the SPS extension the target is its own copy source, so an element not coded simply keeps
  // the value that init_acquisition_info gave it.
  if (dst == src) return;
  const byte present = dst->update_flag;
  *dst = *src;
  dst->update_flag = present;
}

// Opens the camera log and writes its heading when the first depth subset SPS is applied. Later
// calls return early, so the heading appears once. No configured name means no log; a file that
// cannot be opened is a fatal error.
void open_camera_log(VideoParams* p_Vid) {
  const char* name = p_Vid->p_Inp ? p_Vid->p_Inp->CameraFile : "";
  if (!name[0] || p_Vid->camera_log) return;  // one log per run
  p_Vid->camera_log = fopen(name, "wb");
  if (!p_Vid->camera_log) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %s", name);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  fprintf(p_Vid->camera_log,
          "#ViewNum    StartFrame   EndFrame  FocalLength        Position       CShift         "
          "ZNear           ZFar\n");
}

// Settings of a depth (has_depth 1) or texture subset SPS for the picture Parts.
void apply_subset_sps(VideoParams* p_Vid, SubsetSeqParamSet* sub, Sps3dvExtension* ext,
                      bool ext_read) {
  const SeqParamSet* sps = &sub->sps;
  // The caller makes sure that the set has views, so n is at least 1 here.
  const int n = sub->num_views_minus1 + 1;
  // Sizes are coded in macroblocks minus one: a coded width of 63 gives (63 + 1) * 16 = 1024 luma
  // samples.
  const int width = ((int)sps->pic_width_in_mbs_minus1 + 1) * 16;
  const int height = ((int)sps->pic_height_in_map_units_minus1 + 1) * 16;
  const int cf = sps->chroma_format_idc;
  if (sub->has_depth) {
    build_component_order(p_Vid, ext->texture_voidx_delta, n);
    open_camera_log(p_Vid);
    p_Vid->depth_coding_present = 1;
    // Number of different depth sample values: bit_depth_luma_minus8 of 0 gives 1 << 8 = 256.
    p_Vid->depth_value_count = 1 << (sps->bit_depth_luma_minus8 + 8);
    p_Vid->depth_seq_width = width;
    p_Vid->depth_seq_height = height;
    // Monochrome has no chroma planes, so the chroma sizes keep their former values and must not
    // be used with chroma_format_idc 0.
    if (cf != 0) {
      p_Vid->depth_seq_chroma_width = width * CHROMA_WIDTH_FACTOR[cf] / 16;
      p_Vid->depth_seq_chroma_height = height * CHROMA_HEIGHT_FACTOR[cf] / 16;
    }
    p_Vid->inloop_jvf_flag = ext->inloop_jvf_flag;
    // The threshold is coded only for flag value 1. For the other values p_Vid keeps the threshold
    // it had.
    if (ext->inloop_jvf_flag == 1) p_Vid->jvf_threshold = ext->thres_for_jvf;
    for (int i = 0; i < n; ++i) p_Vid->depth_view_ids[i] = sub->view_id[i];
    p_Vid->slice_header_prediction = ext->slice_header_prediction;
    p_Vid->inside_view_mvp = ext->inside_view_mvp;
    p_Vid->depth_intra_skip_prediction = ext->depth_intra_skip_prediction;
    p_Vid->PSIP = ext->PSIP;
    p_Vid->nonlinear_depth_num = ext->nonlinear_depth_num;
    memcpy(p_Vid->nonlinear_depth_model, ext->nonlinear_depth_model, NONLINEAR_DEPTH_MODEL_SIZE);
  } else {
    // The table entry of the extension outlives a single set, so its flag counts only when the
    // extension was read together with this SPS. Otherwise a flag from an earlier set with the
    // same id would be applied.
    p_Vid->alc_enabled_in_sps = ext_read ? ext->enable_alc_encoder_flag : 0;
    p_Vid->texture_seq_width = width;
    p_Vid->texture_seq_height = height;
    if (cf != 0) {
      p_Vid->texture_seq_chroma_width = width * CHROMA_WIDTH_FACTOR[cf] / 16;
      p_Vid->texture_seq_chroma_height = height * CHROMA_HEIGHT_FACTOR[cf] / 16;
    }
    for (int i = 0; i < n; ++i) p_Vid->texture_view_ids[i] = sub->view_id[i];
  }
}

}  // namespace

// ---------------------------------------------------------------- component order

void build_component_order(VideoParams* p_Vid, const int* texture_voidx_delta, int num_views) {
  // t and d count the texture and depth views placed so far and slot is the next position. Before
  // depth view d come texture_voidx_delta[d] texture views; texture views left over follow the
  // last depth view. For 3 views, deltas {2, 0, 1} give T0 T1 D0 D1 T2 D2 and {1, 0, 0} give T0 D0
  // D1 D2 T1 T2.
  int t = 0, d = 0, slot = 0;
  const int slots = 2 * num_views;
  while (slot < slots) {
    if (d < num_views) {
      // The slot limit keeps the writes within 2 * num_views entries whatever the deltas are. That
      // t stays below num_views depends on the deltas adding up to at most num_views, which
      // read_sps_3dv_extension checks as it reads them.
      for (int k = 0; k < texture_voidx_delta[d] && slot < slots; ++k, ++slot) {
        p_Vid->component_index[slot] = t++;
        p_Vid->component_is_depth[slot] = 0;
      }
      if (slot < slots) {
        p_Vid->component_index[slot] = d;
        p_Vid->component_is_depth[slot] = 1;
        ++slot;
      }
      ++d;
    } else {
      p_Vid->component_index[slot] = t++;
      p_Vid->component_is_depth[slot] = 0;
      ++slot;
    }
  }
}

// ---------------------------------------------------------------- tables

void reset_subset_sps_table(SubsetSeqParamSet* table, int n) {
  // Overwrites the entries without releasing anything, so it is meant for a table that owns no
  // arrays yet; a used entry goes through free_subset_sps. The counts become -1 because 0 would
  // mean one view, one level or one operation point, and the free function would then treat the
  // arrays as present.
  for (int i = 0; i < n; ++i) {
    memset(&table[i], 0, sizeof(table[i]));
    table[i].sps.seq_parameter_set_id = -1;
    table[i].num_views_minus1 = -1;
    table[i].num_level_values_signalled_minus1 = -1;
    table[i].MVCVUIParams.vui_mvc_num_ops_minus1 = -1;
    table[i].has_depth = 0;
  }
}

// The acquisition records are made when an extension is first read.
void init_sps_3dv_extensions(Sps3dvExtension* table, int n) {
  // Clears the acquisition_info pointer without freeing it, so a table in use must first go
  // through free_sps_3dv_extension. The null pointer makes read_sps_3dv_extension create the
  // record.
  for (int i = 0; i < n; ++i) memset(&table[i], 0, sizeof(table[i]));
}

// Releases the arrays of the views, the levels and the MVC VUI and marks each group as absent with
// a count of -1, so a second call does nothing more. It also works on a set refused part way. The
// valid flag is left alone; read_subset_seq_parameter_set clears it.
void free_subset_sps(SubsetSeqParamSet* sub) {
  if (sub->num_views_minus1 >= 0) {
    // The row counts come from num_views_minus1, so it is reset only after the rows are freed.
    const int n = sub->num_views_minus1 + 1;
    sub->sps.seq_parameter_set_id = -1;
    free(sub->view_id);
    free(sub->num_anchor_refs_l0);
    free(sub->num_anchor_refs_l1);
    free_int_rows(sub->anchor_ref_l0, n);
    free_int_rows(sub->anchor_ref_l1, n);
    free(sub->num_non_anchor_refs_l0);
    free(sub->num_non_anchor_refs_l1);
    free_int_rows(sub->non_anchor_ref_l0, n);
    free_int_rows(sub->non_anchor_ref_l1, n);
    sub->view_id = sub->num_anchor_refs_l0 = sub->num_anchor_refs_l1 = nullptr;
    sub->num_non_anchor_refs_l0 = sub->num_non_anchor_refs_l1 = nullptr;
    sub->anchor_ref_l0 = sub->anchor_ref_l1 = nullptr;
    sub->non_anchor_ref_l0 = sub->non_anchor_ref_l1 = nullptr;
    // The level arrays exist only once the level count was accepted. A set refused in its
    // reference lists still has -1 here, and its level pointers are null from the table reset or
    // the previous release.
    if (sub->num_level_values_signalled_minus1 >= 0) {
      const int levels = sub->num_level_values_signalled_minus1 + 1;
      for (int i = 0; i < levels; ++i) {
        // Three levels deep: signalled level, operation point, target views. A level that was not
        // reached has a null row and is skipped. num_applicable_ops_minus1 gives the number of
        // rows, so it must be freed after this loop.
        if (sub->applicable_op_target_view_id && sub->applicable_op_target_view_id[i])
          free_int_rows(sub->applicable_op_target_view_id[i],
                        sub->num_applicable_ops_minus1[i] + 1);
      }
      free(sub->applicable_op_target_view_id);
      free_int_rows(sub->applicable_op_temporal_id, levels);
      free_int_rows(sub->applicable_op_num_target_views_minus1, levels);
      free_int_rows(sub->applicable_op_num_views_minus1, levels);
      free(sub->level_idc);
      free(sub->num_applicable_ops_minus1);
    }
    sub->applicable_op_target_view_id = nullptr;
    sub->applicable_op_temporal_id = nullptr;
    sub->applicable_op_num_target_views_minus1 = nullptr;
    sub->applicable_op_num_views_minus1 = nullptr;
    sub->level_idc = nullptr;
    sub->num_applicable_ops_minus1 = nullptr;
    sub->num_views_minus1 = -1;
    sub->num_level_values_signalled_minus1 = -1;
  }
  MvcVuiParams* vui = &sub->MVCVUIParams;
  // Tested apart from the views, because this group has its own count. The memset clears the
  // pointers, and the count then goes back to -1, since the 0 left by memset would stand for one
  // operation point.
  if (vui->vui_mvc_num_ops_minus1 >= 0) {
    free(vui->vui_mvc_temporal_id);
    free(vui->vui_mvc_num_target_output_views_minus1);
    free_int_rows(vui->vui_mvc_view_id, vui->vui_mvc_num_ops_minus1 + 1);
    free(vui->vui_mvc_timing_info_present_flag);
    free(vui->vui_mvc_num_units_in_tick);
    free(vui->vui_mvc_time_scale);
    free(vui->vui_mvc_fixed_frame_rate_flag);
    free(vui->vui_mvc_nal_hrd_parameters_present_flag);
    free(vui->vcl_hrd_parameters_present_flag);
    free(vui->vui_mvc_low_delay_hrd_flag);
    free(vui->vui_mvc_pic_struct_present_flag);
    memset(vui, 0, sizeof(*vui));
    vui->vui_mvc_num_ops_minus1 = -1;
  }
  sub->mvc_vui_parameters_present_flag = 0;
}

void free_sps_3dv_extension(Sps3dvExtension* ext) {
  free_acquisition_info(ext->acquisition_info);
  ext->acquisition_info = nullptr;
}

int find_first_valid_subset_sps(VideoParams* p_Vid, SubsetSeqParamSet** entry) {
  for (int i = 0; i < MAXSPS; ++i) {
    SubsetSeqParamSet* sub = &p_Vid->subset_sps_table[i];
    // The view count is tested as well as is_valid because an SPS of a profile without multiview
    // data can be valid and have no view_id array to read from.
    if (sub->num_views_minus1 >= 0 && sub->sps.is_valid) {
      *entry = sub;
      return sub->view_id[0];
    }
  }
  *entry = nullptr;
  return 0;
}

void free_dps_table(VideoParams* p_Vid) {
  for (int i = 0; i < MAXDPS; ++i) release_dps_entry(p_Vid, i);
  p_Vid->active_dps = nullptr;
}

void init_parameter_set_tables(VideoParams* p_Vid) {
  reset_subset_sps_table(p_Vid->subset_sps_table, MAXSPS);
  init_sps_3dv_extensions(p_Vid->sps_3dv_ext_table, MAXSPS);
}

// Counterpart of init_parameter_set_tables for the end of the run. The active pointers refer to
// table entries, so they are cleared along with the tables.
void free_parameter_set_tables(VideoParams* p_Vid) {
  free_pps_table(p_Vid);
  for (int i = 0; i < MAXSPS; ++i) {
    free_subset_sps(&p_Vid->subset_sps_table[i]);
    free_sps_3dv_extension(&p_Vid->sps_3dv_ext_table[i]);
  }
  free_dps_table(p_Vid);
  p_Vid->active_sps = nullptr;
  p_Vid->active_pps = nullptr;
  p_Vid->active_subset_sps = nullptr;
  p_Vid->active_sps_3dv_ext = nullptr;
}

// ---------------------------------------------------------------- multiview extension

bool init_subset_seq_parameter_set(SubsetSeqParamSet* sub, Bitstream* s) {
  // Reads the multiview part in coded order: view ids, anchor references, non-anchor references,
  // then the operation points of each level. Each count is stored only after its check and
  // directly before its arrays are made. On false the set is partly filled, and the caller has to
  // release it with free_subset_sps.
  const int views_minus1 = read_ue_element("num_views_minus1", s);
  if (!parset_value_in_range("num_views_minus1", views_minus1, 0, MAX_NUM_VIEWS - 1)) return false;
  const int n = views_minus1 + 1;
  sub->num_views_minus1 = views_minus1;
  sub->view_id = alloc_array<int>(n, "init_subset_seq_parameter_set: subset_sps->view_id");
  sub->num_anchor_refs_l0 =
      alloc_array<int>(n, "init_subset_seq_parameter_set: subset_sps->num_anchor_refs_l0");
  sub->num_anchor_refs_l1 =
      alloc_array<int>(n, "init_subset_seq_parameter_set: subset_sps->num_anchor_refs_l1");
  sub->anchor_ref_l0 =
      alloc_array<int*>(n, "init_subset_seq_parameter_set: subset_sps->anchor_ref_l0");
  sub->anchor_ref_l1 =
      alloc_array<int*>(n, "init_subset_seq_parameter_set: subset_sps->anchor_ref_l1");
  sub->num_non_anchor_refs_l0 =
      alloc_array<int>(n, "init_subset_seq_parameter_set: subset_sps->num_non_anchor_refs_l0");
  sub->num_non_anchor_refs_l1 =
      alloc_array<int>(n, "init_subset_seq_parameter_set: subset_sps->num_non_anchor_refs_l1");
  sub->non_anchor_ref_l0 =
      alloc_array<int*>(n, "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l0");
  sub->non_anchor_ref_l1 =
      alloc_array<int*>(n, "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l1");

  for (int i = 0; i < n; ++i) {
    const int id = read_ue_element("view_id", s);
    if (!parset_value_in_range("view_id", id, 0, MAX_VIEW_ID)) return false;
    // Ids must differ, because references and the mapping to views go by id. Comparing with the
    // views before i is enough, as each later id is compared with this one in its turn.
    for (int k = 0; k < i; ++k)
      if (sub->view_id[k] == id) {
        printf("view_id %d is given twice; the parameter set is ignored\n", id);
        return false;
      }
    sub->view_id[i] = id;
  }
  // View 0 has no coded reference lists, so its counts stay 0 and its rows null from the
  // allocation. The anchor lists of all views come before the first non-anchor list, which is why
  // there are two loops.
  for (int i = 1; i < n; ++i) {
    if (!read_ref_list(sub, s, i, "num_anchor_refs_l0", "anchor_ref_l0", sub->num_anchor_refs_l0,
                       sub->anchor_ref_l0,
                       "init_subset_seq_parameter_set: subset_sps->anchor_ref_l0[i]") ||
        !read_ref_list(sub, s, i, "num_anchor_refs_l1", "anchor_ref_l1", sub->num_anchor_refs_l1,
                       sub->anchor_ref_l1,
                       "init_subset_seq_parameter_set: subset_sps->anchor_ref_l1[i]"))
      return false;
  }
  for (int i = 1; i < n; ++i) {
    if (!read_ref_list(sub, s, i, "num_non_anchor_refs_l0", "non_anchor_ref_l0",
                       sub->num_non_anchor_refs_l0, sub->non_anchor_ref_l0,
                       "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l0[i]") ||
        !read_ref_list(sub, s, i, "num_non_anchor_refs_l1", "non_anchor_ref_l1",
                       sub->num_non_anchor_refs_l1, sub->non_anchor_ref_l1,
                       "init_subset_seq_parameter_set: subset_sps->non_anchor_ref_l1[i]"))
      return false;
  }

  const int levels_minus1 = read_ue_element("num_level_values_signalled_minus1", s);
  // Each level takes far more than one bit, so the test against the bits left is a coarse one. It
  // is made before the arrays are allocated.
  if (!parset_value_in_range("num_level_values_signalled_minus1", levels_minus1, 0,
                             MAX_LEVEL_VALUES - 1) ||
      !count_fits("num_level_values_signalled_minus1", levels_minus1 + 1, s))
    return false;
  const int levels = levels_minus1 + 1;
  sub->num_level_values_signalled_minus1 = levels_minus1;
  sub->level_idc = alloc_array<int>(levels, "init_subset_seq_parameter_set: subset_sps->level_idc");
  sub->num_applicable_ops_minus1 = alloc_array<int>(
      levels, "init_subset_seq_parameter_set: subset_sps->num_applicable_ops_minus1");
  sub->applicable_op_temporal_id = alloc_array<int*>(
      levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_temporal_id");
  sub->applicable_op_num_target_views_minus1 = alloc_array<int*>(
      levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_target_views_minus1");
  sub->applicable_op_target_view_id = alloc_array<int**>(
      levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_target_view_id");
  sub->applicable_op_num_views_minus1 = alloc_array<int*>(
      levels, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_views_minus1");
  for (int i = 0; i < levels; ++i) {
    sub->level_idc[i] = read_bits_element(8, "level_idc", s);
    const int ops_minus1 = read_ue_element("num_applicable_ops_minus1", s);
    if (!parset_value_in_range("num_applicable_ops_minus1", ops_minus1, 0,
                               MAX_OPERATION_POINTS - 1) ||
        !count_fits("num_applicable_ops_minus1", ops_minus1 + 1, s))
      return false;
    const int ops = ops_minus1 + 1;
    // Stored before the rows of this level are made, since free_subset_sps takes the number of
    // target view rows from it.
    sub->num_applicable_ops_minus1[i] = ops_minus1;
    sub->applicable_op_temporal_id[i] = alloc_array<int>(
        ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_temporal_id[i]");
    sub->applicable_op_num_target_views_minus1[i] = alloc_array<int>(
        ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_target_views_minus1[i]");
    sub->applicable_op_target_view_id[i] = alloc_array<int*>(
        ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_target_view_id[i]");
    sub->applicable_op_num_views_minus1[i] = alloc_array<int>(
        ops, "init_subset_seq_parameter_set: subset_sps->applicable_op_num_views_minus1[i]");
    for (int j = 0; j < ops; ++j) {
      sub->applicable_op_temporal_id[i][j] = read_bits_element(3, "applicable_op_temporal_id", s);
      const int targets_minus1 = read_ue_element("applicable_op_num_target_views_minus1", s);
      if (!parset_value_in_range("applicable_op_num_target_views_minus1", targets_minus1, 0,
                                 MAX_VIEW_ID) ||
          !count_fits("applicable_op_num_target_views_minus1", targets_minus1 + 1, s))
        return false;
      // The coded value is kept as it is, one less than the number of ids in the row. A value of 2
      // allocates three ids and the loop below reads k = 0, 1 and 2.
      sub->applicable_op_num_target_views_minus1[i][j] = targets_minus1;
      sub->applicable_op_target_view_id[i][j] = alloc_array<int>(
          targets_minus1 + 1,
          "init_subset_seq_parameter_set: subset_sps->applicable_op_target_view_id[i][j]");
      for (int k = 0; k <= targets_minus1; ++k) {
        const int v = read_ue_element("applicable_op_target_view_id", s);
        if (!parset_value_in_range("applicable_op_target_view_id", v, 0, MAX_VIEW_ID)) return false;
        sub->applicable_op_target_view_id[i][j][k] = v;
      }
      const int views = read_ue_element("applicable_op_num_views_minus1", s);
      if (!parset_value_in_range("applicable_op_num_views_minus1", views, 0, MAX_VIEW_ID))
        return false;
      sub->applicable_op_num_views_minus1[i][j] = views;
    }
  }
  return true;
}

// There is one HRD record for the whole MVC VUI. Each call writes into it, so the NAL and VCL
// parameters of all operation points share it and it ends up with those read last.
bool read_mvc_vui_hrd_parameters(MvcVuiParams* vui, Bitstream* s) {
  return read_hrd_parameters(s, &vui->hrd, "");
}

// Reads the VUI part for each operation point into arrays indexed by the point. The count is
// stored before the first array is made, so free_subset_sps can release the arrays when a later
// value is refused.
bool mvc_vui_parameters_extension(MvcVuiParams* vui, Bitstream* s) {
  const int ops_minus1 = read_ue_element("vui_mvc_num_ops_minus1", s);
  if (!parset_value_in_range("vui_mvc_num_ops_minus1", ops_minus1, 0, MAX_OPERATION_POINTS - 1) ||
      !count_fits("vui_mvc_num_ops_minus1", ops_minus1 + 1, s))
    return false;
  const int ops = ops_minus1 + 1;
  vui->vui_mvc_num_ops_minus1 = ops_minus1;
  vui->vui_mvc_temporal_id =
      alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->temporal_id");
  vui->vui_mvc_num_target_output_views_minus1 = alloc_array<int>(
      ops, "mvc_vui_parameters_extension: pMVCVUI->num_target_output_views_minus1");
  vui->vui_mvc_view_id = alloc_array<int*>(ops, "mvc_vui_parameters_extension: pMVCVUI->view_id");
  vui->vui_mvc_timing_info_present_flag =
      alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->timing_info_present_flag");
  vui->vui_mvc_num_units_in_tick =
      alloc_array<int>(ops, "mvc_vui_parameters_extension: pMVCVUI->num_units_in_tick");
  vui->vui_mvc_time_scale =
      alloc_array<int>(ops, "mvc_vui_parameters_extension: pMVCVUI->time_scale");
  vui->vui_mvc_fixed_frame_rate_flag =
      alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->fixed_frame_rate_flag");
  vui->vui_mvc_nal_hrd_parameters_present_flag = alloc_array<byte>(
      ops, "mvc_vui_parameters_extension: pMVCVUI->nal_hrd_parameters_present_flag");
  vui->vcl_hrd_parameters_present_flag = alloc_array<byte>(
      ops, "mvc_vui_parameters_extension: pMVCVUI->vcl_hrd_parameters_present_flag");
  vui->vui_mvc_low_delay_hrd_flag =
      alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->low_delay_hrd_flag");
  vui->vui_mvc_pic_struct_present_flag =
      alloc_array<byte>(ops, "mvc_vui_parameters_extension: pMVCVUI->pic_struct_present_flag");
  for (int i = 0; i < ops; ++i) {
    vui->vui_mvc_temporal_id[i] = (byte)read_bits_element(3, "vui_mvc_temporal_id", s);
    const int targets_minus1 = read_ue_element("vui_mvc_num_target_output_views_minus1", s);
    if (!parset_value_in_range("vui_mvc_num_target_output_views_minus1", targets_minus1, 0,
                               MAX_VIEW_ID) ||
        !count_fits("vui_mvc_num_target_output_views_minus1", targets_minus1 + 1, s))
      return false;
    vui->vui_mvc_num_target_output_views_minus1[i] = targets_minus1;
    vui->vui_mvc_view_id[i] =
        alloc_array<int>(targets_minus1 + 1, "mvc_vui_parameters_extension: pMVCVUI->view_id[i]");
    for (int j = 0; j <= targets_minus1; ++j) {
      const int v = read_ue_element("vui_mvc_view_id", s);
      if (!parset_value_in_range("vui_mvc_view_id", v, 0, MAX_VIEW_ID)) return false;
      vui->vui_mvc_view_id[i][j] = v;
    }
    vui->vui_mvc_timing_info_present_flag[i] =
        (byte)read_flag_element("vui_mvc_timing_info_present_flag", s);
    // Without timing info the tick, time scale and fixed rate entries keep the 0 from the
    // allocation.
    if (vui->vui_mvc_timing_info_present_flag[i]) {
      vui->vui_mvc_num_units_in_tick[i] = read_bits_element(32, "vui_mvc_num_units_in_tick", s);
      vui->vui_mvc_time_scale[i] = read_bits_element(32, "vui_mvc_time_scale", s);
      vui->vui_mvc_fixed_frame_rate_flag[i] =
          (byte)read_flag_element("vui_mvc_fixed_frame_rate_flag", s);
    }
    vui->vui_mvc_nal_hrd_parameters_present_flag[i] =
        (byte)read_flag_element("vui_mvc_nal_hrd_parameters_present_flag", s);
    if (vui->vui_mvc_nal_hrd_parameters_present_flag[i] && !read_mvc_vui_hrd_parameters(vui, s))
      return false;
    vui->vcl_hrd_parameters_present_flag[i] =
        (byte)read_flag_element("vcl_hrd_parameters_present_flag", s);
    if (vui->vcl_hrd_parameters_present_flag[i] && !read_mvc_vui_hrd_parameters(vui, s))
      return false;
    // The low delay flag is coded once for both kinds of HRD parameters, and only when at least
    // one kind is present. Otherwise its entry stays 0.
    if (vui->vui_mvc_nal_hrd_parameters_present_flag[i] || vui->vcl_hrd_parameters_present_flag[i])
      vui->vui_mvc_low_delay_hrd_flag[i] = (byte)read_flag_element("vui_mvc_low_delay_hrd_flag", s);
    vui->vui_mvc_pic_struct_present_flag[i] =
        (byte)read_flag_element("vui_mvc_pic_struct_present_flag", s);
  }
  return true;
}

// ---------------------------------------------------------------- acquisition information

bool read_acquisition_element(AcquisitionInfo* info, AcquisitionElement* e,
                              const AcquisitionElement* ref0, const AcquisitionElement* ref1,
                              Bitstream* s) {
  // Reads the values of one element for the views of info. Direction 2 codes sign, exponent and
  // mantissa directly; directions 0 and 1 predict them from ref0 and ref1, which are not used in
  // direction 2. Needs num_views, pred_direction and, when predicting, pred_weight0 to be set
  // before.
  const int n = info->num_views;
  const int first = e->first_view;
  const int mode = info->pred_direction;
  const int64_t w = info->pred_weight0;
  // Views before the element's first view have no coded value, so their result is set to 0 instead
  // of keeping an old one.
  for (int i = 0; i < first && i < MAX_ACQUISITION_VIEWS; ++i) e->reconstructed_value[i] = 0;
  // The flag says that one value serves all views. It is coded only when at least two views carry
  // the element, since with fewer there is nothing to share.
  e->element_equal_flag =
      n - first >= 2 ? (byte)read_flag_element("3dv_acquisition_info:element_equal_flag", s) : 0;

  // The precision or mantissa length is coded once per element ahead of the views, because it
  // decides how many bits each mantissa takes. A predicted element takes it over from ref0.
  if (mode == 2) {
    if (e->prec_mode) {
      e->prec = read_bits_element(5, "3dv_acquisition_info:prec", s);
    } else {
      // Five bits plus one give 1 to 32, more than the decoder may accept, so the length is
      // checked before it is used to read a mantissa.
      const int len = read_bits_element(5, "3dv_acquisition_infO:matissa_len_minus1", s) + 1;
      if (!parset_value_in_range("3dv_acquisition_info:mantissa_len", len, 1,
                                 MAX_ACQUISITION_MANTISSA_LEN))
        return false;
      e->fixed_mantissa_len = len;
    }
  } else if (e->prec_mode) {
    e->prec = ref0->prec;
  } else {
    e->fixed_mantissa_len = ref0->fixed_mantissa_len;
  }

  // The views are coded from the element's first view on, as the writer codes them.
  const int last = e->element_equal_flag ? first : n - 1;
  for (int i = first; i <= last; ++i) {
    int sign, exponent;
    int64_t mantissa;
    if (mode == 2) {
      sign = read_flag_element("3dv_acquisition_info:sign", s);
      exponent = read_bits_element(e->exponent_size, "3dv_acquisition_info:exponent", s);
      mantissa =
          read_bits_element(mantissa_length(e, exponent), "3dv_acquisition_info:mantissa", s);
    } else {
      // A skipped element takes sign and exponent from ref0 and keeps a difference of 0, so its
      // mantissa is the bare prediction. Otherwise the sign is coded, the exponent may still be
      // taken from ref0, and a signed mantissa difference follows.
      int64_t diff = 0;
      if (read_flag_element("3dv_acquisition_info:element_skip_flag", s)) {
        sign = ref0->sign[i];
        exponent = ref0->exponent[i];
      } else {
        sign = read_flag_element("3dv_acquisition_info:sign", s);
        if (read_flag_element("3dv_acquisition_info:exponent_skip_flag", s))
          exponent = ref0->exponent[i];
        else
          exponent = read_bits_element(e->exponent_size, "3dv_acquisition_info:exponent", s);
        diff = read_se_element("3dv_acquisition_info:mantissa_diff", s);
      }
      // Weighted mean of both references in 64ths, rounded by the 32. With w = 16 and mantissas
      // 100 and 200 it is (1600 + 9600 + 32) >> 6 = 175. With w = 64 the result is the mantissa of
      // ref0. The sum is formed in 64 bits so that long mantissas do not overflow.
      mantissa = diff + ((w * ref0->mantissa[i] + (64 - w) * ref1->mantissa[i] + 32) >> 6);
    }
    const int len = mantissa_length(e, exponent);
    // A difference can push the prediction below 0 or past the length that belongs to this
    // exponent. With 8 bits, 0 to 255 is accepted. The test comes before the cast to int.
    if (mantissa < 0 || mantissa >= ((int64_t)1 << len)) {
      printf("3dv_acquisition_info: mantissa %" PRId64
             " of view %d does not fit %d bits; "
             "the parameter set is ignored\n",
             mantissa, i, len);
      return false;
    }
    e->sign[i] = sign;
    e->exponent[i] = exponent;
    e->mantissa[i] = (int)mantissa;
    e->mantissa_len[i] = len;
    // The decoding works from the fields stored just above, so they must be written first. It
    // fails for an exponent that is not allowed, and the set is then refused.
    if (!decode_acquisition_element(e, i)) {
      printf(
          "3dv_acquisition_info: exponent %d of view %d is not allowed; the parameter set is "
          "ignored\n",
          exponent, i);
      return false;
    }
  }
  // Only the first view was coded; the others get its coded fields as well as its decoded value,
  // because a later DPS may predict from the coded fields of any view.
  if (e->element_equal_flag) {
    for (int i = first + 1; i < n; ++i) {
      e->sign[i] = e->sign[first];
      e->exponent[i] = e->exponent[first];
      e->mantissa[i] = e->mantissa[first];
      e->mantissa_len[i] = e->mantissa_len[first];
      e->reconstructed_value[i] = e->reconstructed_value[first];
    }
  }
  return true;
}

// Reads either the two depth range elements or the five camera elements. The update flags of the
// whole group come first in the stream and the values after them, hence two loops. The element and
// flag tables are matched by index, so they must keep the same order and length as count.
bool read_acquisition_info(AcquisitionInfo* target, const AcquisitionInfo* copy_source,
                           const AcquisitionInfo* ref0, const AcquisitionInfo* ref1, Bitstream* s,
                           int camera_flag) {
  static const int kDepthElements[] = {ACQ_DEPTH_NEAR, ACQ_DEPTH_FAR};
  static const char* const kDepthFlags[] = {"3dv_acquisition_info:depth_near_flag",
                                            "3dv_acquisition_info:depth_far_flag"};
  static const int kCameraElements[] = {ACQ_FOCAL_LENGTH_X, ACQ_FOCAL_LENGTH_Y,
                                        ACQ_PRINCIPAL_POINT_X, ACQ_PRINCIPAL_POINT_Y,
                                        ACQ_TRANSLATION};
  static const char* const kCameraFlags[] = {
      "3dv_acquisition_info:focal_length_x_flag", "3dv_acquisition_info:focal_length_y_flag",
      "3dv_acquisition_info:principal_point_x_flag", "3dv_acquisition_info:principal_point_y_flag",
      "3dv_acquisition_info:translation_flag"};
  const int* elements = camera_flag ? kCameraElements : kDepthElements;
  const char* const* flags = camera_flag ? kCameraFlags : kDepthFlags;
  const int count = camera_flag ? 5 : 2;
  for (int k = 0; k < count; ++k)
    acquisition_element(target, elements[k])->update_flag = (byte)read_flag_element(flags[k], s);
  for (int k = 0; k < count; ++k) {
    AcquisitionElement* e = acquisition_element(target, elements[k]);
    if (e->update_flag) {
      if (!read_acquisition_element(target, e, acquisition_element(ref0, elements[k]),
                                    acquisition_element(ref1, elements[k]), s))
        return false;
    } else {
      copy_element_keeping_flag(e, acquisition_element(copy_source, elements[k]));
    }
  }
  return true;
}

// ---------------------------------------------------------------- 3D-video extension

bool read_sps_3dv_extension(Sps3dvExtension* ext, int num_views, Bitstream* s) {
  // Reads the extension into its table entry. ext->subset_sps has to be set before, since the
  // profile decides which elements are present. valid stays 0 unless the end is reached, so an
  // extension refused half way is not marked as usable.
  const int profile = ext->subset_sps ? ext->subset_sps->sps.profile_idc : 0;
  // The record is made once per table entry and reused by later sets with the same id;
  // free_sps_3dv_extension releases it.
  if (!ext->acquisition_info) {
    get_mem_acquisition_info(&ext->acquisition_info);
    init_acquisition_info(ext->acquisition_info);
  }
  AcquisitionInfo* info = ext->acquisition_info;
  ext->valid = 0;
  // Tools that only the extended profile signals are off unless it sends them.
  ext->inloop_jvf_flag = ext->thres_for_jvf = ext->reduced_resolution = 0;
  ext->slice_header_prediction = ext->inside_view_mvp = 0;
  ext->depth_intra_skip_prediction = ext->PSIP = ext->enable_alc_encoder_flag = 0;
  ext->depth_info_present_flag = read_flag_element("sps_3dv_extension: depth_info_present_flag", s);
  if (ext->depth_info_present_flag) {
    ext->acquisition_idc = read_bits_element(2, "3dv_acquisition_info:2dv_acquisition_idx", s);
    // The camera order is sent with every depth extension, as the writer sends it.
    for (int i = 0; i < num_views; ++i) {
      const int order = read_ue_element("sps_3dv_extension: camera_order", s);
      if (!parset_value_in_range("sps_3dv_extension: camera_order", order, 0, MAX_VIEW_ID))
        return false;
      ext->camera_order[i] = order;
    }
    if (ext->acquisition_idc != 0) {
      // Starts from fresh values, because the record may still hold those of an earlier set.
      // Direction 2 is fixed here: an SPS has no other set to predict from, so info is passed as
      // its own copy source and as both references.
      init_acquisition_info(info);
      info->num_views = num_views;
      info->pred_direction = 2;
      if (!read_acquisition_info(info, info, info, info, s, 0) ||
          !read_acquisition_info(info, info, info, info, s, 1))
        return false;
      if (profile == ThreeDV_EXTEND_HIGH) {
        int total = 0;
        for (int i = 0; i < num_views; ++i) {
          const int delta = read_ue_element("sps_3dv_extension: texture_voidx_delta", s);
          // Each delta may use up only the texture views still left, so the sum cannot exceed
          // num_views. With 3 views and a first delta of 2, the next one may be 0 or 1.
          // build_component_order relies on this.
          if (!parset_value_in_range("sps_3dv_extension: texture_voidx_delta", delta, 0,
                                     num_views - total))
            return false;
          ext->texture_voidx_delta[i] = delta;
          total += delta;
        }
      }
    }
    if (profile == ThreeDV_EXTEND_HIGH) {
      ext->inloop_jvf_flag = read_bits_element(2, "sps_3dv_extension:inloop_jvf_flag", s);
      if (ext->inloop_jvf_flag == 1)
        ext->thres_for_jvf = read_ue_element("sps_3dv_extension:thres_for_jvf", s);
      ext->reduced_resolution = read_flag_element("sps_3dv_extension:reduced_resolution", s);
      ext->slice_header_prediction =
          read_flag_element("sps_3dv_extension:slice_header_prediction", s);
      ext->inside_view_mvp = read_flag_element("sps_3dv_extension:inside_view_mvp", s);
      ext->depth_intra_skip_prediction =
          read_flag_element("sps_3dv_extension:depth_intra_skip_prediction", s);
      ext->PSIP = read_flag_element("sps_3dv_extension:PSIP", s);
      const int points = read_ue_element("sps_3dv_extension:nonlinear_depth_num", s);
      if (!parset_value_in_range("sps_3dv_extension:nonlinear_depth_num", points, 0,
                                 MAX_NONLINEAR_DEPTH_POINTS))
        return false;
      ext->nonlinear_depth_num = points;
      // The coded points are framed by a 0 at both ends: two points with coefficients 5 and 9 give
      // 0, 5, 9, 0. The limit on points leaves room for both end entries.
      ext->nonlinear_depth_model[0] = 0;
      for (int k = 1; k <= points; ++k) {
        const int c = read_ue_element("sps_3dv_extension:nonlinear_depth_coeff", s);
        if (!parset_value_in_range("sps_3dv_extension:nonlinear_depth_coeff", c, 0, 255))
          return false;
        ext->nonlinear_depth_model[k] = (byte)c;
      }
      ext->nonlinear_depth_model[points + 1] = 0;
    } else {
      ext->nonlinear_depth_num = 0;
      ext->nonlinear_depth_model[0] = 0;
    }
  } else if (profile == ThreeDV_EXTEND_HIGH) {
    ext->enable_alc_encoder_flag =
        read_flag_element("sps_3dv_extension:enable_alc_encoder_flag", s);
  }
  ext->valid = 1;
  return true;
}

// ---------------------------------------------------------------- subset SPS

int read_subset_seq_parameter_set(VideoParams* p_Vid, SliceDataPartition* partition, int* id_out) {
  Bitstream* s = partition->bitstream;
  const int start = s->bit_pos;
  // The SPS part is parsed into a temporary set, so a refused one leaves the table entry
  // untouched. ScopeRelease covers the early return; after the copy the temporary is released by
  // hand.
  SeqParamSet* sps = AllocSPS();
  ScopeRelease release_sps([&] { ReleaseSPS(sps); });
  read_seq_parameter_set(p_Vid, partition, sps);
  const int id = sps->seq_parameter_set_id;
  *id_out = -1;
  if (!sps->is_valid) return s->bit_pos - start;  // refused: the table keeps what it had
  *id_out = id;
  SubsetSeqParamSet* sub = &p_Vid->subset_sps_table[id];
  // The active set changes content: the picture being decoded ends first.
  if (p_Vid->active_sps == &sub->sps && !CompareSPS(&sub->sps, sps)) {
    if (p_Vid->dec_picture) finish_picture(p_Vid, &p_Vid->dec_picture);
    p_Vid->active_sps = nullptr;
  }
  // Must come before the new SPS is copied in, because free_subset_sps sets the id of the entry to
  // -1. It also brings the view count back to -1, which the tests further down use to tell whether
  // views were read.
  if (sub->valid || sub->num_views_minus1 >= 0) free_subset_sps(sub);
  sub->sps = *sps;
  sub->valid = 0;
  sub->has_depth = 0;
  release_sps.disarm();
  ReleaseSPS(sps);

  bool ok = true;
  bool ext_read = false;
  Sps3dvExtension* ext = &p_Vid->sps_3dv_ext_table[id];
  const int profile = sub->sps.profile_idc;
  if (is_multiview_profile(profile)) {
    sub->bit_equal_to_one = read_flag_element("bit_equal_to_one", s);
    if (sub->bit_equal_to_one != 1) {
      printf("\nbit_equal_to_one is not equal to 1!\n");
      ok = false;
    }
    ok = ok && init_subset_seq_parameter_set(sub, s);
    if (ok && is_3dv_profile(profile)) {
      // Set before the call, as read_sps_3dv_extension looks up the profile through this pointer.
      ext->subset_sps = sub;
      ok = read_sps_3dv_extension(ext, sub->num_views_minus1 + 1, s);
      ext_read = ok;
      if (ok) {
        // Entry 0 of the DPS table is built from the acquisition data of the SPS.
        // read_depth_parameter_set refuses to work without it, copies elements not coded from it
        // and may also predict from it.
        release_dps_entry(p_Vid, 0);
        DepthParamSet* base = AllocDPS();
        copy_acquisition_element_tables(base->acquisition_info, ext->acquisition_info);
        p_Vid->dps_table[0] = base;
        sub->has_depth = ext->depth_info_present_flag;
        sub->sps.layer = sub->has_depth;
      }
    }
    if (ok) {
      sub->mvc_vui_parameters_present_flag =
          read_flag_element("mvc_vui_parameters_present_flag", s);
      if (sub->mvc_vui_parameters_present_flag)
        ok = mvc_vui_parameters_extension(&sub->MVCVUIParams, s);
    }
  }
  // Applied only when the multiview part and the VUI were accepted. A profile without multiview
  // data has no views and leaves the settings in p_Vid unchanged.
  if (ok && sub->num_views_minus1 >= 0) apply_subset_sps(p_Vid, sub, ext, ext_read);
  if (ok) {
    if (read_flag_element("additional_extension2_flag", s) == 1) {
      // Extension data of unknown meaning is read bit by bit up to the end of the RBSP data and
      // dropped.
      while (has_more_rbsp_data(s->streamBuffer, s->bit_pos, s->length))
        read_flag_element("additional_extension2_flag", s);
    }
    sub->valid = 1;
  } else {
    // A refused set leaves its entry empty.
    if (p_Vid->active_sps == &sub->sps) {
      if (p_Vid->dec_picture) finish_picture(p_Vid, &p_Vid->dec_picture);
      p_Vid->active_sps = nullptr;
    }
    free_subset_sps(sub);
    sub->sps.is_valid = 0;
    // The entry remains in the table but is empty now, so the active pointers must not go on
    // referring to it.
    if (p_Vid->active_subset_sps == sub) p_Vid->active_subset_sps = nullptr;
    if (p_Vid->active_sps_3dv_ext == ext) p_Vid->active_sps_3dv_ext = nullptr;
  }
  return s->bit_pos - start;
}

// Reads the set and then updates the values in p_Vid that depend on it. The partition is released
// on every way out by the ScopeRelease.
void handle_subset_sps_nal_unit(VideoParams* p_Vid, NalUnit* nalu) {
  SliceDataPartition* dp = load_parameter_set_rbsp(nalu);
  ScopeRelease release([&] { free_partitions(dp, 1); });
  int id = -1;
  read_subset_seq_parameter_set(p_Vid, dp, &id);
  // An id is also returned for a set refused in its extensions. Its entry then has no views and
  // is_valid 0, so num_of_views stays as it was, the DPB size becomes 0 and the block for valid
  // sets is skipped.
  if (id >= 0) {
    SubsetSeqParamSet* sub = &p_Vid->subset_sps_table[id];
    if (sub->num_views_minus1 >= 0) p_Vid->num_of_views = sub->num_views_minus1 + 1;
    compute_sps_dpb_frames(&sub->sps);
    if (sub->valid) {
      p_Vid->profile_idc = sub->sps.profile_idc;
      p_Vid->separate_colour_plane_flag = sub->sps.separate_colour_plane_flag;
      // Separately coded colour planes are each decoded like monochrome, so the array type is 0
      // whatever the chroma format is.
      p_Vid->chroma_array_type =
          sub->sps.separate_colour_plane_flag ? 0 : sub->sps.chroma_format_idc;
    }
  }
}

// ---------------------------------------------------------------- depth parameter set

int read_depth_parameter_set(VideoParams* p_Vid, SliceDataPartition* partition,
                             DepthParamSet* dps) {
  Bitstream* s = partition->bitstream;
  const int start = s->bit_pos;
  // Bits read so far, which is the return value on success and on refusal alike. Callers tell the
  // two apart by is_valid, set to 1 only at the very end.
  auto used = [&]() { return s->bit_pos - start; };
  AcquisitionInfo* info = dps->acquisition_info;
  dps->is_valid = 0;

  const int id = read_ue_element("DPS: dep_parameter_set_id", s);
  if (!parset_value_in_range("DPS: dep_parameter_set_id", id, 0, MAXDPS - 1)) return used();
  dps->dep_parameter_set_id = id;
  // Entry 0 comes from a 3D-video subset SPS and supplies the elements not coded here, so it has
  // to exist even when the set predicts from nothing.
  const DepthParamSet* base = p_Vid->dps_table[0];
  if (!base) {
    printf(
        "DPS: depth parameter set %d arrives before any 3D-video subset SPS; the parameter set "
        "is ignored\n",
        id);
    return used();
  }
  info->pred_direction = read_bits_element(2, "3dv_acquisition_info:pre_direcion", s);
  // Two bits can also hold 3, which is refused. 0 predicts from two sets, 1 from one set and 2
  // codes the values directly.
  if (!parset_value_in_range("3dv_acquisition_info:pre_direcion", info->pred_direction, 0, 2))
    return used();
  const AcquisitionInfo* ref0 = info;
  const AcquisitionInfo* ref1 = info;
  if (info->pred_direction <= 1) {
    const int r0 = read_ue_element("3dv_acquisition_info:ref_element_id0", s);
    if (!parset_value_in_range("3dv_acquisition_info:ref_element_id0", r0, 0, MAXDPS - 1))
      return used();
    if (!p_Vid->dps_table[r0]) {
      printf("DPS: reference depth parameter set %d does not exist; the parameter set is ignored\n",
             r0);
      return used();
    }
    info->ref_element_id0 = r0;
    // With a single reference both pointers name the same set and the weight is 64, so the
    // prediction is exactly its mantissa. Direction 0 replaces the weight and the second reference
    // below.
    info->pred_weight0 = 64;
    ref0 = ref1 = p_Vid->dps_table[r0]->acquisition_info;
  }
  if (info->pred_direction == 0) {
    const int r1 = read_ue_element("3dv_acquisition_info:ref_element_id1", s);
    if (!parset_value_in_range("3dv_acquisition_info:ref_element_id1", r1, 0, MAXDPS - 1))
      return used();
    if (!p_Vid->dps_table[r1]) {
      printf("DPS: reference depth parameter set %d does not exist; the parameter set is ignored\n",
             r1);
      return used();
    }
    info->ref_element_id1 = r1;
    info->pred_weight0 = (unsigned)read_bits_element(6, "3dv_acquisition_info:pred_weight0", s);
    ref1 = p_Vid->dps_table[r1]->acquisition_info;
  }
  const int views_minus1 = read_ue_element("DPS: num_views_minus1", s);
  if (!parset_value_in_range("DPS: num_views_minus1", views_minus1, 0, MAX_NUM_VIEWS - 1))
    return used();
  dps->num_views_minus1 = views_minus1;
  // Must be set before the acquisition data is read, since the element reader takes its number of
  // views from info.
  info->num_views = views_minus1 + 1;

  const AcquisitionInfo* copy_source = base->acquisition_info;
  // The depth range is read in every set, the camera parameters only when the flag after it is 1.
  // With the flag at 0 the camera elements stay as AllocDPS made them; they are not copied from
  // entry 0.
  if (!read_acquisition_info(info, copy_source, ref0, ref1, s, 0)) return used();
  if (read_flag_element("DPS: vsp_param_falg", s) &&
      !read_acquisition_info(info, copy_source, ref0, ref1, s, 1))
    return used();
  dps->is_valid = 1;
  return used();
}

void handle_dps_nal_unit(VideoParams* p_Vid, NalUnit* nalu) {
  SliceDataPartition* dp = load_parameter_set_rbsp(nalu);
  DepthParamSet* dps = AllocDPS();
  // The lambda captures dps by reference, so it sees the null set below once the table owns the
  // set and does not release it a second time. A refused set is still released here.
  ScopeRelease release([&] {
    if (dps) ReleaseDPS(dps);
    free_partitions(dp, 1);
  });
  read_depth_parameter_set(p_Vid, dp, dps);
  if (dps->is_valid) {
    const int id = dps->dep_parameter_set_id;
    // The stored set is replaced (and released), so it cannot stay active.
    release_dps_entry(p_Vid, id);
    p_Vid->dps_table[id] = dps;
    dps = nullptr;
  }
}
