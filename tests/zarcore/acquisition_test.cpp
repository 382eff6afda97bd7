/*
 * Checks the floating-point coding of 3D acquisition parameters, and the records that hold them. A
 * magnitude is encoded to an exponent, a mantissa and a mantissa length, then decoded from the
 * first two plus the same mode and size settings, so both calls must get matching settings.
 * Element, single-value and bare-magnitude entry points are held to the same numbers. The record
 * tests allocate, initialise, copy and free the structures, and pin down the defaults of each
 * entry by index.
 */
#include "3dv_acquisition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The exponent is biased by 31 and the mantissa leaves out the leading one. In precision mode (1)
// its length is exponent - 31 + prec: 3.0 is 1.5 * 2^1, so exponent 32, length 1 + 18 = 19 and
// mantissa 0.5 * 2^19 = 1 << 18. In fixed mode (0) the length is prec itself.
struct CodeCase {
  double value;
  int prec_mode;
  int prec;  // precision, or the fixed mantissa length
  int exponent_size;
  int exponent, mantissa, mantissa_len;
  double decoded;
};

// The coded forms of the table, and their decoded values.
const CodeCase kCases[] = {
    {1.0, 1, 18, 6, 31, 0, 18, 1.0},
    {3.0, 1, 18, 6, 32, 1 << 18, 19, 3.0},
    {0.0, 1, 18, 6, 0, 0, 0, 0.0},
    {1000.0, 0, 25, 7, 40, 31981568, 25, 1000.0},
    {-1000.0, 0, 25, 7, 40, 31981568, 25, -1000.0},
    {-3.0, 1, 18, 6, 32, 1 << 18, 19, -3.0},
    {0.5, 1, 18, 6, 30, 0, 17, 0.5},
    {1.5, 0, 1, 7, 31, 1, 1, 1.5},
    // A mantissa that rounds up to 2^L carries into the exponent.
    {1.999, 0, 4, 7, 32, 0, 4, 2.0},
    // Precision bits beyond 30 are dropped; the fraction comes from the
    // power function, so its last bit is truncated below the exact value.
    {1e6, 1, 25, 6, 50, 974258175, 30, 524288.0 * (1 + 974258175 / 1073741824.0)},
};

TEST(AcquisitionCoding, TableOfValues) {
  for (const CodeCase& c : kCases) {
    SCOPED_TRACE(c.value);
    AcquisitionElement e = {};
    e.prec_mode = (byte)c.prec_mode;
    e.prec = c.prec;
    // Both length fields get the same number; prec_mode decides which one takes effect.
    e.fixed_mantissa_len = c.prec;
    e.exponent_size = c.exponent_size;
    e.value[3] = c.value;
    // The sign travels apart from the exponent and mantissa, which is why 1000 and -1000 share one
    // coded form in the table.
    e.sign[3] = c.value < 0;
    EXPECT_TRUE(encode_acquisition_element(&e, 3));
    EXPECT_EQ(e.exponent[3], c.exponent);
    EXPECT_EQ(e.mantissa[3], c.mantissa);
    EXPECT_EQ(e.mantissa_len[3], c.mantissa_len);
    EXPECT_TRUE(decode_acquisition_element(&e, 3));
    EXPECT_EQ(e.reconstructed_value[3], c.decoded);

    // The single-value record must give the same form as slot 3 of the element.
    AcquisitionValue v = {};
    v.prec_mode = (byte)c.prec_mode;
    v.prec = c.prec;
    v.fixed_mantissa_len = c.prec;
    v.exponent_size = c.exponent_size;
    v.value = c.value;
    v.sign = c.value < 0;
    EXPECT_TRUE(encode_acquisition_value(&v));
    EXPECT_EQ(v.exponent, c.exponent);
    EXPECT_EQ(v.mantissa, c.mantissa);
    EXPECT_TRUE(decode_acquisition_value(&v));
    EXPECT_EQ(v.reconstructed_value, c.decoded);
  }
}

// Precision P is absolute: the value keeps its bits down to 2^-P (at most 30
// bits below the leading one) and is truncated.
TEST(AcquisitionCoding, PrecisionModeErrorBound) {
  // The factor 1.37 is no power of two, so the walk meets many different mantissas as well as
  // exponents.
  for (double a = 1e-8; a < 1e9; a *= 1.37) {
    int e, q, len;
    ASSERT_TRUE(encode_acquisition_magnitude(a, 1, 18, 0, 6, &e, &q, &len)) << a;
    double r;
    ASSERT_TRUE(decode_acquisition_form(0, e, q, 6, 1, 18, 0, &r)) << a;
    const int n = (int)std::floor(std::log2(a));
    // The 30-bit limit takes over once n exceeds 12. For a = 1e6, n is 19 and the step is 2^-11,
    // not 2^-18.
    const double step = std::max(std::ldexp(1.0, -18), std::ldexp(1.0, n - 30));
    EXPECT_LE(std::fabs(r - a), step * 1.0001) << a;
    // Truncation can only lower the magnitude; the tiny factor allows for floating-point error.
    EXPECT_LE(r, a * (1 + 1e-12)) << a;
  }
}

// With 20 mantissa bits the spacing is 2^(e - 31 - 20), and rounding to nearest errs by at most
// half of that, hence the 21 in the bound. For a = 1e-3, e is 21 and the bound is 2^-31.
TEST(AcquisitionCoding, FixedModeRoundsToNearest) {
  for (double a = 1e-3; a < 1e12; a *= 3.1) {
    int e, q, len;
    ASSERT_TRUE(encode_acquisition_magnitude(a, 0, 0, 20, 7, &e, &q, &len)) << a;
    EXPECT_GE(q, 0);
    // A mantissa rounding up to 1 << 20 must carry into the exponent instead of being returned.
    EXPECT_LT(q, 1 << 20);
    double r;
    ASSERT_TRUE(decode_acquisition_form(0, e, q, 7, 0, 0, 20, &r));
    EXPECT_LE(std::fabs(r - a), std::ldexp(1.0, e - 31 - 21) * 1.0001) << a;
  }
}

// Values the exponent cannot hold get the nearest form the reader accepts and
// are reported.
TEST(AcquisitionCoding, UncodableValues) {
  struct Case {
    double value;
    int prec_mode, exponent_size;
    int exponent;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // All-ones exponents are refused by the decoder, so the top usable one is 62 for 6 bits and 126
  // for 7. At the low end 2^-40 would need 31 - 40 = -9, so it falls to 0.
  const Case cases[] = {
      {std::ldexp(1.0, 32), 1, 6, 62},  // 2^32 needs exponent 63
      {1e300, 0, 7, 126},
      {inf, 1, 6, 62},
      {std::ldexp(1.0, -40), 1, 6, 0},
      {0.0, 0, 7, 0},  // fixed mode has no zero
      {std::ldexp(1.0, -40), 0, 7, 0},
      {std::nan(""), 1, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The outputs start at -5, a value no valid form has, so a failing encode that left them
    // unwritten would show up below.
    int e = -5, q = -5, len = -5;
    EXPECT_FALSE(
        encode_acquisition_magnitude(c.value, c.prec_mode, 18, 10, c.exponent_size, &e, &q, &len));
    EXPECT_EQ(e, c.exponent);
    double r;
    EXPECT_TRUE(decode_acquisition_form(0, e, q, c.exponent_size, c.prec_mode, 18, 10, &r));
    // The codability query has to agree with the encoder's return value for the same settings.
    EXPECT_FALSE(acquisition_value_codable(c.value, c.prec_mode, 18, 10, c.exponent_size));
  }
  // The largest codable magnitudes.
  EXPECT_TRUE(acquisition_value_codable(std::ldexp(1.0, 32) * 0.999, 1, 18, 0, 6));
  // Codable refers to the exponent range, not to kept precision: with P 18 this value has no
  // mantissa bits at all.
  EXPECT_TRUE(acquisition_value_codable(std::ldexp(1.0, -30) * 0.75, 1, 18, 0, 6));
  // A negative value is judged by its magnitude.
  EXPECT_TRUE(acquisition_value_codable(-5.0, 0, 0, 25, 7));
}

// Exponent 0 has no implied leading one: the value is the mantissa fraction times 2^-30, and the
// mantissa length is P - 30, or none when P is smaller.
TEST(AcquisitionCoding, SmallValuesUseExponentZero) {
  int e, q, len;
  // 2^-30 * 0.75 in precision mode: exponent 0 and no mantissa bits below P 31.
  EXPECT_TRUE(encode_acquisition_magnitude(std::ldexp(0.75, -30), 1, 18, 0, 6, &e, &q, &len));
  EXPECT_EQ(e, 0);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(encode_acquisition_magnitude(std::ldexp(0.75, -30), 1, 31, 0, 6, &e, &q, &len));
  EXPECT_EQ(e, 0);
  EXPECT_EQ(len, 1);
  // 0.75 * 2^1 = 1.5 is truncated to 1, which decodes to one half of 2^-30.
  EXPECT_EQ(q, 1);
  double r;
  EXPECT_TRUE(decode_acquisition_form(1, e, q, 6, 1, 31, 0, &r));
  EXPECT_EQ(r, -std::ldexp(0.5, -30));
}

TEST(AcquisitionCoding, DecodeRefusesForeignForms) {
  double r = 7;
  EXPECT_FALSE(decode_acquisition_form(0, 63, 0, 6, 1, 18, 0, &r));  // all-ones exponent
  // A refusal also overwrites the result, so the initial 7 must be gone.
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(decode_acquisition_form(0, 127, 0, 7, 0, 0, 25, &r));
  EXPECT_FALSE(decode_acquisition_form(0, -1, 0, 6, 1, 18, 0, &r));
  // At exponent 31 and P 18 the mantissa has 18 bits, so the largest one accepted is (1 << 18) -
  // 1.
  EXPECT_FALSE(decode_acquisition_form(0, 31, 1 << 18, 6, 1, 18, 0, &r));  // mantissa too long
  EXPECT_FALSE(decode_acquisition_form(0, 31, 0, 7, 0, 0, 31, &r));        // length above 30
  EXPECT_TRUE(decode_acquisition_form(0, 62, 0, 6, 1, 18, 0, &r));
  EXPECT_EQ(r, std::ldexp(1.0, 31));
}

TEST(AcquisitionRecords, DefaultsCopyAndRelease) {
  AcquisitionInfo* info = nullptr;
  const int64_t bytes = get_mem_acquisition_info(&info);
  ASSERT_NE(info, nullptr);
  // The returned size covers the record and its seven separately held elements.
  EXPECT_EQ(bytes, (int64_t)(sizeof(AcquisitionInfo) + 7 * sizeof(AcquisitionElement)));
  // Dirty one element and one plain field, to prove that initialisation resets both levels.
  info->translation_ae->value[2] = 9;
  info->num_views = 4;
  init_acquisition_info(info);
  EXPECT_EQ(info->translation_ae->value[2], 0);
  EXPECT_EQ(info->num_views, 0);
  const int prec_mode[7] = {1, 1, 1, 1, 1, 0, 0};
  const int exponent_size[7] = {6, 6, 6, 6, 6, 7, 7};
  // Element 4 alone starts at view 1.
  const int first_view[7] = {0, 0, 0, 0, 1, 0, 0};
  for (int i = 0; i < NUM_ACQUISITION_ELEMENTS; ++i) {
    const AcquisitionElement* e = acquisition_element(info, i);
    EXPECT_EQ(e->prec_mode, prec_mode[i]) << i;
    EXPECT_EQ(e->exponent_size, exponent_size[i]) << i;
    EXPECT_EQ(e->first_view, first_view[i]) << i;
  }
  EXPECT_EQ(acquisition_element(info, ACQ_TRANSLATION), info->translation_ae);
  EXPECT_EQ(acquisition_element(info, ACQ_DEPTH_FAR), info->depth_far_ae);

  AcquisitionInfo* copy = nullptr;
  get_mem_acquisition_info(&copy);
  info->depth_near_ae->mantissa[1] = 77;
  // Set only in the source: the table copy must leave the plain fields of the target alone.
  info->pred_direction = 2;
  AcquisitionElement* kept = copy->depth_near_ae;
  copy_acquisition_element_tables(copy, info);
  EXPECT_EQ(copy->depth_near_ae, kept);  // contents, not pointers
  EXPECT_EQ(copy->depth_near_ae->mantissa[1], 77);
  // The copy was never passed to init_acquisition_info, so this 0 comes from allocation.
  EXPECT_EQ(copy->pred_direction, 0);
  // Each record releases its own tables, which works only because the copy above did not share
  // pointers.
  free_acquisition_info(copy);
  free_acquisition_info(info);
  free_acquisition_info(nullptr);
}

TEST(AcquisitionRecords, ViewValues) {
  ViewAcquisitionInfo* views = nullptr;
  const int64_t bytes = get_mem_view_acquisition_info(&views, 3);
  EXPECT_EQ(bytes, 3 * (int64_t)(sizeof(ViewAcquisitionInfo) + 10 * sizeof(AcquisitionValue)));
  for (int r = 0; r < 3; ++r) init_view_acquisition_info(&views[r]);
  const int prec_mode[10] = {1, 1, 1, 1, 1, 0, 0, 0, 0, 1};
  const int exponent_size[10] = {6, 6, 6, 6, 6, 7, 7, 7, 7, 6};
  for (int i = 0; i < NUM_ACQUISITION_VALUES; ++i) {
    // The last of the three views is examined, so initialisation must work away from the start of
    // the array too.
    EXPECT_EQ(acquisition_value(&views[2], i)->prec_mode, prec_mode[i]) << i;
    EXPECT_EQ(acquisition_value(&views[2], i)->exponent_size, exponent_size[i]) << i;
  }
  EXPECT_EQ(acquisition_value(&views[1], ACQ_ROTATION), views[1].rotation_ae);
  // The count must match the allocation, as the array itself does not carry its length.
  free_view_acquisition_info(views, 3);
  free_view_acquisition_info(nullptr, 0);
}

}  // namespace
