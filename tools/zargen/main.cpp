// zargen: deterministic sample sequences for the encoder and decoder tests.
//
// Camera model of the multiview set: camera i sits at (i*b, 0, 0), identity
// rotation, looking along +z; pixel (x, y) has its centre at (x + 0.5, y + 0.5)
// and a world point (X, Y, Z) appears at x + 0.5 = cx + f (X - i*b) / Z,
// y + 0.5 = cy + f Y / Z. The translation column of the camera file holds the
// camera position (t_i = i*b), so a point seen at x in view cur is seen at
// x + f (t_cur - t_ref) / Z in view ref: cur(x) = ref(x + d), the disparity
// d = f (t_cur - t_ref) / Z being the displacement (motion-vector sense) that
// the encoder's depth-to-disparity tables give.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "render.h"

namespace {

using zargen::Plane;
using zargen::SceneKind;
using zargen::SceneSpec;

// These values are the process exit status and are also listed in the usage text, so the two must
// agree.
constexpr int kExitBadArgs = 1;
constexpr int kExitWrite = 2;
// Largest accepted width or height. The lower limit of 16 is passed separately at each get_int
// call.
constexpr int kMaxSize = 8192;
constexpr int kMaxFrames = 100000;
constexpr int kMaxViews = 16;

// Plain text with the numbers typed in, such as 16 views, z = 128 and b = 1. The code takes these
// from kMaxViews, kZFar and kBaseline, so a change to a constant needs a matching edit here.
const char kUsage[] =
    "usage:\n"
    "  zargen yuv --width W --height H --format 400|420|422|444 --frames N --out FILE\n"
    "  zargen mvd --views V --width W --height H --frames N --out-dir DIR [--depth-full]\n"
    "  zargen --help\n"
    "\n"
    "yuv: one 8-bit planar sequence (Y, then U, then V per frame; 400 writes Y\n"
    "  only; chroma planes are W/2 and/or H/2 rounded down as the format says).\n"
    "  A textured backdrop drifting 1.75 x 1.25 pixels per frame, a textured\n"
    "  rectangle and a textured disc, each on its own path.\n"
    "\n"
    "mvd: V (1..16) texture-plus-depth views of the same scene, written to DIR:\n"
    "  texture_<i>_<W>x<H>.yuv   4:2:0 texture of view i (view id i)\n"
    "  depth_<i>_<w>x<h>.yuv     4:2:0 depth (chroma 128), w x h = W/2 x H/2, or\n"
    "                            W x H with --depth-full; near = 255:\n"
    "                            v = round(255 (1/z - 1/zfar) / (1/znear - 1/zfar))\n"
    "  views_texture.cfg, views_depth.cfg   view configuration files\n"
    "  cameras.txt               camera parameters, entries cam0, cam1, ...\n"
    "  translation_<i>.txt, znear_<i>.txt, zfar_<i>.txt   per-frame lists\n"
    "  Scene: fronto-parallel planes, a backdrop at z = 128 (zfar) drifting\n"
    "  0.5 x 0.25 pixels per frame, a rectangle at z = 32 and a disc at z = 16\n"
    "  (znear), both moving; the nearest plane hides the others.\n"
    "  Cameras: parallel, identity rotation, on the x axis at x = i*b with\n"
    "  b = 1; f = W pixels (texture resolution), principal point at the image\n"
    "  centre (W/2, H/2; pixel x covers [x, x+1]). The translation column holds\n"
    "  the camera position t_i = i*b, so a point at depth z seen at x in view\n"
    "  cur lies at x + f (t_cur - t_ref) / z in view ref (view i is view 0\n"
    "  shifted left by i*f*b/z = i*W/z pixels).\n"
    "\n"
    "Exit codes: 0 done, 1 bad arguments, 2 an output file cannot be written.\n";

// Parsed command line. Keys in values carry no leading dashes ("width", not "--width"). depth_full
// is separate because its option takes no value.
struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  bool depth_full = false;
};

// Returns the exit code, so a caller can report and leave in one statement.
int fail_args(const std::string& msg) {
  std::fprintf(stderr, "zargen: %s\n(zargen --help shows the usage)\n", msg.c_str());
  return kExitBadArgs;
}

// Parses a decimal integer in [lo, hi]; false on anything else.
bool parse_int(const std::string& text, int lo, int hi, int& out) {
  // Nine digits at most keeps value at or below 999999999, which fits even a 32-bit long, so the
  // loop cannot overflow. Leading zeros count too: "0000000016" is refused for its length.
  if (text.empty() || text.size() > 9) return false;
  long value = 0;
  for (char c : text) {
    // Signs, spaces and decimal points are refused here, so negative numbers never reach the range
    // check.
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < lo || value > hi) return false;
  // out is written only on success; after a failure it keeps its previous value.
  out = static_cast<int>(value);
  return true;
}

// Reads "--key value" pairs; the allowed keys depend on the command.
bool parse_options(int argc, char** argv, const std::vector<std::string>& keys, bool allow_depth_full,
                   Args& args, std::string& error) {
  // argv[0] is the program and argv[1] the command, so options start at 2.
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    // Tested before the key list because this flag has no value to consume. When the command does
    // not allow it, it falls through and is reported as unknown.
    if (allow_depth_full && opt == "--depth-full") {
      if (args.depth_full) {
        error = "option --depth-full given twice";
        return false;
      }
      args.depth_full = true;
      continue;
    }
    bool known = false;
    for (const auto& k : keys) known = known || opt == "--" + k;
    if (!known) {
      error = "unknown option '" + opt + "' for " + args.command;
      return false;
    }
    // A known option starts with "--", so cutting two characters is always valid.
    const std::string key = opt.substr(2);
    if (args.values.count(key)) {
      error = "option " + opt + " given twice";
      return false;
    }
    if (i + 1 >= argc) {
      error = "option " + opt + " needs a value";
      return false;
    }
    // The increment consumes the value, which is taken as it stands even if it begins with dashes:
    // "--out --frames" stores "--frames" under "out".
    args.values[key] = argv[++i];
  }
  // Every key in the list is mandatory. Success therefore guarantees that values.at() finds each
  // of them, which get_int, run_yuv and run_mvd rely on.
  for (const auto& k : keys) {
    if (!args.values.count(k)) {
      error = "missing option --" + k;
      return false;
    }
  }
  return true;
}

// The key must have been required by parse_options, since at() throws on a missing one. error is
// touched only on failure, so calls chained with || leave the message of the first bad option.
bool get_int(const Args& args, const std::string& key, int lo, int hi, int& out, std::string& error) {
  if (parse_int(args.values.at(key), lo, hi, out)) return true;
  error = "--" + key + " must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
          ", not '" + args.values.at(key) + "'";
  return false;
}

// Output file that reports the first failure once.
class Output {
 public:
  explicit Output(const std::string& name) : name_(name), file_(std::fopen(name.c_str(), "wb")) {
    // ok_ already has its initial value when the body runs, so the false set by report() stays.
    // errno is read before any other library call can change it.
    if (!file_) report(std::strerror(errno));
  }
  // A copy would hold the same FILE pointer and close it a second time.
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    // Reached with an open file only when close() was not called; a failure at this point goes
    // unreported.
    if (file_) std::fclose(file_);
  }
  void write(const uint8_t* data, size_t n) {
    // After a failed open ok_ is false, so the null file_ is not passed to fwrite. After a failed
    // write later calls do nothing, which keeps it to one message per file. Do not write after
    // close(), which clears file_ but can leave ok_ true.
    if (ok_ && std::fwrite(data, 1, n, file_) != n) report("write failed");
  }
  void write(const Plane& p) { write(p.data.data(), p.data.size()); }
  void text(const std::string& s) { write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  bool ok() const { return ok_; }
  bool close() {
    if (file_) {
      // fclose flushes buffered bytes, so a full disk may show up only here. Success should be
      // judged by the result of close(), not by ok() after the last write.
      if (std::fclose(file_) != 0 && ok_) report("close failed");
      // Cleared even when fclose fails, because the stream may not be used again; the destructor
      // then skips it.
      file_ = nullptr;
    }
    return ok_;
  }

 private:
  void report(const char* why) {
    ok_ = false;
    std::fprintf(stderr, "zargen: cannot write '%s': %s\n", name_.c_str(), why);
  }
  std::string name_;
  std::FILE* file_;
  bool ok_ = true;
};

bool write_text_file(const std::string& name, const std::string& content) {
  Output out(name);
  // Needs no check: after a failed open this does nothing and close() returns false.
  out.text(content);
  return out.close();
}

int run_yuv(const Args& args) {
  std::string error;
  int width = 0, height = 0, frames = 0;
  if (!get_int(args, "width", 16, kMaxSize, width, error) ||
      !get_int(args, "height", 16, kMaxSize, height, error) ||
      !get_int(args, "frames", 1, kMaxFrames, frames, error))
    return fail_args(error);
  const std::string& format = args.values.at("format");
  // The defaults are those of 420, which is why its branch below is empty.
  int sub_x = 2, sub_y = 2;
  bool with_chroma = true;
  if (format == "400") {
    with_chroma = false;
  } else if (format == "420") {
  } else if (format == "422") {
    sub_y = 1;
  } else if (format == "444") {
    sub_x = sub_y = 1;
  } else {
    return fail_args("--format must be 400, 420, 422 or 444, not '" + format + "'");
  }
  const SceneSpec spec{SceneKind::Yuv, width, height, 1};
  Output out(args.values.at("out"));
  Plane y, u, v;
  // Checking ok() stops the rendering at the first write error instead of computing up to 100000
  // frames for nothing.
  for (int t = 0; out.ok() && t < frames; ++t) {
    zargen::render_texture(spec, t, 0, with_chroma, sub_x, sub_y, y, u, v);
    out.write(y);
    if (with_chroma) {
      out.write(u);
      out.write(v);
    }
  }
  return out.close() ? 0 : kExitWrite;
}

std::string size_tag(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// x/2 for x >= 0, exact ("176" or "25.5").
std::string half(int x) { return std::to_string(x / 2) + (x % 2 ? ".5" : ""); }

// Three views give "0-1-2" and one view gives "0". views_depth uses the same string for the coding
// order and the camera order.
std::string coding_order(int views) {
  std::string s = "0";
  for (int i = 1; i < views; ++i) {
    s += '-';
    s += std::to_string(i);
  }
  return s;
}

// The keywords of a non-base view block: references to the previous view.
std::string non_base_block(int i) {
  // i must be at least 1, since view 0 would refer to view -1; both callers skip it. For view 2
  // the line reads "1 1".
  const std::string ref = "1 " + std::to_string(i - 1) + "\n";
  return "QPOffset 0\n"
         "ReorderAtAnchor 0\n"
         "ReorderAtNonAnchor 0\n"
         "FwdAnchorRefs " + ref +
         "BwdAnchorRefs 0\n"
         "FwdNonAnchorRefs " + ref +
         "BwdNonAnchorRefs 0\n"
         "VSPAtAnchor 0\n"
         "VSPAtNonAnchor 0\n";
}

std::string views_texture(int views, int w, int h) {
  std::string s = "# texture views\nViewCodingOrder " + coding_order(views) + "\n";
  for (int i = 0; i < views; ++i) {
    s += "ViewId " + std::to_string(i) + "\n";
    // The name must match the one run_mvd builds for the same view, size tag included. It carries
    // no directory.
    s += "InputFile texture_" + std::to_string(i) + "_" + size_tag(w, h) + ".yuv\n";
    if (i > 0) s += non_base_block(i);
  }
  return s;
}

std::string views_depth(int views, int dw, int dh) {
  std::string s = "# depth views\nViewCodingOrder " + coding_order(views) + "\n";
  s += "AcquisitionIdc 1\n";
  s += "CameraOrder " + coding_order(views) + "\n";
  s += "CameraParameterFile cameras.txt\n";
  for (int i = 0; i < views; ++i) {
    const std::string id = std::to_string(i);
    s += "ViewId " + id + "\n";
    // dw and dh are the size of the depth planes, not of the texture, and again must match the
    // file name in run_mvd.
    s += "InputFile depth_" + id + "_" + size_tag(dw, dh) + ".yuv\n";
    if (i > 0) s += non_base_block(i);
    s += "ZNear " + std::to_string(zargen::kZNear) + "\n";
    s += "ZFar " + std::to_string(zargen::kZFar) + "\n";
    s += "CameraName cam" + id + "\n";
    s += "TanslationFile translation_" + id + ".txt\n";
    s += "ZNearFile znear_" + id + ".txt\n";
    s += "ZFarFile zfar_" + id + ".txt\n";
  }
  return s;
}

std::string cameras(int views, int w, int h) {
  const std::string f = std::to_string(w);
  std::string s;
  for (int i = 0; i < views; ++i) {
    s += "cam" + std::to_string(i) + "\n";
    // The focal length equals the texture width and stays in texture pixels even when depth is
    // stored at half size. A width of 177 gives "177 0 88.5", so an odd size keeps its exact
    // centre.
    s += f + " 0 " + half(w) + "\n";
    s += "0 " + f + " " + half(h) + "\n";
    s += "0 0 1\n";
    s += "0 0\n";
    // The camera position on the x axis. The same product goes into translation_<i>.txt in
    // run_mvd, so change both together. With baseline 1 and width 1024, a point at z = 16 shifts
    // 1024 / 16 = 64 pixels between neighbouring views.
    s += "1 0 0 " + std::to_string(i * zargen::kBaseline) + "\n";
    s += "0 1 0 0\n";
    s += "0 0 1 0\n";
  }
  return s;
}

std::string repeat_lines(const std::string& value, int n) {
  std::string s;
  for (int t = 0; t < n; ++t) s += value + "\n";
  return s;
}

int run_mvd(const Args& args) {
  std::string error;
  int views = 0, width = 0, height = 0, frames = 0;
  if (!get_int(args, "views", 1, kMaxViews, views, error) ||
      !get_int(args, "width", 16, kMaxSize, width, error) ||
      !get_int(args, "height", 16, kMaxSize, height, error) ||
      !get_int(args, "frames", 1, kMaxFrames, frames, error))
    return fail_args(error);
  const std::filesystem::path dir = args.values.at("out-dir");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The result of create_directories is not examined, as this test decides: a directory that
  // already exists is accepted, while a plain file of that name is refused.
  if (!std::filesystem::is_directory(dir, ec)) {
    std::fprintf(stderr, "zargen: cannot create the directory '%s'\n", dir.string().c_str());
    return kExitWrite;
  }
  const int scale = args.depth_full ? 1 : 2;
  // Integer division rounds odd sizes down, so width 177 gives depth width 88.
  const int dw = width / scale, dh = height / scale;
  const SceneSpec spec{SceneKind::Mvd, width, height, views};
  auto path = [&](const std::string& name) { return (dir / name).string(); };

  // The && chain stops at the first file that fails, and ok then keeps both loops below from
  // starting.
  bool ok = write_text_file(path("views_texture.cfg"), views_texture(views, width, height)) &&
            write_text_file(path("views_depth.cfg"), views_depth(views, dw, dh)) &&
            write_text_file(path("cameras.txt"), cameras(views, width, height));
  for (int i = 0; ok && i < views; ++i) {
    const std::string id = std::to_string(i);
    ok = write_text_file(path("translation_" + id + ".txt"),
                         repeat_lines(std::to_string(i * zargen::kBaseline), frames)) &&
         write_text_file(path("znear_" + id + ".txt"), repeat_lines(std::to_string(zargen::kZNear), frames)) &&
         write_text_file(path("zfar_" + id + ".txt"), repeat_lines(std::to_string(zargen::kZFar), frames));
  }
  Plane y, u, v, d;
  // Both chroma planes of one 4:2:0 depth frame in a single block, hence the factor 2. A 176x144
  // texture has 88x72 depth at half size, so 44 * 36 * 2 = 3168 bytes. The content never changes,
  // so it is built once.
  const std::vector<uint8_t> grey(static_cast<size_t>(dw / 2) * static_cast<size_t>(dh / 2) * 2, 128);
  for (int i = 0; ok && i < views; ++i) {
    const std::string id = std::to_string(i);
    Output tex(path("texture_" + id + "_" + size_tag(width, height) + ".yuv"));
    for (int t = 0; tex.ok() && t < frames; ++t) {
      zargen::render_texture(spec, t, i, true, 2, 2, y, u, v);
      tex.write(y);
      tex.write(u);
      tex.write(v);
    }
    // Closed before the depth file is opened, so only one output is open at a time however many
    // views there are.
    ok = tex.close();
    if (!ok) break;
    Output dep(path("depth_" + id + "_" + size_tag(dw, dh) + ".yuv"));
    for (int t = 0; dep.ok() && t < frames; ++t) {
      // spec keeps the texture size; scale alone tells the renderer about the smaller depth plane.
      zargen::render_depth(spec, t, i, scale, d);
      dep.write(d);
      dep.write(grey.data(), grey.size());
    }
    ok = dep.close();
  }
  return ok ? 0 : kExitWrite;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // Without a command the usage goes to stderr with a failing status, whereas --help prints it
    // to stdout and returns 0.
    std::fputs(kUsage, stderr);
    return kExitBadArgs;
  }
  const std::string command = argv[1];
  if (command == "--help") {
    if (argc > 2) return fail_args("--help takes no arguments");
    std::fputs(kUsage, stdout);
    return 0;
  }
  Args args;
  args.command = command;
  std::string error;
  if (command == "yuv") {
    // These names must cover every key run_yuv looks up, because it reads them without checking
    // that they exist.
    if (!parse_options(argc, argv, {"width", "height", "format", "frames", "out"}, false, args, error))
      return fail_args(error);
    return run_yuv(args);
  }
  if (command == "mvd") {
    // The argument true is what makes --depth-full valid here; yuv passes false.
    if (!parse_options(argc, argv, {"views", "width", "height", "frames", "out-dir"}, true, args, error))
      return fail_args(error);
    return run_mvd(args);
  }
  return fail_args("unknown command '" + command + "'");
}
