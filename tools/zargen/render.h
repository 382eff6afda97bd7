// Scene model and renderer of the sample generator.
//
// All geometry is integer: positions are in 1/256 of a texture pixel, depths
// are powers of two that divide 256, so every projected position is exact and
// the output does not depend on floating-point maths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zargen {

// Scene constants (see the usage text for the camera model).
constexpr int kBaseline = 1;    // camera spacing b (world units)
constexpr int kZNear = 16;      // depth of the disc (nearest)
constexpr int kZMid = 32;       // depth of the rectangle
constexpr int kZFar = 128;      // depth of the background plane (farthest)

enum class SceneKind { Yuv, Mvd };

struct SceneSpec {
  SceneKind kind;
  int width;   // texture width W; the focal length f is W pixels
  int height;
  int views;   // cameras on the rig (1 for the yuv sequence)
};

// One plane of 8-bit samples.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> data;
  void resize(int w, int h) {
    width = w;
    height = h;
    data.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  }
};

// Renders the texture of one view and frame. sub_x/sub_y are the chroma
// subsampling factors (1 or 2); with chroma false only y is filled.
void render_texture(const SceneSpec& spec, int frame, int view, bool chroma,
                    int sub_x, int sub_y, Plane& y, Plane& u, Plane& v);

// Renders the 8-bit depth map (near = 255) of one view and frame at
// 1/scale of the texture resolution (scale 1 or 2).
void render_depth(const SceneSpec& spec, int frame, int view, int scale, Plane& d);

// 8-bit depth value of depth z: round(255 (1/z - 1/zfar) / (1/znear - 1/zfar)).
int depth_value(int z);

}  // namespace zargen
