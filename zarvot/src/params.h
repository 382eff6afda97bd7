// The encoder's configuration record of one component (texture or depth): one
// field per configuration key of the component's key table, plus the values
// derived from the keys and read from the view and camera configuration files.
// The record is plain data: the configuration reader copies whole images of it.
#pragma once

#include "picture_format.h"
#include "zartypes.h"

constexpr int MAX_NUM_VIEWS = 16;         // entries of every per-view array
constexpr int MAX_VIEW_REFS = 2;          // inter-view references per list and view
constexpr int MAX_TL_REF_COUNTS = 6;      // counts taken from NumberReferenceTL
constexpr int MAX_VIEW_SYN_POSITIONS = 64;

// Points of the nonlinear depth model: points[1..count]; points[0] stays 0.
struct NonlinearDepthPoints {
  int count;
  byte points[256];
};

struct InputParams {
  // Picture formats derived from the keys.
  PictureFormat source_format;  // what is on disk
  PictureFormat output_format;  // what is coded and written back
  int display_jump;             // (FrameSkip + 1) x (NumberBFrames + 1) - 1

  // Per view, indexed by view index. input_file[0].file_name is the field of
  // the keys InputFile and InputFile1.
  SourceFile input_file[MAX_NUM_VIEWS];
  char recon_file_name[MAX_NUM_VIEWS][FILE_NAME_SIZE];

  // View configuration file.
  int view_ids[MAX_NUM_VIEWS];  // coding order; entry 0 is the base view
  int view_qp_offset[MAX_NUM_VIEWS];
  char ReorderAtAnchor[MAX_NUM_VIEWS][5];
  char ReorderAtNonAnchor[MAX_NUM_VIEWS][5];
  int num_anchor_refs_l0[MAX_NUM_VIEWS];
  int num_anchor_refs_l1[MAX_NUM_VIEWS];
  int num_non_anchor_refs_l0[MAX_NUM_VIEWS];
  int num_non_anchor_refs_l1[MAX_NUM_VIEWS];
  int anchor_ref_l0[MAX_NUM_VIEWS][MAX_VIEW_REFS];
  int anchor_ref_l1[MAX_NUM_VIEWS][MAX_VIEW_REFS];
  int non_anchor_ref_l0[MAX_NUM_VIEWS][MAX_VIEW_REFS];
  int non_anchor_ref_l1[MAX_NUM_VIEWS][MAX_VIEW_REFS];
  int VSPAtAnchor[MAX_NUM_VIEWS];
  int VSPAtNonAnchor[MAX_NUM_VIEWS];
  int view_config_missing;  // 1 when the view configuration file could not be opened

  // Configuration keys, in texture table order; the depth-only keys stand where
  // the depth table has them.
  // Profile, level, frame structure and QPs
  int ProfileIDC;
  int IntraProfile;
  int LevelIDC;
  double FrameRate;
  int Enable32Pulldown;
  int ResendSPS;
  int StartFrame;
  int IntraPeriod;
  int idr_period;
  int intra_delay;
  int AdaptiveIntraPeriod;
  int AdaptiveIDRPeriod;
  int EnableOpenGOP;
  int EnableIDRGOP;
  int FramesToBeEncoded;
  int QPISlice;
  int QPPSlice;
  int QPBSlice;
  int QPSPSlice;
  int QPSISlice;
  int ChangeQPFrame;
  int ChangeQPI;
  int ChangeQPP;
  int ChangeQPB;
  int ChangeQPSP;
  int ChangeQPSI;
  int QPSP2Slice;
  int FrameSkip;
  int DisableSubpelME;
  int SearchRange;
  int NumberReferenceFrames;
  int PList0References;
  int BList0References;
  int BList1References;

  // Views and 3D-video tools
  char ThreeDVConfigFile[255];
  int NumOfViews;
  int InterPredictionAtAnchor;
  int CompatibilityCategory;
  int GradualViewRefresh;
  int DepthType;
  int Precision;
  int Filter;
  int BoundaryNoiseRemoval;
  int PrecFocalLength;
  int PrecPrincipalPoint;
  int PrecTranslation;
  int MantissaLenDepthRange;
  int ThreeDVCoding;
  char ThreeDVCodingOrder[1024];
  int ViewSynRDO;
  int VSDWeight;
  int SSEWeight;
  char ViewSynCfg[1024];
  int SubPelOption;
  int UpsampleRefs;
  int SplattingOption;
  int BoundaryGrowth;
  int MergingOption;
  int DepthThreshold;
  int HoleCountThreshold;
  int TemporalImprovement;
  int DepthBasedMVP;
  int ThresholdForDMVP;
  int PreJVFMode;
  int ThresholdForPreJVF;
  int InLoopJVF;
  int ThresholdForInLoopJVF;

  // Slice-header prediction (texture) and depth tools (depth)
  int SliceHeaderPred;
  int PredSliceHeaderSrc;
  int PredRefListsSrc;
  int PredWeightTableSrc;
  int PredDecRefPicMarkingSrc;
  int IVMP;
  int DISP;
  int PSIP;
  int NonlinearDepth;
  char NonlinearDepthModel[2047];
  int NonlinearDepthThreshold;

  // Sequence values, sizes, slices and files
  int Log2MaxFNumMinus4;
  int Log2MaxPOCLsbMinus4;
  int GenerateMultiplePPS;
  int ResendPPS;
  int SendAUD;
  int SourceWidth;
  int SourceHeight;
  int SourceResize;
  int OutputWidth;
  int OutputHeight;
  int OriginalWidth;
  int OriginalHeight;
  int OutputOriResPic;
  int Grayscale;
  int MbLineIntraUpdate;
  int SliceMode;
  int SliceArgument;
  int UseConstrainedIntraPred;
  int InputHeaderLength;
  char OutputFile[255];
  char ReconFile1[255];
  char ReconFile2[255];
  char TraceFile[255];
  char StatsFile[255];

  // Picture types, SP/SI pictures, entropy coding and output
  int DisposableP;
  int SetFirstAsLongTerm;
  int MultiSourceData;
  char InputFile2[255];
  char InputFile3[255];
  int ProcessInput;
  int DispPQPOffset;
  int NumberBFrames;
  int PReplaceBSlice;
  int BRefPicQPOffset;
  int DirectModeType;
  int DirectInferenceFlag;
  int SPPicturePeriodicity;
  int SI_FRAMES;
  int SP_output;
  char SP_output_name[255];
  int SPSwitchPeriod;
  int SP2_FRAMES;
  char SP2_input_name1[255];
  char SP2_input_name2[255];
  int SymbolMode;
  int OutFileMode;
  int PartitionMode;

  // Macroblock partitions and intra modes
  int PSliceSkip;
  int PSliceSearch16x16;
  int PSliceSearch16x8;
  int PSliceSearch8x16;
  int PSliceSearch8x8;
  int PSliceSearch8x4;
  int PSliceSearch4x8;
  int PSliceSearch4x4;
  int BSliceDirect;
  int BSliceSearch16x16;
  int BSliceSearch16x8;
  int BSliceSearch8x16;
  int BSliceSearch8x8;
  int BSliceSearch8x4;
  int BSliceSearch4x8;
  int BSliceSearch4x4;
  int BiPredMotionEstimation;
  int BiPredSearch16x16;
  int BiPredSearch16x8;
  int BiPredSearch8x16;
  int BiPredSearch8x8;
  int BiPredMERefinements;
  int BiPredMESearchRange;
  int BiPredMESubPel;
  int DisableIntraInInter;
  int IntraDisableInterOnly;
  int DisableIntra4x4;
  int DisableIntra16x16;
  int Intra4x4ParDisable;
  int Intra4x4DiagDisable;
  int Intra4x4DirDisable;
  int Intra16x16ParDisable;
  int Intra16x16PlaneDisable;
  int EnableIPCM;
  int ChromaIntraDisable;

  // Mode decision and loss-aware coding
  int RDOptimization;
  int DistortionEstimation;
  int SubMBCodingState;
  int I16RDOpt;
  int DistortionSSIM;
  int DistortionMS_SSIM;
  int SSIMOverlapSize;
  int DistortionYUVtoRGB;
  int CtxAdptLagrangeMult;
  int FastCrIntraDecision;
  int DisableThresholding;
  int DisableBSkipRDO;
  int BiasSkipRDO;
  int ForceTrueRateRDO;
  double LossRateA;
  double LossRateB;
  double LossRateC;
  int FirstFrameCorrect;
  int NumberOfDecoders;
  int ErrorConcealment;
  int RestrictRefFrames;

  // Interlace, weighted prediction and picture decisions
  int PicInterlace;
  int MbInterlace;
  int IntraBottom;
  int NumFramesInELayerSubSeq;
  int RandomIntraMBRefresh;
  int WeightedPrediction;
  int WeightedBiprediction;
  int DepthRangeBasedWP;
  int WPMethod;
  int WPIterMC;
  int ChromaWeightSupport;
  int EnhancedBWeightSupport;
  int UseWeightedReferenceME;
  int RDPictureDecision;
  int RDPSliceBTest;
  int RDPictureMaxPassISlice;
  int RDPictureMaxPassPSlice;
  int RDPictureMaxPassBSlice;
  int RDPictureDeblocking;
  int RDPictureDirectMode;
  int RDPictureFrameQPPSlice;
  int RDPictureFrameQPBSlice;
  int SkipIntraInInterSlices;

  // Hierarchy, reference ordering and memory management
  int BReferencePictures;
  int HierarchicalCoding;
  int HierarchyLevelQPEnable;
  char ExplicitHierarchyFormat[1024];
  int ExplicitSeqCoding;
  char ExplicitSeqFile[255];
  int LowDelay;
  int ReferenceReorder;
  int DisableTLRefReorder;
  int TLRefReorderMethod;
  int PocMemoryManagement;
  int TLYRMMCOMethod;
  char NumberReferenceTL[1024];

  // Deblocking
  int DFParametersFlag;
  int DFDisableRefISlice;
  int DFDisableNRefISlice;
  int DFDisableRefPSlice;
  int DFDisableNRefPSlice;
  int DFDisableRefBSlice;
  int DFDisableNRefBSlice;
  int DFDisableRefSPSlice;
  int DFDisableNRefSPSlice;
  int DFDisableRefSISlice;
  int DFDisableNRefSISlice;
  int DFAlphaRefISlice;
  int DFAlphaNRefISlice;
  int DFAlphaRefPSlice;
  int DFAlphaNRefPSlice;
  int DFAlphaRefBSlice;
  int DFAlphaNRefBSlice;
  int DFAlphaRefSPSlice;
  int DFAlphaNRefSPSlice;
  int DFAlphaRefSISlice;
  int DFAlphaNRefSISlice;
  int DFBetaRefISlice;
  int DFBetaNRefISlice;
  int DFBetaRefPSlice;
  int DFBetaNRefPSlice;
  int DFBetaRefBSlice;
  int DFBetaNRefBSlice;
  int DFBetaRefSPSlice;
  int DFBetaNRefSPSlice;
  int DFBetaRefSISlice;
  int DFBetaNRefSISlice;

  // Spare and redundant pictures, slice groups, POC and contexts
  int SparePictureOption;
  int SparePictureDetectionThr;
  int SparePicturePercentageThr;
  int num_slice_groups_minus1;
  int slice_group_map_type;
  int slice_group_change_direction_flag;
  int slice_group_change_rate_minus1;
  char SliceGroupConfigFileName[255];
  int UseRedundantPicture;
  int NumRedundantHierarchy;
  int PrimaryGOPLength;
  int NumRefPrimary;
  int PicOrderCntType;
  int ContextInitMethod;
  int FixedModelNumber;

  // Reports and distortion measures
  int ReportFrameStats;
  int DisplayEncParams;
  int Verbose;
  int SkipGlobalStats;
  int ChromaMCBuffer;
  int ChromaMEEnable;
  int ChromaMEWeight;
  int MEDistortionFPel;
  int MEDistortionHPel;
  int MEDistortionQPel;
  int MDDistortion;
  int SkipDeBlockNonRef;

  // Rate control
  int RateControlEnable;
  int Bitrate;
  int InitialQP;
  int BasicUnit;
  int ChannelType;
  int RCUpdateMode;
  double RCISliceBitRatio;
  double RCBSliceBitRatio0;
  double RCBSliceBitRatio1;
  double RCBSliceBitRatio2;
  double RCBSliceBitRatio3;
  double RCBSliceBitRatio4;
  double RCBoverPRatio;
  double RCIoverPRatio;
  int RCMinQPPSlice;
  int RCMaxQPPSlice;
  int RCMinQPBSlice;
  int RCMaxQPBSlice;
  int RCMinQPISlice;
  int RCMaxQPISlice;
  int RCMinQPSPSlice;
  int RCMaxQPSPSlice;
  int RCMinQPSISlice;
  int RCMaxQPSISlice;
  int RCMaxQPChange;

  // Scaling matrices, bit depths and colour
  char QmatrixFile[255];
  int ScalingMatrixPresentFlag;
  int ScalingListPresentFlag0;
  int ScalingListPresentFlag1;
  int ScalingListPresentFlag2;
  int ScalingListPresentFlag3;
  int ScalingListPresentFlag4;
  int ScalingListPresentFlag5;
  int ScalingListPresentFlag6;
  int ScalingListPresentFlag7;
  int ScalingListPresentFlag8;
  int ScalingListPresentFlag9;
  int ScalingListPresentFlag10;
  int ScalingListPresentFlag11;
  int ChromaQPOffset;
  int SourceBitDepthLuma;
  int SourceBitDepthChroma;
  int SourceBitDepthRescale;
  int OutputBitDepthLuma;
  int OutputBitDepthChroma;
  int YUVFormat;
  int ForceYUV400;
  int RGBInput;
  int Interleaved;
  int StandardRange;
  int VideoCode;
  int CbQPOffset;
  int CrQPOffset;
  int Transform8x8Mode;
  int LosslessCoding;

  // Lambdas and rounding
  int UseExplicitLambdaParams;
  int UpdateLambdaChromaME;
  double FixedLambdaPSlice;
  double FixedLambdaBSlice;
  double FixedLambdaISlice;
  double FixedLambdaSPSlice;
  double FixedLambdaSISlice;
  double FixedLambdaRefBSlice;
  double LambdaWeightPSlice;
  double LambdaWeightBSlice;
  double LambdaWeightISlice;
  double LambdaWeightSPSlice;
  double LambdaWeightSISlice;
  double LambdaWeightRefBSlice;
  char QOffsetMatrixFile[255];
  int OffsetMatrixPresentFlag;
  int AdaptiveRounding;
  int AdaptRoundingFixed;
  int AdaptRndPeriod;
  int AdaptRndChroma;
  int AdaptRndWFactorIRef;
  int AdaptRndWFactorPRef;
  int AdaptRndWFactorBRef;
  int AdaptRndWFactorINRef;
  int AdaptRndWFactorPNRef;
  int AdaptRndWFactorBNRef;
  int AdaptRndCrWFactorIRef;
  int AdaptRndCrWFactorPRef;
  int AdaptRndCrWFactorBRef;
  int AdaptRndCrWFactorINRef;
  int AdaptRndCrWFactorPNRef;
  int AdaptRndCrWFactorBNRef;

  // Coding-order window and motion search
  int PreferDispOrder;
  int PreferPowerOfTwo;
  int FrmStructBufferLength;
  int EarlySkipEnable;
  int SelectiveIntraEnable;
  int RestrictSearchRange;
  int UseMVLimits;
  int SetMVXLimit;
  int SetMVYLimit;
  int SearchMode;
  int UMHexDSR;
  int UMHexScale;
  int EPZSPattern;
  int EPZSDualRefinement;
  int EPZSFixedPredictors;
  int EPZSTemporal;
  int EPZSSpatialMem;
  int EPZSBlockType;
  int EPZSMinThresScale;
  int EPZSMaxThresScale;
  int EPZSMedThresScale;
  int EPZSSubPelME;
  int EPZSSubPelMEBiPred;
  int EPZSSubPelGrid;
  int EPZSSubPelThresScale;

  // Tone mapping, colour planes, WP motion search, RDOQ
  int ToneMappingSEIPresentFlag;
  char ToneMappingFile[255];
  int SeparateColourPlane;
  double WeightY;
  double WeightCb;
  double WeightCr;
  int WPMCPrecision;
  int WPMCPrecFullRef;
  int WPMCPrecBSlice;
  int MinIDRDistance;
  int UseRDOQuant;
  int RDOQ_DC;
  int RDOQ_CR;
  int RDOQ_DC_CR;
  int RDOQ_QP_Num;
  int RDOQ_CP_Mode;
  int RDOQ_CP_MV;
  int RDOQ_Fast;

  // SEI and VUI
  int GenerateSEIMessage;
  int EnableVUISupport;
  int VUI_aspect_ratio_info_present_flag;
  int VUI_aspect_ratio_idc;
  int VUI_sar_width;
  int VUI_sar_height;
  int VUI_overscan_info_present_flag;
  int VUI_overscan_appropriate_flag;
  int VUI_video_signal_type_present_flag;
  int VUI_video_format;
  int VUI_video_full_range_flag;
  int VUI_colour_description_present_flag;
  int VUI_colour_primaries;
  int VUI_transfer_characteristics;
  int VUI_matrix_coefficients;
  int VUI_chroma_location_info_present_flag;
  int VUI_chroma_sample_loc_type_top_field;
  int VUI_chroma_sample_loc_type_bottom_field;
  int VUI_timing_info_present_flag;
  int VUI_num_units_in_tick;
  int VUI_time_scale;
  int VUI_fixed_frame_rate_flag;
  int VUI_nal_hrd_parameters_present_flag;
  int VUI_nal_cpb_cnt_minus1;
  int VUI_nal_bit_rate_scale;
  int VUI_nal_cpb_size_scale;
  int VUI_nal_bit_rate_value_minus1;
  int VUI_nal_cpb_size_value_minus1;
  int VUI_nal_vbr_cbr_flag;
  int VUI_nal_initial_cpb_removal_delay_length_minus1;
  int VUI_nal_cpb_removal_delay_length_minus1;
  int VUI_nal_dpb_output_delay_length_minus1;
  int VUI_nal_time_offset_length;
  int VUI_vcl_hrd_parameters_present_flag;
  int VUI_vcl_cpb_cnt_minus1;
  int VUI_vcl_bit_rate_scale;
  int VUI_vcl_cpb_size_scale;
  int VUI_vcl_bit_rate_value_minus1;
  int VUI_vcl_cpb_size_value_minus1;
  int VUI_vcl_vbr_cbr_flag;
  int VUI_vcl_initial_cpb_removal_delay_length_minus1;
  int VUI_vcl_cpb_removal_delay_length_minus1;
  int VUI_vcl_dpb_output_delay_length_minus1;
  int VUI_vcl_time_offset_length;
  int VUI_low_delay_hrd_flag;
  int VUI_pic_struct_present_flag;
  int VUI_bitstream_restriction_flag;
  int VUI_motion_vectors_over_pic_boundaries_flag;
  int VUI_max_bytes_per_pic_denom;
  int VUI_max_bits_per_mb_denom;
  int VUI_log2_max_mv_length_vertical;
  int VUI_log2_max_mv_length_horizontal;
  int VUI_num_reorder_frames;
  int VUI_max_dec_frame_buffering;

  // Luminance compensation and SEI texts
  int AdaptiveLuminanceCompensation;
  int AlcSearchRangeX;
  int AlcSearchRangeY;
  char SEIMessageText[1024];
  int SEI_DepthAcquisitionInfo;

  // Camera set-up of the depth view configuration file.
  int AcquisitionIdc;  // 0 none, 1 one set of values per view, 2 per-frame lists
  int camera_order[MAX_NUM_VIEWS];
  double camera_intrinsic[MAX_NUM_VIEWS][3][3];
  double camera_rotation[MAX_NUM_VIEWS][3][3];
  double* camera_translation[MAX_NUM_VIEWS][3];  // owned lists: x, y, z per frame
  double* z_near[MAX_NUM_VIEWS];                 // owned list per frame
  double* z_far[MAX_NUM_VIEWS];                  // owned list per frame
  int camera_list_entries;  // entries of each of these lists (0 while there are none)

  // Slice-group arrays, owned; null until the slice-group file is read.
  int* run_length_minus1;
  int* top_left;
  int* bottom_right;
  byte* slice_group_id;

  int tl_ref_counts[MAX_TL_REF_COUNTS];  // from NumberReferenceTL

  // Derived from ViewSynCfg (depth).
  int view_syn_positions[MAX_VIEW_SYN_POSITIONS];  // 0 centre, 1 left, 2 right
  int view_syn_position_count;
  double view_syn_weight;

  NonlinearDepthPoints nonlinear_depth_points;  // from NonlinearDepthModel (depth)

  // Texture, base view: reconstruction over source horizontal gradient energy of
  // the last picture (square root); the depth slices scale their view-synthesis
  // distortion weight by it.
  double texture_gradient_ratio;

  // Depth: the view-synthesis distortion scale set up from the first view's
  // camera values, the side factor of the current view and the scale the
  // current slice's mode decision uses.
  double vsd_base_scale;
  double vsd_side_factor;
  double vsd_scale;
};
