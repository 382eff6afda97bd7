// Camera parameters and depth ranges of 3D-video coding: real values carried
// as sign, exponent and mantissa, per view (AcquisitionElement) or one at a
// time (AcquisitionValue), and the conversions between a value and its coded
// form. Both programs use the same conversions.
//
// Coded forms. Precision mode (prec_mode 1, precision P): exponent e > 0 gives
// 2^(e-31) * (1 + q / 2^v) with v = P + e - 31; e = 0 gives 2^-30 * q / 2^v
// with v = P - 30 (v limited to 0..30). Fixed mode (prec_mode 0, mantissa
// length L): 2^(e-31) * (1 + q / 2^L). The all-ones exponent of the exponent
// size is never valid.
#pragma once

#include <cstdint>

#include "zartypes.h"

constexpr int MAX_ACQUISITION_VIEWS = 16;
constexpr int MAX_ACQUISITION_MANTISSA_LEN = 30;
constexpr int NUM_ACQUISITION_ELEMENTS = 7;  // elements of an AcquisitionInfo
constexpr int NUM_ACQUISITION_VALUES = 10;   // values of a ViewAcquisitionInfo

// Element positions in an AcquisitionInfo (and the first seven values of a
// ViewAcquisitionInfo), in record order.
enum AcquisitionElementIndex {
  ACQ_FOCAL_LENGTH_X = 0,
  ACQ_FOCAL_LENGTH_Y = 1,
  ACQ_PRINCIPAL_POINT_X = 2,
  ACQ_PRINCIPAL_POINT_Y = 3,
  ACQ_TRANSLATION = 4,
  ACQ_DEPTH_NEAR = 5,
  ACQ_DEPTH_FAR = 6,
  ACQ_D_MIN = 7,     // ViewAcquisitionInfo only
  ACQ_D_MAX = 8,     // ViewAcquisitionInfo only
  ACQ_ROTATION = 9,  // ViewAcquisitionInfo only
};

// One camera or depth parameter for up to 16 views.
struct AcquisitionElement {
  int sign[MAX_ACQUISITION_VIEWS];
  int exponent[MAX_ACQUISITION_VIEWS];
  int mantissa[MAX_ACQUISITION_VIEWS];
  int mantissa_len[MAX_ACQUISITION_VIEWS];
  int exponent_size;                               // bits of the exponent
  byte element_skip_flag[MAX_ACQUISITION_VIEWS];   // the coded value equals its prediction
  byte element_equal_flag;                         // all coded views equal the first
  byte exponent_skip_flag[MAX_ACQUISITION_VIEWS];  // the exponent equals the reference's
  int sign_diff[MAX_ACQUISITION_VIEWS];
  int exponent_diff[MAX_ACQUISITION_VIEWS];
  int mantissa_diff[MAX_ACQUISITION_VIEWS];
  byte first_view;   // index of the first coded view
  byte update_flag;  // the element is coded in the current set
  byte prec_mode;    // 1: mantissa length from prec; 0: fixed_mantissa_len
  int prec;          // 0..31
  int fixed_mantissa_len;
  double value[MAX_ACQUISITION_VIEWS];                // values to code
  double reconstructed_value[MAX_ACQUISITION_VIEWS];  // rebuilt from the coded form
};

// The acquisition information of one component or one depth parameter set.
struct AcquisitionInfo {
  AcquisitionElement* focal_length_x_ae;
  AcquisitionElement* focal_length_y_ae;
  AcquisitionElement* principal_point_x_ae;
  AcquisitionElement* principal_point_y_ae;
  AcquisitionElement* translation_ae;
  AcquisitionElement* depth_near_ae;
  AcquisitionElement* depth_far_ae;
  int num_views;
  int pred_direction;     // 0 two references with a weight, 1 one reference, 2 none
  unsigned pred_weight0;  // out of 64
  int ref_element_id0;    // depth parameter set ids of the references
  int ref_element_id1;
};

// One value of the depth acquisition SEI.
struct AcquisitionValue {
  int sign;
  int exponent;
  int mantissa;
  int mantissa_len;
  int exponent_size;
  byte prec_mode;
  int prec;
  int fixed_mantissa_len;
  double value;
  double reconstructed_value;
};

// One view and frame of the depth acquisition SEI.
struct ViewAcquisitionInfo {
  AcquisitionValue* focal_length_x_ae;
  AcquisitionValue* focal_length_y_ae;
  AcquisitionValue* principal_point_x_ae;
  AcquisitionValue* principal_point_y_ae;
  AcquisitionValue* translation_ae;
  AcquisitionValue* depth_near_ae;
  AcquisitionValue* depth_far_ae;
  AcquisitionValue* d_min_ae;
  AcquisitionValue* d_max_ae;
  AcquisitionValue* rotation_ae;
};

// The element at `index` (AcquisitionElementIndex 0..6) of the record.
AcquisitionElement* acquisition_element(AcquisitionInfo* info, int index);
const AcquisitionElement* acquisition_element(const AcquisitionInfo* info, int index);
AcquisitionValue* acquisition_value(ViewAcquisitionInfo* info, int index);

// Allocates a zeroed record and its seven zeroed elements into *info;
// returns the bytes allocated. Out of memory ends the program.
int64_t get_mem_acquisition_info(AcquisitionInfo** info);
// Clears the seven elements and the prediction fields and sets the defaults.
void init_acquisition_info(AcquisitionInfo* info);
// Copies the contents of the seven elements (not the pointers).
void copy_acquisition_element_tables(AcquisitionInfo* dst, const AcquisitionInfo* src);
// Frees the seven elements and the record; null is allowed.
void free_acquisition_info(AcquisitionInfo* info);

// An array of `count` records, each with ten zeroed values; returns the bytes.
int64_t get_mem_view_acquisition_info(ViewAcquisitionInfo** info, int count);
void init_view_acquisition_info(ViewAcquisitionInfo* info);
// Frees the values of the `count` records and the array; null is allowed.
void free_view_acquisition_info(ViewAcquisitionInfo* info, int count);

// Coding of one view's value: its magnitude to exponent, mantissa and
// mantissa_len (the caller sets the sign). The coded form is always one the
// reader accepts; the result is false when the value could not be coded as
// it is (zero or a magnitude too small or too large for the exponent, not a
// number) and the nearest codable form was written instead.
bool encode_acquisition_element(AcquisitionElement* element, int view);
// Rebuilds the reconstructed value of the view from its coded form. Returns
// false, with the value 0, for a form no writer produces (the all-ones or a
// negative exponent, a mantissa that does not fit its length).
bool decode_acquisition_element(AcquisitionElement* element, int view);
bool encode_acquisition_value(AcquisitionValue* value);
bool decode_acquisition_value(AcquisitionValue* value);

// The same conversions on plain numbers. `magnitude` is the absolute value.
bool encode_acquisition_magnitude(double magnitude, int prec_mode, int prec, int fixed_mantissa_len,
                                  int exponent_size, int* exponent, int* mantissa,
                                  int* mantissa_len);
// Mantissa bits of a precision-mode value of the exponent and precision.
int acquisition_precision_mantissa_len(int exponent, int prec);
bool decode_acquisition_form(int sign, int exponent, int mantissa, int exponent_size, int prec_mode,
                             int prec, int fixed_mantissa_len, double* value);

// Whether `value` can be coded as it is (encode_acquisition_magnitude returns
// true for its magnitude; not a number is never codable).
bool acquisition_value_codable(double value, int prec_mode, int prec, int fixed_mantissa_len,
                               int exponent_size);
