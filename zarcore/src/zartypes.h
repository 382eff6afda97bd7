// Basic types shared by the encoder and the decoder.
#pragma once

#include <climits>
#include <cstdint>

// The SSE2 paths of the portable forms (the x86-64 baseline); a build
// without vector kernels leaves them out, as on another processor.
#if defined(__SSE2__) && !defined(ZAR_NO_VECTOR_KERNELS)
#define ZAR_SSE2 1
#endif

typedef unsigned char byte;
typedef unsigned char imgpel;  // one sample; bit depths above 8 are refused at configuration

typedef int32_t distblk;  // block-matching and mode-decision cost
constexpr distblk DISTBLK_MAX = INT32_MAX;

typedef int64_t TimerTicks;  // high-resolution counter ticks

struct Mv {
  int16_t mv_x;
  int16_t mv_y;
};

// Each program defines its own picture record; the common code only holds pointers.
struct StorablePicture;

// Motion of one 4x4 block of a stored picture.
struct MotionRecord {
  StorablePicture* ref_pic[2];
  int8_t ref_idx[2];  // -1 when the list is not used
  Mv mv[2];
  byte field_motion;
  int32_t lc_flag;  // predicted with luminance compensation
};

// One quantisation entry for a coefficient position.
struct QuantCoeffEntry {
  int32_t rounding_offset;
  int32_t scale;
  int32_t inverse_scale;
};

// Saturating conversion of a 64-bit cost to distblk.
inline distblk clip_distblk(int64_t v) {
  return v > DISTBLK_MAX ? DISTBLK_MAX : (v < -DISTBLK_MAX ? -DISTBLK_MAX : (distblk)v);
}
