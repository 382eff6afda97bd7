// Parameter-set reading of the decoder: sequence and picture parameter sets
// (parset.cpp), the subset SPS with its multiview and 3D-video extensions and
// the depth parameter sets (parset_3dv.cpp).
//
// Every value read is checked before it is used. A set with a value outside
// its range, or one that ends before its last fixed element, is refused: a
// message is printed, the table keeps what it had and decoding goes on. Bit
// depths above 8 and an unknown level of a valid SPS end the run (500).
#pragma once

#include "3dv_acquisition.h"
#include "global.h"
#include "level_limits.h"

// Largest picture of any level, in macroblocks, and its largest side.
constexpr int MAX_FRAME_SIZE_IN_MBS = LARGEST_MAX_FS;
constexpr int MAX_PICTURE_SIDE_IN_MBS = LARGEST_PICTURE_SIDE_IN_MBS;

// True when lo <= value <= hi; otherwise prints "<name> <value> out of range
// [lo, hi]; the parameter set is ignored" and returns false.
bool parset_value_in_range(const char* name, int64_t value, int64_t lo, int64_t hi);
// True when data is left before the RBSP stop bit; otherwise prints that the
// set ends before `name` and returns false.
bool parset_data_left(const char* name, const Bitstream* s);
// Bits left before the end of the RBSP data.
int64_t rbsp_bits_left(const Bitstream* s);

// ---------------------------------------------------------------- SPS and PPS

// NAL unit types 7 and 8.
void handle_sps_nal_unit(VideoParams* p_Vid, NalUnit* nalu);
void handle_pps_nal_unit(VideoParams* p_Vid, NalUnit* nalu);

// Parse one set from the partition's bitstream; return the bits read. The
// set's is_valid is 1 only when it was read completely and every value is in
// range.
int read_seq_parameter_set(VideoParams* p_Vid, SliceDataPartition* partition, SeqParamSet* sps);
int InterpretPPS(VideoParams* p_Vid, SliceDataPartition* partition, PicParamSet* pps);
// Return false (after a message) when a value is out of range.
bool read_vui_parameters(SliceDataPartition* partition, SeqParamSet* sps);
bool read_vui_hrd_parameters(SliceDataPartition* partition, HrdParams* hrd);
bool read_hrd_parameters(Bitstream* s, HrdParams* hrd, const char* prefix);

// One scaling list of 16 or 64 entries, stored in raster order; false when a
// delta is out of range.
bool read_scaling_list(Bitstream* s, int* list, int size, int* use_default);

// Loads a NAL unit's payload (after its header byte) into a new partition.
SliceDataPartition* load_parameter_set_rbsp(NalUnit* nalu);

// Puts pps into the table at id; the entry takes over its slice_group_id array.
void store_pps_in_table(VideoParams* p_Vid, int id, PicParamSet* pps);
void free_pps_table(VideoParams* p_Vid);
// dst becomes a copy of src with its own slice_group_id array.
void copy_pps(PicParamSet* dst, const PicParamSet* src);

// DPB size in frames (at most 16) into sps->dpb_size_frames; 0 for a set that
// is not valid. A valid set of an unknown level ends the run.
void compute_sps_dpb_frames(SeqParamSet* sps);

void update_output_formats(SeqParamSet* sps, VideoParams* p_Vid, PictureFormat* output,
                           PictureFormat* source);

// ---------------------------------------------------------------- subset SPS and DPS

// NAL unit types 15 and 16.
void handle_subset_sps_nal_unit(VideoParams* p_Vid, NalUnit* nalu);
void handle_dps_nal_unit(VideoParams* p_Vid, NalUnit* nalu);

// *id is the SPS id read, -1 when the SPS part was refused (the table keeps
// what it had). A set refused in its extensions leaves its entry empty.
int read_subset_seq_parameter_set(VideoParams* p_Vid, SliceDataPartition* partition, int* id);
bool init_subset_seq_parameter_set(SubsetSeqParamSet* subset_sps, Bitstream* s);
bool mvc_vui_parameters_extension(MvcVuiParams* vui, Bitstream* s);
bool read_mvc_vui_hrd_parameters(MvcVuiParams* vui, Bitstream* s);
bool read_sps_3dv_extension(Sps3dvExtension* ext, int num_views, Bitstream* s);
int read_depth_parameter_set(VideoParams* p_Vid, SliceDataPartition* partition, DepthParamSet* dps);
// camera_flag 0: the depth range, 1: the camera parameters. Elements not
// coded are copied from copy_source.
bool read_acquisition_info(AcquisitionInfo* target, const AcquisitionInfo* copy_source,
                           const AcquisitionInfo* ref0, const AcquisitionInfo* ref1, Bitstream* s,
                           int camera_flag);
bool read_acquisition_element(AcquisitionInfo* info, AcquisitionElement* element,
                              const AcquisitionElement* ref0, const AcquisitionElement* ref1,
                              Bitstream* s);

// Joint coding order of num_views texture and depth views from the texture
// views before each depth view.
void build_component_order(VideoParams* p_Vid, const int* texture_voidx_delta, int num_views);

void reset_subset_sps_table(SubsetSeqParamSet* table, int n);
void init_sps_3dv_extensions(Sps3dvExtension* table, int n);
void free_subset_sps(SubsetSeqParamSet* subset_sps);
void free_sps_3dv_extension(Sps3dvExtension* ext);
// The view_id of view 0 of the first valid subset SPS with views, and that
// entry; 0 and null when there is none.
int find_first_valid_subset_sps(VideoParams* p_Vid, SubsetSeqParamSet** entry);
void free_dps_table(VideoParams* p_Vid);

// Start-up and shut-down of all parameter-set tables.
void init_parameter_set_tables(VideoParams* p_Vid);
void free_parameter_set_tables(VideoParams* p_Vid);
