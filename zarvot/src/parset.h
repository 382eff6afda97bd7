// Sequence, subset sequence, picture and depth parameter sets of a component:
// their derivation from the configuration, their RBSP syntax and their NAL
// units, and the coding of the depth component's acquisition information.
#pragma once

#include <cstdint>

#include "3dv_acquisition.h"
#include "bitstream.h"
#include "nalucommon.h"
#include "parsetcommon.h"
#include "profiles.h"

struct VideoParams;
struct InputParams;

constexpr int MAX_DPS_ID = 31;  // ids 1..31 of the depth parameter sets made while coding

// Builds active_sps, the PPS list and, for a depth component with
// AcquisitionIdc 0, the first depth parameter set. Texture component first.
void create_parameter_sets(VideoParams* p_Vid);

void fill_seq_parameter_set(SeqParamSet* sps, VideoParams* p_Vid, int sps_id);
void fill_vui_parameters(SeqParamSet* sps, InputParams* p_Inp);
// Frames of the level's decoded picture buffer for the SPS picture size, at most 16.
int max_dpb_frames(const SeqParamSet* sps);
void GeneratePictureParameterSet(PicParamSet* pps, const SeqParamSet* sps, VideoParams* p_Vid,
                                 InputParams* p_Inp, int pps_id, int weighted_pred_flag,
                                 int weighted_bipred_idc, int cb_qp_offset, int cr_qp_offset);

// RBSP writers: each returns the RBSP length in bytes (trailing bits
// included). `rbsp` must hold MAXRBSPSIZE bytes.
int write_seq_parameter_set_rbsp(VideoParams* p_Vid, SeqParamSet* sps, byte* rbsp, int subset);
int write_pic_parameter_set_rbsp(VideoParams* p_Vid, PicParamSet* pps, byte* rbsp);
// The depth component's set; the values come from its ThreeDV_acquisition_info.
int write_depth_parameter_set_rbsp(VideoParams* p_Vid, DepthParamSet* dps, byte* rbsp);

// Syntax parts; each returns the bits written.
int write_vui_syntax(const SeqParamSet* sps, Bitstream* bs);
int write_hrd_syntax(const HrdParams* hrd, Bitstream* bs);
// One scaling list in zig-zag order. `list_in_use` receives the list the
// stream gives (raster order); *use_default is set when the first coded
// value is 0.
int write_scaling_list(const int16_t* list, int16_t* list_in_use, int size, int16_t* use_default,
                       Bitstream* bs);
int write_acquisition_element(const AcquisitionElement* element, int num_views, Bitstream* bs,
                              int pred_direction);

// Packed NAL units (types 7, 15, 8, 16; nal_reference_idc 3, 4-byte start
// code); the caller writes and releases them.
NalUnit* build_sps_nal_unit(VideoParams* p_Vid);
NalUnit* build_subset_sps_nal_unit(VideoParams* p_Vid);
NalUnit* build_pps_nal_unit(VideoParams* p_Vid, int position);
NalUnit* build_dps_nal_unit(VideoParams* p_Vid);

// Codes the depth component's acquisition information: the subset SPS form
// (forced, no prediction) or a depth parameter set predicted from an earlier one.
void predict_acquisition_info(VideoParams* p_VidTexture, VideoParams* p_VidDepth, int forced);

// The next depth parameter set id of the ring 1..31 (the Encoder's counter).
int take_next_dps_id();
// Sets the ids of a new depth parameter set of the depth component.
void init_dps_ids(DepthParamSet* dps, VideoParams* p_VidDepth, int id);
// Releases the depth component's set stored under the next id of the ring,
// puts a new one there and makes it active_dps; returns it.
DepthParamSet* new_depth_parameter_set(VideoParams* p_VidDepth);

// The joint coding position holding the view (texture or depth), -1 when none.
int find_coding_position(const VideoParams* p_Vid, int is_depth, int view_index);

// Camera values of the current texture frame into the depth component's
// acquisition information, element slot i holding the i-th view of CameraOrder.
void fill_acquisition_info_from_cameras(VideoParams* p_VidTexture, VideoParams* p_VidDepth);

// Configuration checks of what the parameter sets must carry, for the
// component configured in this pass (`texture` is null in the texture pass,
// the texture configuration in the depth pass). Refuses, with a message and
// exit code: a profile that a needed subset SPS cannot carry (500); in the
// depth pass an AcquisitionIdc other than 0..2 or a CameraOrder id that is not
// a coded view (100), a MantissaLenDepthRange of 0 and a camera or depth value
// of any frame that its exponent cannot hold (400); VUI values wider than
// their fields and a negative ThresholdForInLoopJVF that is written (400).
void check_parameter_set_config(const InputParams* p_Inp, const InputParams* texture);
