/*
 * Turns the NAL units of the stream into slices and the slices into decoded pictures.
 * decode_next_picture fills the slots of ppSliceList through read_new_slice until a slice opens
 * another picture, a unit forces the collected picture to end, or the stream runs out; it then
 * decodes the collected slices in order and finishes the picture. Two things can outlive a call: a
 * unit held in nal_unit, marked by nal_unit_held, and a slice already read, parked in
 * pending_slice. Picture boundaries are found by comparing each new slice with old_slice, which
 * keeps the header fields of the slice that opened the current picture.
 */
#include "slice_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "activation.h"
#include "cabac.h"
#include "decoder.h"
#include "fatal.h"
#include "fmo.h"
#include "sei.h"
#include "header.h"
#include "image.h"
#include "list_init.h"
#include "mb_decode.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset.h"
#include "quant.h"
#include "standins.h"
#include "vlc.h"
#include "exit_codes.h"

namespace {

// read_new_slice goes on with the next unit.
constexpr int NEXT_UNIT = 0;

// Skips the one-byte unit header, so a unit of length 5 gives a payload of 4 and an empty one
// gives 0. A header extension stays at the front of the payload and has to be read off the same
// bitstream before the slice header.
void load_partition(SliceDataPartition* partition, const NalUnit* nalu) {
  const int payload = nalu->len > 0 ? (int)nalu->len - 1 : 0;
  load_rbsp(partition->bitstream, nalu->buf + 1, payload);
}

// The unit held back by the previous call, or the next one of the stream.
bool next_unit(VideoParams* p_Vid, NalUnit* nalu) {
  // A held unit still lies in nalu, so clearing the flag is enough to deliver it again.
  if (p_Vid->nal_unit_held) {
    p_Vid->nal_unit_held = 0;
    return true;
  }
  return fetch_next_nal_unit(p_Vid, nalu) > 0;
}

// Marks the unit now in nal_unit for redelivery. It must be called before another unit is fetched
// into that record.
void hold_unit(VideoParams* p_Vid) { p_Vid->nal_unit_held = 1; }

// Maps the slice's layer to one of two values, which index layer_dpb, view_decoded and the
// stored-header flags.
int layer_of(const Slice* s) { return s->layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

// Guards the per-view arrays. Callers pass -1, or a lookup result, for a view that may have no
// index.
bool view_index_in_range(int v) { return v >= 0 && v < MAX_NUM_VIEWS; }

// View order index of the view named by the slice's header extension.
int extension_view_order_index(const Slice* s) {
  // Without an extension (flag -1) this takes the mvc_ext branch: it holds the fields of a
  // preceding prefix unit, or the zeros read_new_slice put there.
  const int view_id = s->svc_extension_flag == 1 ? s->dv_ext.view_idx : s->mvc_ext.view_id;
  return get_view_order_index(s->p_Vid, view_id);
}

// The first step of the dispatch: the header extension of types 14, 20 and 21.
// Returns the type the unit is dispatched as.
int read_header_extension(Slice* s, NalUnit* nalu) {
  const int type = nalu->nal_unit_type;
  // The extension and the slice header are read from this one bitstream in turn. That is why
  // read_coded_slice loads the partition itself just when no extension was read; loading again
  // would rewind to the extension bytes.
  Bitstream* bs = s->partArr[0].bitstream;
  load_partition(&s->partArr[0], nalu);
  s->svc_extension_flag = read_flag_element("svc_extension_flag", bs);
  int dispatched = type;
  if (s->svc_extension_flag == 1) {
    // With the flag set, only type 21 has an extension read here. A type 20 unit then keeps its
    // own type, and dispatch_unit ignores it.
    if (type == NALU_TYPE_3DV_EXT) read_nal_header_3dv_extension(&s->dv_ext, bs);
  } else {
    read_nal_header_mvc_extension(&s->mvc_ext, bs);
    s->mvc_ext.is_prefix_nal = type == NALU_TYPE_PREFIX;
    // From here on a type 20 unit counts as an ordinary slice: non_idr_flag 0 gives type 5, 1
    // gives type 1.
    if (type == NALU_TYPE_SLC_EXT)
      dispatched = s->mvc_ext.non_idr_flag == 0 ? NALU_TYPE_IDR : NALU_TYPE_SLICE;
  }
  s->layer = TEXTURE_LAYER;
  // A type 21 unit is depth unless its 3D extension is present and says texture through depth_flag
  // 0.
  if (type == NALU_TYPE_3DV_EXT)
    s->layer = s->svc_extension_flag == 1 ? (s->dv_ext.depth_flag ? DEPTH_LAYER : TEXTURE_LAYER)
                                          : DEPTH_LAYER;
  return dispatched;
}

// Stored-header flags of slice-header prediction after a header of view
// order index v was read.
void note_stored_header(VideoParams* p_Vid, int v, int layer) {
  // Records that a header for this view and layer can now serve prediction. With an index out of
  // range, or no flag table, nothing changes.
  if (!view_index_in_range(v) || !p_Vid->stored_header_available) return;
  p_Vid->stored_header_available[v][layer] = 1;
  if (v != 0 || layer != TEXTURE_LAYER) return;
  // A base texture view opens an access unit: the other headers are old.
  auto clear = [p_Vid](int view, int l) {
    p_Vid->stored_header_available[view][l] = 0;
    // stored_headers has two entries for each view, so view 1 starts at entry 2. The marking
    // commands kept with a header are released once that header is out of date.
    if (p_Vid->stored_headers)
      release_marking_commands(&p_Vid->stored_headers[view * 2 + l].marking_commands);
  };
  // The flag just set for the base texture view stays; its depth header and both headers of the
  // views from 1 up are cleared.
  clear(0, DEPTH_LAYER);
  for (int i = 1; i < p_Vid->num_of_views && i < MAX_NUM_VIEWS; ++i) {
    clear(i, TEXTURE_LAYER);
    clear(i, DEPTH_LAYER);
  }
}

// View fields of a slice without a header extension.
void set_base_view_fields(VideoParams* p_Vid, Slice* s) {
  // mvc_ext outlives the prefix unit within one read_new_slice call, so its fields can describe
  // the plain slice that follows.
  const bool prefix = s->mvc_ext.is_prefix_nal != 0;
  const SubsetSeqParamSet* sub = p_Vid->active_subset_sps;
  if (sub) {
    if (prefix)
      s->view_id = s->mvc_ext.view_id;
    else
      s->view_id = (sub->num_views_minus1 >= 0 && sub->view_id) ? sub->view_id[0] : 0;
  } else {
    // With no active subset set, the lookup supplies view_id even after a prefix, and the entry it
    // finds becomes the active one as a side effect.
    SubsetSeqParamSet* entry = nullptr;
    s->view_id = find_first_valid_subset_sps(p_Vid, &entry);
    if (entry) p_Vid->active_subset_sps = entry;
  }
  if (prefix) {
    s->inter_view_flag = s->mvc_ext.inter_view_flag;
    s->anchor_pic_flag = s->mvc_ext.anchor_pic_flag;
    s->temporal_id = s->mvc_ext.temporal_id;
  } else {
    // Without a prefix the slice may serve inter-view prediction, is an anchor exactly when it is
    // IDR, and sits in temporal layer 0.
    s->inter_view_flag = 1;
    s->anchor_pic_flag = s->idr_flag;
    s->temporal_id = 0;
  }
}

// Chooses the source by svc_extension_flag: 0 the MVC extension, 1 the 3D extension, -1 none. It
// has to run before classify_slice, because the boundary test compares view_id, inter_view_flag
// and anchor_pic_flag.
void set_view_fields(VideoParams* p_Vid, Slice* s) {
  if (s->svc_extension_flag == 0) {
    s->view_id = s->mvc_ext.view_id;
    s->inter_view_flag = s->mvc_ext.inter_view_flag;
    s->anchor_pic_flag = s->mvc_ext.anchor_pic_flag;
    s->temporal_id = s->mvc_ext.temporal_id;
  } else if (s->svc_extension_flag == 1) {
    s->view_id = s->dv_ext.view_idx;
    s->inter_view_flag = s->dv_ext.inter_view_flag;
    s->anchor_pic_flag = s->dv_ext.anchor_pic_flag;
    s->temporal_id = s->dv_ext.temporal_id;
  } else {
    set_base_view_fields(p_Vid, s);
  }
}

// A slice that starts at the first macroblock of the picture being collected
// (same colour plane, same redundant_pic_cnt) cannot belong to it: it is the
// next picture, whose header fields did not tell it apart.
bool repeats_first_slice(const VideoParams* p_Vid, const Slice* s) {
  // With nothing collected, slot 0 is either the slice being read or a record left from an earlier
  // picture, so there is nothing to compare with.
  if (p_Vid->slice_count == 0) return false;
  const Slice* first = p_Vid->ppSliceList[0];
  return first && first != s && first->first_mb_in_slice == s->first_mb_in_slice &&
         first->colour_plane_id == s->colour_plane_id &&
         first->redundant_pic_cnt == s->redundant_pic_cnt;
}

// The picture boundary test of a slice whose header has been read; starts
// the picture when it is the first one collected.
int classify_slice(VideoParams* p_Vid, Slice* s, NalUnit* nalu) {
  if (detect_picture_boundary(p_Vid->dec_picture, s, p_Vid->old_slice) ||
      repeats_first_slice(p_Vid, s)) {
    // When slices are already collected, init_picture is put off: decode_next_picture parks this
    // slice and starts its picture in the next call, after the current one is decoded.
    if (p_Vid->slice_count == 0) init_picture(p_Vid, s, s->p_Inp);
    check_zero_byte_vcl(p_Vid, nalu);
    return SLICE_NEW_PICTURE;
  }
  return SLICE_SAME_PICTURE;
}

// A slice whose sets would set the buffers up anew while slices of the
// picture are collected: that picture is decoded first, and the slice's unit
// is read again by the next call.
bool ends_collected_picture(Slice* s) {
  // Runs when just the start of the header has been read. The slice can be given up at this point
  // because the held unit is loaded and parsed from its beginning next time.
  if (s->p_Vid->slice_count == 0 || !slice_sets_resize_buffers(s)) return false;
  hold_unit(s->p_Vid);
  return true;
}

// A coded slice of type 1, 5, 20 (as 1 or 5) or 21; NEXT_UNIT when ignored.
int read_coded_slice(Slice* s, int type, NalUnit* nalu) {
  VideoParams* p_Vid = s->p_Vid;
  s->nal_unit_type = type;
  s->p_Dpb = p_Vid->layer_dpb[layer_of(s)];

  // Decoding starts at an IDR slice or at a slice after a recovery point. Coded slices before that
  // are skipped, and the warning is printed once because decoding_started stays set here.
  if ((p_Vid->recovery_point_pending || type == NALU_TYPE_IDR) && !p_Vid->decoding_started) {
    if (type != NALU_TYPE_IDR) {
      printf("Warning: Decoding does not start with an IDR picture.\n");
      p_Vid->stream_starts_without_idr = 1;
    } else {
      p_Vid->stream_starts_without_idr = 0;
    }
    p_Vid->decoding_started = 1;
  }
  if (!p_Vid->decoding_started) return NEXT_UNIT;

  // An extension carries its own IDR indication, which takes the place of the unit type.
  if (s->svc_extension_flag == 1)
    s->idr_flag = s->dv_ext.non_idr_flag == 0;
  else if (s->svc_extension_flag == 0)
    s->idr_flag = s->mvc_ext.non_idr_flag == 0;
  else
    s->idr_flag = type == NALU_TYPE_IDR;
  s->nal_reference_idc = (unsigned)nalu->nal_reference_idc;
  s->max_part_nr = 1;
  s->data_partition_mode = 0;
  if (s->svc_extension_flag == -1) load_partition(&s->partArr[0], nalu);

  // v stays -1 when header prediction is off; note_stored_header is called under the same
  // condition.
  int v = -1;
  s->header_prediction_allowed = 0;
  if (p_Vid->slice_header_prediction == 1) {
    v = extension_view_order_index(s);
    // The two layers are numbered 0 and 1, so this is the opposite one. A slice may predict its
    // header from the other layer of the same view, except the base texture view, which has to
    // stand alone.
    const int other = 1 - layer_of(s);
    if (view_index_in_range(v) && p_Vid->stored_header_available &&
        p_Vid->stored_header_available[v][other] && !(v == 0 && layer_of(s) == TEXTURE_LAYER))
      s->header_prediction_allowed = 1;
  }

  // The order matters: the start of the header names the parameter sets, the next test looks at
  // whether they would replace buffers the collected slices need, and only then are they taken
  // into use. The rest of the header is read with those sets in place.
  read_slice_header_start(s);
  if (ends_collected_picture(s)) return SLICE_PICTURE_ENDS;
  if (!use_slice_parameter_sets(s)) return NEXT_UNIT;
  read_slice_header_remainder(s);
  use_slice_depth_param_set(s);
  if (s->depth_range_based_wp || s->depth_based_mvp_flag) s->active_dps = p_Vid->active_dps;

  if (p_Vid->slice_header_prediction == 1) note_stored_header(p_Vid, v, layer_of(s));
  set_view_fields(p_Vid, s);
  set_slice_scaling_matrices(s);

  // The two flags describe the slices read before this one, since update_redundant_slice_flags
  // runs after this function returns. If the primary references are damaged but the redundant one
  // is not, the picture takes the type of the redundant slice.
  if (s->redundant_pic_cnt > 0 && !p_Vid->primary_refs_intact && p_Vid->redundant_ref_intact &&
      p_Vid->dec_picture)
    p_Vid->dec_picture->slice_type = s->slice_type;

  const int result = classify_slice(p_Vid, s, nalu);
  install_slice_decoders(s);
  // In MBAFF frames first_mb_in_slice counts macroblock pairs, so a value of 10 becomes address
  // 20; otherwise it is used unchanged.
  s->current_mb_addr = s->first_mb_in_slice * (1 + s->MbaffFrameFlag);
  if (s->active_pps->entropy_coding_mode_flag) {
    Bitstream* bs = s->partArr[0].bitstream;
    // Arithmetic-coded data begins on a byte boundary, so the position is rounded up: bit 13 gives
    // byte 2, and bit 16 also gives byte 2.
    start_arithmetic_decoder(&s->partArr[0].engine, bs->streamBuffer, (bs->bit_pos + 7) / 8,
                             &bs->byte_pos, bs->length);
  }
  // The recovery point is used up by a slice read to its end; one skipped earlier leaves it
  // pending.
  p_Vid->recovery_point_pending = 0;
  return result;
}

// Partitions B and C after partition A. A unit that is neither is held for
// the next call, so that it never reads into A's slice.
void read_partitions_b_and_c(Slice* s, NalUnit* nalu, int slice_id) {
  VideoParams* p_Vid = s->p_Vid;
  const int redundant = s->active_pps->redundant_pic_cnt_present_flag;
  // The caller has set both missing flags, so if the stream ends here B and C both count as lost.
  if (!next_unit(p_Vid, nalu)) return;
  if (nalu->nal_unit_type == NALU_TYPE_DPB) {
    Bitstream* bs = s->partArr[1].bitstream;
    load_partition(&s->partArr[1], nalu);
    const int id = read_ue_element("NALU: DP_B slice_id", bs);
    s->partition_b_missing = 0;
    // A different slice_id, or a gap in the RTP sequence, means B belongs elsewhere or units were
    // lost. C is given up as well; if it follows, dispatch_unit discards it as unmatched.
    if (id != slice_id || nalu->rtp_sequence_gap != 0) {
      printf("Waning: got a data partition B which does not match DP_A (DP loss!)\n");
      s->partition_b_missing = 1;
      s->partition_c_missing = 1;
      return;
    }
    // Read just to move the bitstream past it to the partition's data.
    if (redundant) read_ue_element("NALU: DP_B redudant_pic_cnt", bs);
    if (!next_unit(p_Vid, nalu)) return;
  } else {
    // The unit in hand is not B but may still be C, so it goes on to the next test without another
    // fetch.
    s->partition_b_missing = 1;
  }
  if (nalu->nal_unit_type == NALU_TYPE_DPC) {
    Bitstream* bs = s->partArr[2].bitstream;
    load_partition(&s->partArr[2], nalu);
    s->partition_c_missing = 0;
    const int id = read_ue_element("NALU: DP_C slice_id", bs);
    if (id != slice_id || nalu->rtp_sequence_gap != 0) {
      printf("Warning: got a data partition C which does not match DP_A(DP loss!)\n");
      s->partition_c_missing = 1;
    }
    if (redundant) read_ue_element("NALU:SLICE_C redudand_pic_cnt", bs);
    return;
  }
  s->partition_c_missing = 1;
  hold_unit(p_Vid);
}

// Data partition A with the partitions B and C that follow it; NEXT_UNIT
// when the slice names parameter sets that are not valid.
int read_partition_a(Slice* s, NalUnit* nalu) {
  VideoParams* p_Vid = s->p_Vid;
  // Both partitions count as missing until read_partitions_b_and_c finds a matching one.
  s->partition_b_missing = 1;
  s->partition_c_missing = 1;
  s->nal_unit_type = NALU_TYPE_DPA;
  s->idr_flag = 0;
  s->nal_reference_idc = (unsigned)nalu->nal_reference_idc;
  s->data_partition_mode = 1;
  s->max_part_nr = 3;
  s->header_prediction_allowed = 0;
  s->p_Dpb = p_Vid->layer_dpb[TEXTURE_LAYER];
  load_partition(&s->partArr[0], nalu);

  read_slice_header_start(s);
  if (ends_collected_picture(s)) return SLICE_PICTURE_ENDS;
  if (!use_slice_parameter_sets(s)) return NEXT_UNIT;
  read_slice_header_remainder(s);
  init_slice_groups(p_Vid, s);
  set_view_fields(p_Vid, s);
  // The dequantisation tables follow the slice's parameter sets here too: a
  // Slice record that has decoded no other slice holds none.
  set_slice_scaling_matrices(s);

  // Must come before the partitions B and C are fetched, because it looks at unit A in nalu and
  // fetching replaces that unit.
  const int result = classify_slice(p_Vid, s, nalu);
  if (s->active_pps->entropy_coding_mode_flag)
    fatal_error("received data partition with CABAC, this is not allowed", EXIT_BITSTREAM);
  install_slice_decoders(s);
  s->current_mb_addr = s->first_mb_in_slice * (1 + s->MbaffFrameFlag);
  // slice_id follows the slice header in partition A, so it can be read only after the whole
  // header. B and C are matched against it.
  const int slice_id = read_ue_element("NALU: DP_A slice_id", s->partArr[0].bitstream);
  read_partitions_b_and_c(s, nalu, slice_id);
  return result;
}

// One unit of the dispatch table; a result other than NEXT_UNIT ends the call.
int dispatch_unit(Slice* s, NalUnit* nalu, int type) {
  VideoParams* p_Vid = s->p_Vid;
  const InputParams* p_Inp = s->p_Inp;
  const int all_layers = p_Inp->DecodeAllLayers == 1;
  const bool silent = p_Inp->Silent != 0;

  // A sequence parameter set never belongs to the picture being collected:
  // that picture is decoded first, then the set is applied.
  if (p_Vid->slice_count > 0 &&
      (type == NALU_TYPE_SPS || (type == NALU_TYPE_SUB_SPS && all_layers))) {
    // The next call starts with no slices collected, so the held set then passes this test and is
    // applied in the switch.
    hold_unit(p_Vid);
    return SLICE_PICTURE_ENDS;
  }

  switch (type) {
    case NALU_TYPE_SLICE:
    case NALU_TYPE_IDR:
      return read_coded_slice(s, type, nalu);
    case NALU_TYPE_3DV_EXT:
      if (all_layers) return read_coded_slice(s, type, nalu);
      if (!silent) printf("Found 3dv extension NALU (%d). Ignoring.\n", type);
      return NEXT_UNIT;
    case NALU_TYPE_DPA:
      return read_partition_a(s, nalu);
    case NALU_TYPE_DPB:
      if (!silent) printf("found data partition B without matching DP A, discarding\n");
      return NEXT_UNIT;
    case NALU_TYPE_DPC:
      if (!silent) printf("found data partition C without matching DP A, discarding\n");
      return NEXT_UNIT;
    case NALU_TYPE_SEI:
      // A buffering period activates its sequence parameter set: the picture
      // being collected is decoded first, as for a new set.
      if (p_Vid->slice_count > 0 &&
          sei_unit_activates_other_sps(nalu->buf, (int)nalu->len, p_Vid)) {
        hold_unit(p_Vid);
        return SLICE_PICTURE_ENDS;
      }
      parse_sei_nal_unit(nalu->buf, (int)nalu->len, p_Vid);
      return NEXT_UNIT;
    case NALU_TYPE_SPS:
      handle_sps_nal_unit(p_Vid, nalu);
      return NEXT_UNIT;
    // Unlike a sequence parameter set, a picture parameter set is handled at once, even while
    // slices are being collected.
    case NALU_TYPE_PPS:
      handle_pps_nal_unit(p_Vid, nalu);
      return NEXT_UNIT;
    case NALU_TYPE_AUD:
    case NALU_TYPE_EOSEQ:
    case NALU_TYPE_EOSTREAM:
    case 24:
    // When all layers are decoded, read_header_extension has already put the prefix's fields in
    // mvc_ext, so nothing is left to do.
    case NALU_TYPE_PREFIX:
      return NEXT_UNIT;
    case NALU_TYPE_FILL:
      if (!silent) {
        printf("read_new_slice: Found NALU_TYPE_FILL, len %d\n", (int)nalu->len);
        printf("Skipping these filling bits, proceeding w/ next NALU\n");
      }
      return NEXT_UNIT;
    case NALU_TYPE_SUB_SPS:
      if (all_layers)
        handle_subset_sps_nal_unit(p_Vid, nalu);
      else if (!silent)
        printf("Found Subsequence SPS NALU. Ignoring.\n");
      return NEXT_UNIT;
    case NALU_TYPE_DPS:
      printf("Found NALU_TYPE_DPS\n");
      handle_dps_nal_unit(p_Vid, nalu);
      return NEXT_UNIT;
    // Type 20 gets here when the layers are not decoded or its svc_extension_flag was 1; the
    // others were renamed to type 1 or 5.
    case NALU_TYPE_SLC_EXT:
      if (!all_layers && !silent) printf("Found SVC extension NALU (%d). Ignoring.\n", type);
      return NEXT_UNIT;
    default:
      if (!silent)
        printf("Found NALU type %d, len %d undefined, ignore NALU, moving on\n", type,
               (int)nalu->len);
      return NEXT_UNIT;
  }
}

// The slice list grows by SLICE_LIST_GROWTH entries when slot index is not there yet.
void ensure_slice_slot(VideoParams* p_Vid, int index) {
  // One growth step is enough, because callers ask for slot 0 or the slot right after the
  // collected slices. The new entries are set to null so that prepare_slot can tell which ones
  // need a record.
  if (index < p_Vid->slice_list_capacity) return;
  const int capacity = p_Vid->slice_list_capacity + SLICE_LIST_GROWTH;
  Slice** list = (Slice**)realloc(p_Vid->ppSliceList, sizeof(Slice*) * (size_t)capacity);
  if (!list) exit_out_of_memory("decode_next_picture: p_Vid->ppSliceList");
  for (int i = p_Vid->slice_list_capacity; i < capacity; ++i) list[i] = nullptr;
  p_Vid->ppSliceList = list;
  p_Vid->slice_list_capacity = capacity;
}

// A slot's record, made ready for read_new_slice.
Slice* prepare_slot(Decoder* decoder, int index) {
  VideoParams* p_Vid = decoder->p_Vid;
  ensure_slice_slot(p_Vid, index);
  // The reference is taken after the list has grown, since realloc may move it. Records stay in
  // their slots and are reused by later pictures.
  Slice*& slot = p_Vid->ppSliceList[index];
  if (!slot) slot = malloc_slice_dec(decoder->p_Inp, p_Vid);
  slot->p_Vid = p_Vid;
  slot->p_Inp = decoder->p_Inp;
  // A default for the texture layer; read_coded_slice replaces it once the layer of the slice is
  // known.
  slot->p_Dpb = p_Vid->layer_dpb[TEXTURE_LAYER];
  slot->decoded_mb_count = 0;
  return slot;
}

// The last slice runs to the end of the picture, while join_picture ends each earlier one where
// its successor starts. With slices starting at 0 and 40 in a picture of 99 addresses, the ends
// are 40 and 99.
void close_picture_slices(VideoParams* p_Vid) {
  if (p_Vid->slice_count == 0) return;
  p_Vid->ppSliceList[p_Vid->slice_count - 1]->end_mb_addr =
      picture_size_in_slice_addresses(p_Vid->ppSliceList[0]);
}

// Appends the slice to the picture. The limit is taken from the first slice's parameter set, so it
// is checked from the second slice on.
void join_picture(VideoParams* p_Vid, Slice* s) {
  const int index = p_Vid->slice_count;
  if (index > 0 && index >= max_slices_in_picture(p_Vid->ppSliceList[0]))
    fatal_error(
        "Maximum number of supported slices exceeded. \nPlease recompile with increased value "
        "for MAX_NUM_SLICES",
        EXIT_PICTURE_STRUCTURE);
  s->slice_index = (short)index;
  if (p_Vid->dec_picture && p_Vid->dec_picture->max_slice_id < index)
    p_Vid->dec_picture->max_slice_id = index;
  if (index > 0) {
    const Slice* first = p_Vid->ppSliceList[0];
    // All slices of a picture share the picture order counts held by the first one.
    s->top_poc = first->top_poc;
    s->bottom_poc = first->bottom_poc;
    s->frame_poc = first->frame_poc;
    s->current_poc = first->current_poc;
    p_Vid->ppSliceList[index - 1]->end_mb_addr = s->first_mb_in_slice;
  }
  p_Vid->slice_count = index + 1;
}

}  // namespace

// ---------------------------------------------------------------- slices

int read_new_slice(Slice* currSlice) {
  // Reads units until one yields a slice or a reason to stop. The possible results are a slice of
  // the same picture, a slice of a new one, a picture that must be decoded before the held unit is
  // read, and the end of the stream.
  VideoParams* p_Vid = currSlice->p_Vid;
  NalUnit* nalu = p_Vid->nal_unit;
  currSlice->svc_extension_flag = -1;
  currSlice->layer = TEXTURE_LAYER;
  // A prefix applies only to the slice that follows it in this call.
  memset(&currSlice->mvc_ext, 0, sizeof currSlice->mvc_ext);
  if (!next_unit(p_Vid, nalu)) return SLICE_END_OF_STREAM;
  for (;;) {
    // The type is kept in a local variable, so renaming an extension unit leaves nalu as it was
    // and a held unit is seen again with its own type.
    int type = nalu->nal_unit_type;
    if (currSlice->p_Inp->DecodeAllLayers == 1 &&
        (type == NALU_TYPE_PREFIX || type == NALU_TYPE_SLC_EXT || type == NALU_TYPE_3DV_EXT))
      type = read_header_extension(currSlice, nalu);
    const int result = dispatch_unit(currSlice, nalu, type);
    if (result != NEXT_UNIT) return result;
    // An extension applies to its own unit, so these two are reset for the next. mvc_ext is left
    // alone, which lets a prefix reach its slice.
    currSlice->svc_extension_flag = -1;
    currSlice->layer = TEXTURE_LAYER;
    if (!next_unit(p_Vid, nalu)) return SLICE_END_OF_STREAM;
  }
}

// Returns 1 when a header field that must be equal throughout a picture differs from the stored
// one, or when no picture is in progress.
int detect_picture_boundary(StorablePicture* dec_picture, Slice* currSlice,
                            OldSlice* p_old_slice) {
  if (!dec_picture) return 1;
  const Slice* s = currSlice;
  const OldSlice* old = p_old_slice;
  const SeqParamSet* sps = s->active_sps;
  const PicParamSet* pps = s->active_pps;
  bool changed = false;
  changed |= old->pps_id != s->pic_parameter_set_id;
  changed |= old->frame_num != s->frame_num;
  changed |= old->field_pic_flag != (int)s->field_pic_flag;
  // The parity has a meaning only when both slices belong to fields.
  if (s->field_pic_flag && old->field_pic_flag)
    changed |= old->bottom_field_flag != s->bottom_field_flag;
  // A change of nal_ref_idc counts only if one side is 0: going from 2 to 3 stays in the picture,
  // going from 2 to 0 starts another.
  changed |= old->nal_ref_idc != (int)s->nal_reference_idc &&
             (old->nal_ref_idc == 0 || s->nal_reference_idc == 0);
  changed |= old->idr_flag != (s->idr_flag ? 1 : 0);
  if (s->idr_flag && old->idr_flag) changed |= old->idr_pic_id != s->idr_pic_id;
  const bool bottom_delta =
      pps && pps->bottom_field_pic_order_in_frame_present_flag == 1 && !s->field_pic_flag;
  // Just the fields that the picture order count type sends are compared; type 2 sends none. The
  // bottom delta exists for frames whose picture parameter set announces it.
  if (sps && sps->pic_order_cnt_type == 0) {
    changed |= old->pic_order_cnt_lsb != s->pic_order_cnt_lsb;
    if (bottom_delta) changed |= old->delta_pic_order_cnt_bottom != s->delta_pic_order_cnt_bottom;
  }
  if (sps && sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    changed |= old->delta_pic_order_cnt[0] != s->delta_pic_order_cnt[0];
    if (bottom_delta) changed |= old->delta_pic_order_cnt[1] != s->delta_pic_order_cnt[1];
  }
  changed |= old->anchor_pic_flag != s->anchor_pic_flag;
  changed |= old->inter_view_flag != s->inter_view_flag;
  changed |= old->view_id != s->view_id;
  // A depth slice never joins a texture picture, nor the reverse.
  changed |= old->layer != s->layer;
  return changed ? 1 : 0;
}

// Called for the slice that opens a picture. bottom_field_flag and idr_pic_id keep old values when
// they do not apply, which does no harm because detect_picture_boundary compares them only when
// the stored and the new slice both have the governing flag.
void store_old_slice_params(Slice* currSlice, OldSlice* p_old_slice) {
  const Slice* s = currSlice;
  OldSlice* old = p_old_slice;
  old->pps_id = s->pic_parameter_set_id;
  old->frame_num = s->frame_num;
  old->field_pic_flag = (int)s->field_pic_flag;
  if (s->field_pic_flag) old->bottom_field_flag = s->bottom_field_flag;
  old->nal_ref_idc = (int)s->nal_reference_idc;
  old->idr_flag = (byte)(s->idr_flag ? 1 : 0);
  if (s->idr_flag) old->idr_pic_id = s->idr_pic_id;
  const SeqParamSet* sps = s->active_sps;
  if (sps && sps->pic_order_cnt_type == 0) {
    old->pic_order_cnt_lsb = s->pic_order_cnt_lsb;
    old->delta_pic_order_cnt_bottom = s->delta_pic_order_cnt_bottom;
  }
  if (sps && sps->pic_order_cnt_type == 1) {
    old->delta_pic_order_cnt[0] = s->delta_pic_order_cnt[0];
    old->delta_pic_order_cnt[1] = s->delta_pic_order_cnt[1];
  }
  old->view_id = s->view_id;
  old->inter_view_flag = s->inter_view_flag;
  old->anchor_pic_flag = s->anchor_pic_flag;
  old->layer = s->layer;
}

void update_redundant_slice_flags(VideoParams* p_Vid, Slice* currSlice) {
  const Slice* s = currSlice;
  if (s->redundant_pic_cnt == 0) {
    p_Vid->primary_refs_intact = 1;
    p_Vid->redundant_ref_intact = 1;
    if (s->slice_type == I_SLICE) return;
    int n = s->num_ref_idx_active[0];
    if (n > REF_INTACT_HISTORY_SIZE) n = REF_INTACT_HISTORY_SIZE;
    for (int i = 0; i < n; ++i)
      if (s->ref_intact_history[i] == 0) p_Vid->primary_refs_intact = 0;
    return;
  }
  if (s->slice_type == I_SLICE) return;
  // A reference beyond the history is not known to be intact.
  const int idx = s->redundant_slice_ref_idx;
  if (idx < 0 || idx >= REF_INTACT_HISTORY_SIZE || s->ref_intact_history[idx] == 0)
    p_Vid->redundant_ref_intact = 0;
}

// Derives the picture dimensions from the set the slice names. An id out of range or an invalid
// set leaves the dimensions as they were, though a slice with an extension has by then already
// switched active_subset_sps.
void update_picture_size_from_sps(VideoParams* p_Vid, Slice* currSlice) {
  const int pps_id = currSlice->pic_parameter_set_id;
  if (pps_id < 0 || pps_id >= MAXPPS) return;
  const unsigned int sps_id = p_Vid->pps_table[pps_id].seq_parameter_set_id;
  if (sps_id >= (unsigned)MAXSPS) return;
  const SeqParamSet* sps;
  if (currSlice->svc_extension_flag != -1) {
    p_Vid->active_subset_sps = &p_Vid->subset_sps_table[sps_id];
    sps = &p_Vid->subset_sps_table[sps_id].sps;
  } else {
    sps = &p_Vid->sps_table[sps_id];
  }
  if (!sps->is_valid) return;
  p_Vid->PicWidthInMbs = (int)sps->pic_width_in_mbs_minus1 + 1;
  p_Vid->PicHeightInMapUnits = (int)sps->pic_height_in_map_units_minus1 + 1;
  // A map unit covers two macroblock rows when frame_mbs_only_flag is 0. With 120 macroblocks
  // across and 34 map units, the frame has 68 rows and 8160 macroblocks, and a field picture has
  // 34 rows and 4080.
  p_Vid->FrameHeightInMbs = (2 - sps->frame_mbs_only_flag) * p_Vid->PicHeightInMapUnits;
  p_Vid->PicHeightInMbs = p_Vid->FrameHeightInMbs / (1 + (currSlice->field_pic_flag ? 1 : 0));
  p_Vid->FrameSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->FrameHeightInMbs;
  p_Vid->PicSizeInMbs = p_Vid->PicWidthInMbs * p_Vid->PicHeightInMbs;
}

// Gives the size in the unit of first_mb_in_slice, so the result can serve as end_mb_addr. A frame
// of 8160 macroblocks yields 4080 both for MBAFF, where a pair is one address, and for a field.
// Without a parameter set it is 0.
int picture_size_in_slice_addresses(const Slice* first_slice) {
  const SeqParamSet* sps = first_slice->active_sps;
  if (!sps) return 0;
  const int frame_size = ((int)sps->pic_width_in_mbs_minus1 + 1) * (2 - sps->frame_mbs_only_flag) *
                         ((int)sps->pic_height_in_map_units_minus1 + 1);
  if (first_slice->MbaffFrameFlag) return frame_size / 2;
  return frame_size / (1 + (first_slice->field_pic_flag ? 1 : 0));
}

// A slice holds at least one macroblock, so the macroblock count is the limit, tripled when colour
// planes are coded separately: 396 macroblocks allow 396 or 1188 slices. MBAFF does not halve it
// here.
int max_slices_in_picture(const Slice* first_slice) {
  const SeqParamSet* sps = first_slice->active_sps;
  if (!sps) return INITIAL_SLICE_LIST_SIZE;
  const int frame_size = ((int)sps->pic_width_in_mbs_minus1 + 1) * (2 - sps->frame_mbs_only_flag) *
                         ((int)sps->pic_height_in_map_units_minus1 + 1);
  const int pic_size = frame_size / (1 + (first_slice->field_pic_flag ? 1 : 0));
  return (sps->separate_colour_plane_flag ? 3 : 1) * pic_size;
}

// ---------------------------------------------------------------- pictures

int decode_next_picture(Decoder* decoder) {
  // Collects one picture and decodes it. Returns 1 when the stream has ended and 2 when another
  // call should follow.
  VideoParams* p_Vid = decoder->p_Vid;
  p_Vid->slice_count = 0;
  p_Vid->decoded_slice_count = 0;
  p_Vid->decoded_mb_count = 0;

  if (p_Vid->pending_slice_valid) {
    // The newer set that the previous picture swapped out goes back.
    PicParamSet* pending = p_Vid->pending_pps;
    // This must happen before the parked slice looks up its sets below. Clearing is_valid makes
    // sure the set is put back once.
    if (pending->is_valid) {
      store_pps_in_table(p_Vid, (int)pending->pic_parameter_set_id, pending);
      pending->is_valid = 0;
    }
    ensure_slice_slot(p_Vid, 0);
    // Swapping exchanges the two records, so the one displaced from slot 0 is kept as the spare
    // for the next parked slice.
    std::swap(p_Vid->pending_slice, p_Vid->ppSliceList[0]);
    Slice* first = p_Vid->ppSliceList[0];
    // The parameter sets are taken into use again because another picture was decoded since the
    // slice was read. If they are no longer valid, the slice is dropped and collection starts from
    // an empty picture.
    if (first && use_slice_parameter_sets(first)) {
      init_picture(p_Vid, first, decoder->p_Inp);
      p_Vid->slice_count = 1;
    }
    p_Vid->pending_slice_valid = 0;
  }

  int result = SLICE_END_OF_STREAM;
  for (;;) {
    // The slot is the one after the collected slices. A slice that does not join leaves
    // slice_count unchanged, so its slot is filled again on the next round.
    Slice* s = prepare_slot(decoder, p_Vid->slice_count);
    result = read_new_slice(s);
    s->read_result = result;
    if (result == SLICE_END_OF_STREAM || result == SLICE_PICTURE_ENDS) {
      close_picture_slices(p_Vid);
      break;
    }
    update_redundant_slice_flags(p_Vid, s);
    // A redundant slice adds nothing when the frame number is that of the last decoded picture and
    // the primary references are intact. Its reordering buffers are released first, as the slot is
    // about to be reused.
    if (s->redundant_pic_cnt > 0 && (int)s->frame_num == p_Vid->last_decoded_frame_num &&
        p_Vid->primary_refs_intact) {
      free_ref_pic_list_reordering_buffer_dec(s);
      continue;
    }
    // The first slice joins whatever its result, since there is no earlier picture to close.
    // old_slice changes only when a picture opens, so later slices are compared with the first.
    if (result == SLICE_SAME_PICTURE || p_Vid->slice_count == 0) {
      if (p_Vid->slice_count == 0 && result == SLICE_NEW_PICTURE)
        store_old_slice_params(s, p_Vid->old_slice);
      join_picture(p_Vid, s);
      continue;
    }
    // The slice opens the next picture and waits for the next call.
    close_picture_slices(p_Vid);
    // It will be the first slice of its own picture. The swap moves it out of the list, so from
    // there on it is reached through pending_slice.
    s->slice_index = 0;
    std::swap(p_Vid->pending_slice, p_Vid->ppSliceList[p_Vid->slice_count]);
    p_Vid->pending_slice_valid = 1;
    // Stored now, because the next call compares the following slices with this one without
    // classifying it again.
    store_old_slice_params(p_Vid->pending_slice, p_Vid->old_slice);
    break;
  }

  if (p_Vid->slice_count == 0) return result == SLICE_END_OF_STREAM ? 1 : 2;

  // Picture-wide preparation runs once, after collection, when the number of slices and their end
  // addresses are known.
  prepare_picture_decoding(p_Vid);
  for (int i = 0; i < p_Vid->slice_count; ++i) {
    Slice* s = p_Vid->ppSliceList[i];
    prepare_slice_decoding(p_Vid, s);
    decode_slice_data(s, s->read_result);
    p_Vid->decoded_slice_count++;
    p_Vid->decoded_mb_count += s->decoded_mb_count;
  }
  finish_picture(p_Vid, &p_Vid->dec_picture);

  const Slice* first = p_Vid->ppSliceList[0];
  int v = get_view_order_index(p_Vid, first->view_id);
  // A view without a valid index is not marked.
  if (view_index_in_range(v)) p_Vid->view_decoded[layer_of(first)][v] = 1;
  // Compared with the frame numbers of redundant slices in later calls.
  p_Vid->last_decoded_frame_num = (int)first->frame_num;
  return result == SLICE_END_OF_STREAM ? 1 : 2;
}
