/*
 * Converts camera and depth parameters between doubles and a sign, exponent and mantissa form, and
 * manages the records that hold them. The records reach their values through pointers, so the
 * get_mem functions must run before the init functions, which set the precision mode and exponent
 * size that the conversions read. Encoding goes through encode_acquisition_magnitude, which picks
 * the precision or fixed variant; decoding goes through decode_acquisition_form. One index order
 * links the labels, the defaults and the two slot functions, so a change to that order must reach
 * all of them.
 */
#include "3dv_acquisition.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "memalloc.h"

namespace {

// Keeps 1 << exponent_size inside a 32-bit signed int. Encoding clamps a larger size to this
// limit, while decoding rejects it.
constexpr int kMaxExponentSize = 30;

// Allocation labels of the members, in record order.
const char* const kMemberLabels[NUM_ACQUISITION_VALUES] = {
    "get_mem_acquisition_info:(*threeDV_acquisition_info)->focal_length_x_ae",
    "get_mem_acquisition_info:(*threeDV_acquisition_info)->focal_length_y_ae",
    "get_mem_acquisition_info:(*threeDV_acquisition_info)->principal_point_x_ae",
    "get_mem_acquisition_info:(*threeDV_acquisition_info)->principal_point_y_ae",
    "get_mem_acquisition_infO:(*threeDV_acquisition_info)->translation_ae",
    "get_mem_acquisition_infO:(*threeDV_acquisition_info)->depth_near_ae",
    "get_mem_acquisition_infO:(*threeDV_acquisition_info)->depth_far_ae",
    "get_mem_acquisition_infO:(*threeDV_acquisition_info)->d_min_ae",
    "get_mem_acquisition_infO:(*threeDV_acquisition_info)->d_max_ae",
    "get_mem_acquisition_infO:(*threeDV_acquisition_info)->rotation_ae",
};
// Serves both the single AcquisitionInfo and the ViewAcquisitionInfo array.
const char* const kRecordLabel = "get_mem_acquisition_info:*threeDV_acquisition_info";

// Defaults by position: precision mode, exponent size, first view.
struct Defaults {
  byte prec_mode;
  int exponent_size;
  // Used for AcquisitionElement only; an AcquisitionValue has no such field.
  byte first_view;
};
// Rows follow AcquisitionElementIndex. The depth and d_min/d_max rows use fixed mode with 7
// exponent bits, the others precision mode with 6, and translation alone starts at view 1.
const Defaults kDefaults[NUM_ACQUISITION_VALUES] = {
    {1, 6, 0}, {1, 6, 0}, {1, 6, 0}, {1, 6, 0}, {1, 6, 1},
    {0, 7, 0}, {0, 7, 0}, {0, 7, 0}, {0, 7, 0}, {1, 6, 0},
};

// Callers use the result unchecked, relying on exit_out_of_memory not returning. The memory comes
// from calloc, so it is released with free.
void* alloc_zeroed(size_t bytes, const char* label) {
  void* p = calloc(1, bytes);
  if (!p) exit_out_of_memory(label);
  return p;
}

// Returns the address of the pointer member rather than the pointer, so allocation can store
// through it and accessors can read through it. An index outside 0..6 is not detected: it falls to
// depth_far_ae.
AcquisitionElement** element_slot(AcquisitionInfo* info, int index) {
  switch (index) {
    case ACQ_FOCAL_LENGTH_X: return &info->focal_length_x_ae;
    case ACQ_FOCAL_LENGTH_Y: return &info->focal_length_y_ae;
    case ACQ_PRINCIPAL_POINT_X: return &info->principal_point_x_ae;
    case ACQ_PRINCIPAL_POINT_Y: return &info->principal_point_y_ae;
    case ACQ_TRANSLATION: return &info->translation_ae;
    case ACQ_DEPTH_NEAR: return &info->depth_near_ae;
    default: return &info->depth_far_ae;
  }
}

// The counterpart of element_slot for all ten values; an unknown index yields rotation_ae.
AcquisitionValue** value_slot(ViewAcquisitionInfo* info, int index) {
  switch (index) {
    case ACQ_FOCAL_LENGTH_X: return &info->focal_length_x_ae;
    case ACQ_FOCAL_LENGTH_Y: return &info->focal_length_y_ae;
    case ACQ_PRINCIPAL_POINT_X: return &info->principal_point_x_ae;
    case ACQ_PRINCIPAL_POINT_Y: return &info->principal_point_y_ae;
    case ACQ_TRANSLATION: return &info->translation_ae;
    case ACQ_DEPTH_NEAR: return &info->depth_near_ae;
    case ACQ_DEPTH_FAR: return &info->depth_far_ae;
    case ACQ_D_MIN: return &info->d_min_ae;
    case ACQ_D_MAX: return &info->d_max_ae;
    default: return &info->rotation_ae;
  }
}

// The all-ones exponent is reserved, hence the 2: 6 bits give 62, not 63.
int largest_exponent(int exponent_size) { return (1 << exponent_size) - 2; }

// The first `length` bits of the fraction m (0 <= m < 1), most significant first, truncated.
int fraction_bits(double m, int length) {
  // Example: m = 0.625 with length 3 yields the bits 1, 0, 1, so q = 5; with length 2 it yields 2.
  // A length of at most 30 keeps q within int.
  int q = 0;
  for (int i = 0; i < length; ++i) {
    m *= 2;
    const int bit = m >= 1;
    m -= bit;
    q = (q << 1) | bit;
  }
  return q;
}

bool encode_precision(double a, int prec, int exponent_size, int* exponent, int* mantissa,
                      int* mantissa_len) {
  // Precision mode has a true zero, exponent 0 with mantissa 0, so zero counts as codable here,
  // unlike in encode_fixed.
  if (a == 0 || std::isnan(a)) {  // not a number is coded as 0
    *exponent = *mantissa = *mantissa_len = 0;
    return a == 0;
  }
  const int max_e = largest_exponent(exponent_size);
  // Infinity must leave before the logarithm, because its floor cannot be converted to int. It
  // becomes the largest codable value.
  if (!std::isfinite(a)) {
    *exponent = max_e;
    *mantissa_len = std::clamp(max_e - 31 + prec, 0, MAX_ACQUISITION_MANTISSA_LEN);
    *mantissa = (int)((1u << *mantissa_len) - 1);
    return false;
  }
  const double f = std::log(a) / std::log(2.0);
  int n = (int)std::floor(f);
  double m = std::pow(2.0, f - n);
  // Moves m from [1, 2) to (0.5, 1], so that the test n <= -30 selects magnitudes up to 2^-30. A
  // power of two keeps m = 1.
  if (m > 1) {
    m = m / 2;
    n = n + 1;
  }
  bool exact = true;
  int e, len;
  if (n != 0 && n <= -30) {
    // Small value: the mantissa bits come from m at the scale 2^-30.
    if (n < -30) {
      m = std::ldexp(m, n + 30);
      exact = false;
    }
    e = 0;
    len = std::max(0, prec - 30);
  } else {
    // Back to the form 1.xxx for normal values; one doubling is enough. n stays at -30 or above,
    // so e is at least 1 and never collides with the special exponent 0.
    while (m < 1) {
      m *= 2;
      --n;
    }
    m -= 1;
    // Example: a = 4 with prec 5 arrives with n = 2 and m = 0, giving 7 mantissa bits and e = 33.
    // The decoder derives the same length from 5 + 33 - 31.
    len = std::max(0, n + prec);
    e = n + 31;
    if (e > max_e) {
      e = max_e;
      len = std::max(0, max_e - 31 + prec);
      // The largest double below 1 makes fraction_bits return all ones, the top mantissa for this
      // exponent.
      m = std::nextafter(1.0, 0.0);
      exact = false;
    }
  }
  len = std::min(len, MAX_ACQUISITION_MANTISSA_LEN);
  *exponent = e;
  *mantissa_len = len;
  *mantissa = fraction_bits(m, len);
  // True means the magnitude was in range; mantissa bits lost to truncation are not reported.
  return exact;
}

bool encode_fixed(double a, int length, int exponent_size, int* exponent, int* mantissa,
                  int* mantissa_len) {
  const int max_e = largest_exponent(exponent_size);
  *mantissa_len = length;
  const double scale = std::ldexp(1.0, length);
  // Written as a negated comparison so that not a number, which compares false, also ends here.
  if (!(a > 0)) {  // zero cannot be coded: the smallest value
    *exponent = 0;
    *mantissa = 0;
    return false;
  }
  if (!std::isfinite(a)) {
    *exponent = max_e;
    *mantissa = (int)((1u << length) - 1);
    return false;
  }
  int n = (int)std::floor(std::log(a) / std::log(2.0));
  // Rounds to nearest, where precision mode truncates. Example: a = 10 with length 4 has n = 3,
  // and (10 / 8 - 1) * 16 = 4, so q = 4 and the exponent is 34.
  double q = std::floor((a / std::ldexp(1.0, n) - 1) * scale + 0.5);
  // A logarithm that rounds across a power of two, or a mantissa that rounds
  // up to 2^L, moves to the neighbouring exponent.
  for (int k = 0; k < 4 && (q < 0 || q >= scale); ++k) {
    // Example: a = 1.99 with length 4 first gives q = 16, which does not fit; with n = 1 it
    // becomes q = 0, coding the value as 2.
    n += q < 0 ? -1 : 1;
    q = std::floor((a / std::ldexp(1.0, n) - 1) * scale + 0.5);
  }
  // The loop stops after four tries, so this guarantees a mantissa that fits its length.
  q = std::clamp(q, 0.0, scale - 1);
  const int e = n + 31;
  // Below 2^-31, the smallest value of fixed mode. Exponent 0 is an ordinary exponent here.
  if (e < 0) {
    *exponent = 0;
    *mantissa = 0;
    return false;
  }
  if (e > max_e) {
    *exponent = max_e;
    *mantissa = (int)((1u << length) - 1);
    return false;
  }
  *exponent = e;
  *mantissa = (int)q;
  return true;
}

}  // namespace

AcquisitionElement* acquisition_element(AcquisitionInfo* info, int index) {
  return *element_slot(info, index);
}

const AcquisitionElement* acquisition_element(const AcquisitionInfo* info, int index) {
  // The cast only lets element_slot be shared; the caller still gets a pointer to const.
  return *element_slot(const_cast<AcquisitionInfo*>(info), index);
}

AcquisitionValue* acquisition_value(ViewAcquisitionInfo* info, int index) {
  return *value_slot(info, index);
}

int64_t get_mem_acquisition_info(AcquisitionInfo** info) {
  AcquisitionInfo* r = (AcquisitionInfo*)alloc_zeroed(sizeof(AcquisitionInfo), kRecordLabel);
  // The elements stay all zero until init_acquisition_info runs; with exponent_size 0, decoding
  // would refuse them.
  for (int i = 0; i < NUM_ACQUISITION_ELEMENTS; ++i)
    *element_slot(r, i) =
        (AcquisitionElement*)alloc_zeroed(sizeof(AcquisitionElement), kMemberLabels[i]);
  *info = r;
  return (int64_t)sizeof(AcquisitionInfo) +
         NUM_ACQUISITION_ELEMENTS * (int64_t)sizeof(AcquisitionElement);
}

void init_acquisition_info(AcquisitionInfo* info) {
  for (int i = 0; i < NUM_ACQUISITION_ELEMENTS; ++i) {
    AcquisitionElement* e = acquisition_element(info, i);
    // Also zeroes prec and fixed_mantissa_len, which have no entry in kDefaults and are left to
    // the caller.
    memset(e, 0, sizeof(*e));
    e->prec_mode = kDefaults[i].prec_mode;
    e->exponent_size = kDefaults[i].exponent_size;
    e->first_view = kDefaults[i].first_view;
  }
  info->num_views = 0;
  info->pred_direction = 0;
  info->pred_weight0 = 0;
  info->ref_element_id0 = 0;
  info->ref_element_id1 = 0;
}

// Both records need their elements allocated. num_views and the prediction fields of dst keep
// their values.
void copy_acquisition_element_tables(AcquisitionInfo* dst, const AcquisitionInfo* src) {
  for (int i = 0; i < NUM_ACQUISITION_ELEMENTS; ++i)
    *acquisition_element(dst, i) = *acquisition_element(src, i);
}

void free_acquisition_info(AcquisitionInfo* info) {
  if (!info) return;
  // The elements go first, since their pointers live in the record.
  for (int i = 0; i < NUM_ACQUISITION_ELEMENTS; ++i) free(acquisition_element(info, i));
  free(info);
}

int64_t get_mem_view_acquisition_info(ViewAcquisitionInfo** info, int count) {
  const int n = std::max(count, 0);
  // A count of zero or less still allocates one record, since calloc of zero bytes may return null
  // and look like a failure. That record's pointers stay null and the returned size is 0.
  ViewAcquisitionInfo* a = (ViewAcquisitionInfo*)calloc(n > 0 ? (size_t)n : 1, sizeof(*a));
  if (!a) exit_out_of_memory(kRecordLabel);
  for (int r = 0; r < n; ++r) {
    for (int i = 0; i < NUM_ACQUISITION_VALUES; ++i)
      *value_slot(&a[r], i) =
          (AcquisitionValue*)alloc_zeroed(sizeof(AcquisitionValue), kMemberLabels[i]);
  }
  *info = a;
  return (int64_t)n * ((int64_t)sizeof(ViewAcquisitionInfo) +
                       NUM_ACQUISITION_VALUES * (int64_t)sizeof(AcquisitionValue));
}

// Handles a single record, so an array needs one call per record.
void init_view_acquisition_info(ViewAcquisitionInfo* info) {
  for (int i = 0; i < NUM_ACQUISITION_VALUES; ++i) {
    AcquisitionValue* v = acquisition_value(info, i);
    memset(v, 0, sizeof(*v));
    v->prec_mode = kDefaults[i].prec_mode;
    v->exponent_size = kDefaults[i].exponent_size;
  }
}

void free_view_acquisition_info(ViewAcquisitionInfo* info, int count) {
  if (!info) return;
  // count must match the allocation: a smaller one leaks values, a larger one reads past the
  // array.
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < NUM_ACQUISITION_VALUES; ++i) free(acquisition_value(&info[r], i));
  }
  free(info);
}

bool encode_acquisition_magnitude(double magnitude, int prec_mode, int prec, int fixed_mantissa_len,
                                  int exponent_size, int* exponent, int* mantissa,
                                  int* mantissa_len) {
  // The sign is dropped here and not reported.
  const double a = std::fabs(magnitude);
  const int k = std::clamp(exponent_size, 1, kMaxExponentSize);
  if (prec_mode) return encode_precision(a, prec, k, exponent, mantissa, mantissa_len);
  const int length = std::clamp(fixed_mantissa_len, 0, MAX_ACQUISITION_MANTISSA_LEN);
  return encode_fixed(a, length, k, exponent, mantissa, mantissa_len);
}

int acquisition_precision_mantissa_len(int exponent, int prec) {
  // Each exponent step adds one bit, so the spacing of codable values stays 2^-prec until the
  // clamp applies. Example: prec 5 gives 5 bits at exponent 31, 7 at 33 and none at 20.
  return std::clamp(exponent > 0 ? prec + exponent - 31 : prec - 30, 0,
                    MAX_ACQUISITION_MANTISSA_LEN);
}

bool decode_acquisition_form(int sign, int exponent, int mantissa, int exponent_size, int prec_mode,
                             int prec, int fixed_mantissa_len, double* value) {
  *value = 0;
  if (exponent_size < 1 || exponent_size > kMaxExponentSize || exponent < 0 ||
      exponent > largest_exponent(exponent_size))
    return false;
  // In precision mode the length is derived again, so a stored mantissa_len plays no part in
  // decoding.
  const int v = prec_mode ? acquisition_precision_mantissa_len(exponent, prec) : fixed_mantissa_len;
  // v is checked first because it is the shift count that bounds the mantissa.
  if (v < 0 || v > MAX_ACQUISITION_MANTISSA_LEN || mantissa < 0 || mantissa >= (1 << v))
    return false;
  // Example: exponent 33, prec 5 and mantissa 32 give v = 7 and 2^2 * (1 + 32 / 128) = 5.
  double r;
  if (prec_mode && exponent == 0)
    r = std::pow(2.0, -30) * mantissa / std::pow(2.0, v);
  else
    r = std::pow(2.0, exponent - 31) * (1 + mantissa / std::pow(2.0, v));
  *value = sign ? -r : r;
  return true;
}

bool acquisition_value_codable(double value, int prec_mode, int prec, int fixed_mantissa_len,
                               int exponent_size) {
  // The coded form is discarded; only the verdict matters.
  int e, q, len;
  return encode_acquisition_magnitude(value, prec_mode, prec, fixed_mantissa_len, exponent_size, &e,
                                      &q, &len);
}

bool encode_acquisition_element(AcquisitionElement* element, int view) {
  // A bad view writes nothing, so false can also mean that the arrays are unchanged.
  if (view < 0 || view >= MAX_ACQUISITION_VIEWS) return false;
  return encode_acquisition_magnitude(element->value[view], element->prec_mode, element->prec,
                                      element->fixed_mantissa_len, element->exponent_size,
                                      &element->exponent[view], &element->mantissa[view],
                                      &element->mantissa_len[view]);
}

bool decode_acquisition_element(AcquisitionElement* element, int view) {
  // Here reconstructed_value is left alone, whereas a rejected form sets it to 0.
  if (view < 0 || view >= MAX_ACQUISITION_VIEWS) return false;
  return decode_acquisition_form(element->sign[view], element->exponent[view],
                                 element->mantissa[view], element->exponent_size,
                                 element->prec_mode, element->prec, element->fixed_mantissa_len,
                                 &element->reconstructed_value[view]);
}

bool encode_acquisition_value(AcquisitionValue* value) {
  return encode_acquisition_magnitude(value->value, value->prec_mode, value->prec,
                                      value->fixed_mantissa_len, value->exponent_size,
                                      &value->exponent, &value->mantissa, &value->mantissa_len);
}

bool decode_acquisition_value(AcquisitionValue* value) {
  return decode_acquisition_form(value->sign, value->exponent, value->mantissa,
                                 value->exponent_size, value->prec_mode, value->prec,
                                 value->fixed_mantissa_len, &value->reconstructed_value);
}
