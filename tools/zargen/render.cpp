#include "render.h"

#include <algorithm>
#include <array>

namespace zargen {
namespace {

constexpr int kSub = 256;  // sub-pixel units per pixel

// Integer value noise: four 256x256 lattices of bytes from splitmix64.
struct Lattices {
  std::array<std::array<uint8_t, 65536>, 4> cell{};
  std::array<int, 256> smooth{};  // smoothstep of i/256, scaled to 0..256
  Lattices() {
    uint64_t state = 0x5a4152474e4f4953ULL;
    for (auto& lat : cell) {
      for (size_t i = 0; i < lat.size(); i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (int k = 0; k < 8; ++k) lat[i + k] = static_cast<uint8_t>(z >> (8 * k));
      }
    }
    for (int i = 0; i < 256; ++i) smooth[i] = (3 * i * i * 256 - 2 * i * i * i) / 65536;
  }
};

const Lattices& lattices() {
  static const Lattices instance;
  return instance;
}

// Value noise of lattice k at (p, q) (1/256 px) with cells of 2^cell_log2
// pixels; the result is centred: -128..127.
int noise(int k, int64_t p, int64_t q, int cell_log2) {
  const Lattices& l = lattices();
  const auto& lat = l.cell[k];
  const int64_t a = p >> cell_log2;  // 1/256 of a cell
  const int64_t b = q >> cell_log2;
  const uint32_t gx = static_cast<uint32_t>(a >> 8) & 255u;
  const uint32_t gy = static_cast<uint32_t>(b >> 8) & 255u;
  const uint32_t gx1 = (gx + 1) & 255u;
  const uint32_t gy1 = (gy + 1) & 255u;
  const int fx = l.smooth[static_cast<size_t>(a & 255)];
  const int fy = l.smooth[static_cast<size_t>(b & 255)];
  const int v00 = lat[(gy << 8) | gx], v10 = lat[(gy << 8) | gx1];
  const int v01 = lat[(gy1 << 8) | gx], v11 = lat[(gy1 << 8) | gx1];
  const int top = v00 * 256 + (v10 - v00) * fx;
  const int bottom = v01 * 256 + (v11 - v01) * fx;
  const int value = (top * 256 + (bottom - top) * fy + 32768) >> 16;
  return value - 128;
}

// Triangle wave over p (1/256 px) with a period of 2^period_log2 pixels,
// from -amp to amp.
int gradient(int64_t p, int period_log2, int amp) {
  const int64_t period = int64_t{kSub} << period_log2;
  const int64_t half = period >> 1;
  const int64_t ph = p & (period - 1);
  const int64_t val = ph < half ? ph : period - ph;  // 0..half
  return static_cast<int>((2 * val - half) * amp / half);
}

// Triangle wave over frames: -256 at t = 0, 256 at half the period.
int64_t tri(int t, int period) {
  const int64_t q = int64_t{t % period} * 1024 / period;
  return q < 512 ? q - 256 : 768 - q;
}

uint8_t clip(int v, int lo, int hi) { return static_cast<uint8_t>(std::clamp(v, lo, hi)); }

enum class Shape { Background, Rect, Disc };

struct Layer {
  Shape shape;
  int z;
  int style;
  int64_t cx, cy;    // centre (objects) or pan offset (background), 1/256 px
  int64_t hw, hh;    // rectangle half extents
  int64_t r2;        // squared disc radius
  int64_t shift;     // horizontal shift of this plane in the rendered view
};

// Plane coordinates seen by a camera: a plane at depth z moves by f*b/z = W/z
// pixels per camera step. The scene is laid out for the centre of the rig.
int64_t view_shift(const SceneSpec& s, int view, int z) {
  return int64_t{2 * view - (s.views - 1)} * s.width * (kSub / 2 / z);
}

// The scene at a frame, nearest layer first.
std::array<Layer, 3> build_layers(const SceneSpec& s, int t, int view) {
  const int64_t w = s.width, h = s.height;
  std::array<Layer, 3> layers{};

  Layer& disc = layers[0];
  disc.shape = Shape::Disc;
  disc.z = kZNear;
  disc.style = 2;
  disc.cx = w * (62 * kSub + 18 * tri(t, 72)) / 100;
  disc.cy = h * (48 * kSub + 14 * tri(t + 13, 52)) / 100;
  const int64_t r = std::min(w, h) * kSub * 15 / 100;
  disc.r2 = r * r;

  Layer& rect = layers[1];
  rect.shape = Shape::Rect;
  rect.z = kZMid;
  rect.style = 1;
  rect.cx = w * (30 * kSub + 8 * tri(t + 20, 80)) / 100;
  rect.cy = h * 52 * kSub / 100;
  rect.hw = w * kSub * 16 / 100;
  rect.hh = h * kSub * 26 / 100;

  Layer& bg = layers[2];
  bg.shape = Shape::Background;
  bg.z = kZFar;
  bg.style = 0;
  // Backdrop drift per frame: 1.75 x 1.25 px for the single sequence,
  // 0.5 x 0.25 px for the multiview set.
  const bool yuv = s.kind == SceneKind::Yuv;
  bg.cx = int64_t{t} * (yuv ? 448 : 128);
  bg.cy = int64_t{t} * (yuv ? 320 : 64);

  for (Layer& l : layers) l.shift = view_shift(s, view, l.z);
  return layers;
}

// The layer seen at (xs, ys) (1/256 px) and the plane coordinates there.
const Layer& hit(const std::array<Layer, 3>& layers, int64_t xs, int64_t ys, int64_t& p,
                 int64_t& q) {
  for (const Layer& l : layers) {
    p = xs + l.shift - l.cx;
    q = ys - l.cy;
    switch (l.shape) {
      case Shape::Disc:
        if (p * p + q * q < l.r2) return l;
        break;
      case Shape::Rect:
        if (p > -l.hw && p < l.hw && q > -l.hh && q < l.hh) return l;
        break;
      case Shape::Background:
        return l;
    }
  }
  return layers.back();
}

constexpr int64_t kOff = int64_t{97} << 16;  // decorrelates luma and chroma noise

uint8_t luma(int style, int64_t p, int64_t q) {
  int v;
  switch (style) {
    case 0:
      v = 124 + gradient(p, 9, 36) + gradient(q + (40 << 8), 8, 24) +
          noise(0, p, q, 5) * 40 / 128 + noise(1, p, q, 3) * 30 / 128 +
          noise(2, p, q, 1) * 18 / 128 + noise(3, p, q, 0) * 8 / 128;
      break;
    case 1: {
      const int bars = ((p >> 11) & 1) ? 26 : -26;
      v = 100 + bars + noise(3, p, q, 4) * 34 / 128 + noise(0, p + kOff, q, 2) * 24 / 128 +
          noise(1, p, q + kOff, 0) * 10 / 128;
      break;
    }
    default: {
      const int check = (((p >> 11) ^ (q >> 11)) & 1) ? 32 : -32;
      v = 160 + check + noise(1, p + kOff, q + kOff, 3) * 30 / 128 +
          noise(2, p + kOff, q, 1) * 20 / 128;
      break;
    }
  }
  return clip(v, 16, 235);
}

void chroma(int style, int64_t p, int64_t q, uint8_t& cb, uint8_t& cr) {
  int u, v;
  switch (style) {
    case 0:
      u = 128 + gradient(q, 9, 30) + noise(1, p + kOff, q, 6) * 28 / 128;
      v = 128 + gradient(p + (100 << 8), 8, 28) + noise(2, p, q + kOff, 5) * 24 / 128;
      break;
    case 1:
      u = 104 + noise(2, p, q, 4) * 20 / 128;
      v = 172 + noise(3, p + kOff, q + kOff, 3) * 20 / 128;
      break;
    default:
      u = 84 + noise(0, p, q, 3) * 18 / 128;
      v = 150 + noise(3, p, q, 4) * 18 / 128;
      break;
  }
  cb = clip(u, 16, 240);
  cr = clip(v, 16, 240);
}

}  // namespace

int depth_value(int z) {
  const int64_t num = int64_t{255} * kZNear * (kZFar - z);
  const int64_t den = int64_t{z} * (kZFar - kZNear);
  return static_cast<int>((2 * num + den) / (2 * den));
}

void render_texture(const SceneSpec& spec, int frame, int view, bool with_chroma, int sub_x,
                    int sub_y, Plane& y, Plane& u, Plane& v) {
  const auto layers = build_layers(spec, frame, view);
  y.resize(spec.width, spec.height);
  int64_t p, q;
  for (int row = 0; row < spec.height; ++row) {
    const int64_t ys = int64_t{row} * kSub + kSub / 2;
    uint8_t* out = &y.data[static_cast<size_t>(row) * spec.width];
    for (int col = 0; col < spec.width; ++col) {
      const Layer& l = hit(layers, int64_t{col} * kSub + kSub / 2, ys, p, q);
      out[col] = luma(l.style, p, q);
    }
  }
  if (!with_chroma) return;
  // A chroma sample sits at the centre of the luma samples it covers.
  const int cw = spec.width / sub_x, ch = spec.height / sub_y;
  u.resize(cw, ch);
  v.resize(cw, ch);
  for (int row = 0; row < ch; ++row) {
    const int64_t ys = int64_t{row} * sub_y * kSub + sub_y * kSub / 2;
    for (int col = 0; col < cw; ++col) {
      const Layer& l = hit(layers, int64_t{col} * sub_x * kSub + sub_x * kSub / 2, ys, p, q);
      const size_t i = static_cast<size_t>(row) * cw + col;
      chroma(l.style, p, q, u.data[i], v.data[i]);
    }
  }
}

void render_depth(const SceneSpec& spec, int frame, int view, int scale, Plane& d) {
  const auto layers = build_layers(spec, frame, view);
  const int dw = spec.width / scale, dh = spec.height / scale;
  d.resize(dw, dh);
  const std::array<int, 3> values{depth_value(layers[0].z), depth_value(layers[1].z),
                                  depth_value(layers[2].z)};
  int64_t p, q;
  for (int row = 0; row < dh; ++row) {
    const int64_t ys = int64_t{row} * scale * kSub + scale * kSub / 2;
    for (int col = 0; col < dw; ++col) {
      const Layer& l = hit(layers, int64_t{col} * scale * kSub + scale * kSub / 2, ys, p, q);
      d.data[static_cast<size_t>(row) * dw + col] = static_cast<uint8_t>(values[&l - layers.data()]);
    }
  }
}

}  // namespace zargen
