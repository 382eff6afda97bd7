// Source picture files: names, opening, raw frame reading and plane copies.
#include "img_io.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "memalloc.h"
#include "exit_codes.h"

// Sequence files are read by byte offset and soon pass 2 GiB: with 3110400-byte frames (1920x1080,
// 4:2:0, one byte per sample), frame 691 already starts at 2149286400, beyond a 32-bit offset.
static_assert(sizeof(off_t) >= 8, "source files need 64-bit offsets");

namespace {

// Head, number and tail of a per-frame name: the head and tail hold at most
// FILE_NAME_SIZE - 1 characters each and the number field at most as many.
constexpr int FRAME_NAME_SIZE = 3 * FILE_NAME_SIZE + 32;
constexpr int MAX_FRAME_NUMBER_WIDTH = FILE_NAME_SIZE - 1;

const char kDepthMessage[] =
    "Source picture has higher bit depth than imgpel data type. \nPlease recompile with larger "
    "data type for imgpel.";

struct NamedSize {
  const char* name;
  int width;
  int height;
};

const NamedSize kNamedSizes[] = {
    {"qcif", 176, 144}, {"qqvga", 160, 128}, {"qvga", 320, 240},    {"sif", 352, 240},
    {"cif", 352, 288},  {"vga", 640, 480},   {"sd1", 720, 480},     {"sd2", 704, 576},
    {"sd3", 720, 576},  {"720p", 1280, 720}, {"1080p", 1920, 1080},
};

// Copies a name field, terminated within its capacity.
void copy_name(char* dst, const char* src, size_t len) {
  if (len > (size_t)FILE_NAME_SIZE - 1) len = FILE_NAME_SIZE - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
}

// Decimal digits from begin; *stop is the first other character (or end).
// True when the whole text up to end is a non-empty number that fits an int.
bool parse_number(const char* begin, const char* end, int* value, const char** stop) {
  // The value is held at INT_MAX once it overflows, so v * 10 stays far inside 64 bits however
  // many digits follow. The scan still runs to the last digit, because callers resume their search
  // at *stop.
  int64_t v = 0;
  bool overflow = false;
  const char* p = begin;
  while (p < end && isdigit((unsigned char)*p)) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) {
      overflow = true;
      v = INT_MAX;
    }
    ++p;
  }
  *stop = p;
  // *stop is set on failure too, but *value is then left as it was. An empty text fails, as does
  // "35a", where *stop points at the "a".
  if (p == begin || p != end || overflow) return false;
  *value = (int)v;
  return true;
}

// Builds head, number and tail; with head "seq", tail ".yuv", width 4 and number 7 the result is
// "seq0007.yuv" with zero_pad and "seq   7.yuv" without. The head and tail are passed as
// arguments, so a percent sign left in them is copied literally.
bool compose_frame_file_name(const SourceFile* sf, int64_t file_number, char* out, size_t size) {
  // num_digits is -1 when the name has no number field; printf takes a negative * width as a
  // request for left alignment, hence the 0.
  const int width = sf->num_digits > 0 ? sf->num_digits : 0;
  const int n = snprintf(out, size, sf->zero_pad ? "%s%0*lld%s" : "%s%*lld%s", sf->name_head, width,
                         (long long)file_number, sf->name_tail);
  // snprintf returns the length it needed, so a value of size or more means the name was cut.
  // Callers must not open such a name, as it could belong to another file.
  return n >= 0 && (size_t)n < size;
}

// Reads exactly n bytes; false at the end of the file or on an error.
bool read_fully(int handle, byte* p, size_t n) {
  // read may deliver fewer bytes than asked for without being at the end, so the loop goes on
  // until n reaches 0. A request for 0 bytes succeeds without touching the file.
  while (n > 0) {
    const ssize_t got = read(handle, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

// Opens a file for reading that is a regular file; -1 otherwise.
int open_regular_file(const char* name, off_t* size) {
  // The caller owns the returned descriptor and must close it. *size is written only on success,
  // and may be null when the size is of no interest.
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  if (size) *size = st.st_size;
  return fd;
}

int clamp_to_int(int64_t v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : (int)v); }

// Rows of the destination lie back to back, so one block copy fills the plane.
bool rows_back_to_back(imgpel* const* dst, int width, int height) {
  // Compares the row pointers themselves, since a plane given as row pointers may have gaps or
  // padding between its rows. A plane of one row passes without a comparison.
  for (int i = 1; i < height; ++i)
    if (dst[i] != dst[0] + (std::ptrdiff_t)i * width) return false;
  return true;
}

// The part of the source that lands in the output and where it lands.
struct CopyArea {
  int width, height;  // copied samples per row, rows
  int x, y;           // position in the output
};

// A smaller source is centred in the output and a larger one loses its right columns and bottom
// rows, separately in each direction. Width 176 into 192 gives x = 8 and 176 samples per row;
// height 1088 into 1080 gives y = 0 and 1080 rows.
CopyArea copy_area(int src_width, int src_height, int out_width, int out_height) {
  CopyArea a;
  a.width = src_width < out_width ? src_width : out_width;
  a.height = src_height < out_height ? src_height : out_height;
  a.x = out_width >= src_width ? (out_width - src_width) >> 1 : 0;
  a.y = out_height >= src_height ? (out_height - src_height) >> 1 : 0;
  if (a.x + a.width > out_width) a.width = out_width - a.x;
  if (a.y + a.height > out_height) a.height = out_height - a.y;
  return a;
}

// B is the sample size in bytes when it is known at compile time, which gives memcpy a constant
// length; B = 0 takes the size from b instead. Both pointers are references, so the caller's
// positions advance past the sample.
template <int B>
inline void move_sample(byte*& dst, const byte*& src, int b) {
  const int n = B > 0 ? B : b;
  memcpy(dst, src, (size_t)n);
  dst += n;
  src += n;
}

// Splits packed samples into three consecutive planes in out, whose plane sizes count samples, not
// bytes. in and out must not overlap, and out needs room for all three planes.
template <int B>
void deinterleave(const byte* in, byte* out, const PictureFormat* f, int b) {
  const int n = B > 0 ? B : b;
  byte* y = out;
  byte* u = out + (size_t)f->plane_size[0] * n;
  byte* v = u + (size_t)f->plane_size[1] * n;
  switch (f->colour_format) {
    // Packed 4:2:0 is read in groups of U Y Y V Y Y, so one chroma pair goes with four luma
    // samples. The loop counts chroma samples: a plane_size[1] of 6336 consumes 25344 luma
    // samples.
    case 1:
      for (int g = 0; g < f->plane_size[1]; ++g) {
        move_sample<B>(u, in, b);
        move_sample<B>(y, in, b);
        move_sample<B>(y, in, b);
        move_sample<B>(v, in, b);
        move_sample<B>(y, in, b);
        move_sample<B>(y, in, b);
      }
      break;
    // Packed 4:2:2 is read as Y U Y V, two luma samples to a chroma pair.
    case 2:
      for (int g = 0; g < f->plane_size[1]; ++g) {
        move_sample<B>(y, in, b);
        move_sample<B>(u, in, b);
        move_sample<B>(y, in, b);
        move_sample<B>(v, in, b);
      }
      break;
    case 3:
      for (int g = 0; g < f->plane_size[0]; ++g) {
        move_sample<B>(y, in, b);
        move_sample<B>(u, in, b);
        move_sample<B>(v, in, b);
      }
      break;
    default:
      break;
  }
}

// Copies the area while reducing the sample depth by s bits. The source stride is src_width, not
// a.width, so columns cut off on the right are skipped.
template <int B>
void rescale_rows(imgpel** dst, const byte* src, int src_width, const CopyArea& a, int b, int s) {
  const int n = B > 0 ? B : b;
  // Half of the divisor, added before the shift to round to nearest: with s = 8 the value 4736
  // gives (4736 + 128) >> 8 = 19, where plain truncation would give 18.
  const uint64_t round = s > 0 ? (uint64_t)1 << (s - 1) : 0;
  for (int i = 0; i < a.height; ++i) {
    const byte* in = src + (size_t)i * src_width * n;
    imgpel* out = dst[a.y + i] + a.x;
    for (int x = 0; x < a.width; ++x, in += n) {
      uint64_t v = 0;
      // Samples are stored with the low byte first, so assembly starts at the highest byte; bytes
      // 0x80, 0x12 give 0x1280. Working bytewise avoids any dependence on alignment or on the
      // host's byte order.
      for (int k = n - 1; k >= 0; --k) v = (v << 8) | in[k];
      v = s > 0 ? (v + round) >> s : v << -s;
      // Rounding can carry past the top of the range: 65535 with s = 8 becomes 256, which would
      // wrap to 0 in an 8-bit sample without this limit.
      out[x] = (imgpel)(v > 255 ? 255 : v);
    }
  }
}

// Warns that a file's data after the header are not whole frames of the
// format: one file of all frames loses its last bytes, a per-frame file holds
// more or less than its frame.
void warn_partial_frame(const char* name, const PictureFormat* f, int64_t data, int64_t frame_bytes,
                        bool all_frames) {
  static const char* const kLayouts[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  // With force_yuv400 the file still carries 4:2:0 chroma that the reader skips, so the warning
  // names the layout on disk rather than the coded one.
  const int layout = f->force_yuv400 == 1 ? 1 : (f->colour_format & 3);
  char what[96];
  snprintf(what, sizeof what, "%dx%d, %s, %d-bit samples", f->width[0], f->height[0],
           kLayouts[layout], f->pic_unit_size_on_disk);
  if (all_frames)
    fprintf(stderr,
            "Warning: input file %s holds %lld bytes after its header, not a whole number of "
            "%lld-byte frames (%s); the last %lld bytes are not coded\n",
            name, (long long)data, (long long)frame_bytes, what, (long long)(data % frame_bytes));
  else
    fprintf(stderr,
            "Warning: input file %s holds %lld bytes after its header, not one %lld-byte frame "
            "(%s)\n",
            name, (long long)(data > 0 ? data : 0), (long long)frame_bytes, what);
}

// Extends a picture to its coded size by repeating the last column, then the last row. The columns
// must come first: the row copies span coded_width and so carry the padded right edge into the
// corner. A height of 1080 with a coded height of 1088 gets eight copies of row 1079.
void pad_plane(imgpel** plane, int width, int height, int coded_width, int coded_height) {
  // An absent plane is skipped, and an empty one has no last column or row to repeat; the code
  // below would index -1.
  if (!plane || width <= 0 || height <= 0) return;
  if (width < coded_width)
    for (int i = 0; i < height; ++i)
      memset(plane[i] + width, plane[i][width - 1], (size_t)(coded_width - width));
  for (int i = height; i < coded_height; ++i) memcpy(plane[i], plane[i - 1], (size_t)coded_width);
}

}  // namespace

// --- Names ---

int detect_file_type(SourceFile* sf) {
  // Looks at the last three characters without regard to case or to a preceding dot. Anything
  // unrecognized, including a name shorter than three characters, counts as YUV.
  const size_t len = strnlen(sf->file_name, FILE_NAME_SIZE);
  sf->kind = SOURCE_KIND_YUV;
  if (len >= 3) {
    const char* ext = sf->file_name + len - 3;
    if (strncasecmp(ext, "rgb", 3) == 0)
      sf->kind = SOURCE_KIND_RGB;
    else if (strncasecmp(ext, "tif", 3) == 0)
      sf->kind = SOURCE_KIND_TIFF;
    else if (strncasecmp(ext, "avi", 3) == 0)
      sf->kind = SOURCE_KIND_AVI;
  }
  return sf->kind;
}

// Looks for a percent sign, a decimal width and a "d". "seq%04d.yuv" gives head "seq", num_digits
// 4, zero_pad 1 and tail ".yuv". The width is required: "%d" has no digits, so parse_number
// rejects it and the search goes on.
void split_frame_number_pattern(SourceFile* sf) {
  char name[FILE_NAME_SIZE];
  copy_name(name, sf->file_name, strnlen(sf->file_name, FILE_NAME_SIZE));
  sf->zero_pad = 0;
  sf->num_digits = -1;
  sf->name_head[0] = '\0';
  sf->name_tail[0] = '\0';

  const char* from = name;
  while (const char* pct = strchr(from, '%')) {
    const char* d = strchr(pct + 1, 'd');
    if (!d) break;
    const char* stop;
    int width;
    if (parse_number(pct + 1, d, &width, &stop) && width <= MAX_FRAME_NUMBER_WIDTH) {
      copy_name(sf->name_head, name, (size_t)(pct - name));
      copy_name(sf->name_tail, d + 1, strlen(d + 1));
      sf->num_digits = width;
      sf->zero_pad = pct[1] == '0';
      break;
    }
    from = stop;  // a rejected candidate: search on from where its digits ended
  }
  // Without a number field the name stands for one file holding all frames, except for TIFF, which
  // is read through its own path. This depends on sf->kind, so the kind must be set before this
  // call.
  sf->is_concatenated = sf->kind != SOURCE_KIND_TIFF && sf->num_digits == -1;
}

// Finds "_WxH" followed by "_" or ".", and a frame rate directly before "ip": "a_352x288_30ip.yuv"
// gives 352, 288 and 30. *frame_rate is written only when a positive finite rate is found. Returns
// 1 when a size was found, even without a rate.
int get_size_from_file_name(const char* name, int* width, int* height, double* frame_rate) {
  *width = -1;
  *height = -1;
  const char* cursor = name;
  while (const char* under = strchr(cursor, '_')) {
    const char* x = strchr(under + 1, 'x');
    if (!x) break;
    const char* stop;
    int w, h;
    // An "x" in an ordinary word fails here and the search resumes at the next underscore. In
    // "my_box_352x288.yuv" the text "bo" is no number, so the second underscore supplies the size.
    if (!parse_number(under + 1, x, &w, &stop)) {
      cursor = stop;
      continue;
    }
    const char* sep = strpbrk(x + 1, "_.");
    if (!sep) {
      cursor = x + 1;
      continue;
    }
    if (!parse_number(x + 1, sep, &h, &stop)) {
      cursor = stop;
      continue;
    }
    *width = w;
    *height = h;
    // Without an "ip" later in the name there is no rate to find, so the size just read stands and
    // the search ends.
    const char* ip = strstr(sep + 1, "ip");
    if (!ip) break;
    const char* rate_text = sep + 1;
    char* rate_end = const_cast<char*>(rate_text);
    double rate = 0;
    if (isdigit((unsigned char)*rate_text) || *rate_text == '.')
      rate = strtod(rate_text, &rate_end);
    if (rate_end == ip && rate_end > rate_text && std::isfinite(rate) && rate > 0) {
      *frame_rate = rate;
      return 1;
    }
    // The size is kept although no rate followed it; a later "_WxH" in the name replaces it. The
    // cursor always lies beyond the current underscore, so the loop advances.
    cursor = rate_end > rate_text ? rate_end : rate_text;
  }
  for (const NamedSize& s : kNamedSizes) {
    // The whole name must equal the table entry, so "cif" matches while "foreman_cif.yuv" does
    // not.
    if (strcasecmp(name, s.name) == 0) {
      *width = s.width;
      *height = s.height;
      break;
    }
  }
  return *width != -1 && *height != -1;
}

// --- Files ---

void open_source_file(SourceFile* sf) {
  // A source with one file per frame has nothing to open yet; OpenFrameFile opens each file when
  // its frame is read.
  if (!sf->is_concatenated) {
    sf->handle = -1;
    return;
  }
  if (sf->file_name[0] == '\0')
    fatal_error("No input sequence name was provided. Please check settings.", EXIT_BITSTREAM);
  const int fd = open(sf->file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Input file %s does not exist",
             sf->file_name);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  struct stat st;
  // open with O_RDONLY succeeds on a directory, and the mistake would otherwise surface later as a
  // failed read.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Input file %s is a directory",
             sf->file_name);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  sf->handle = fd;
}

void close_source_file(SourceFile* sf) {
  if (sf->handle != -1) {
    close(sf->handle);
    // The -1 marks the source as closed, so a repeated call does nothing and cannot close a
    // descriptor number that has since been reused.
    sf->handle = -1;
  }
}

void OpenFrameFile(SourceFile* sf, int64_t file_number) {
  char name[FRAME_NAME_SIZE];
  if (!compose_frame_file_name(sf, file_number, name, sizeof name)) {
    printf("OpenFrameFile: cannot open file %s\n", sf->file_name);
    abort_with_report();
  }
  sf->handle = open(name, O_RDONLY | O_CLOEXEC);
  if (sf->handle < 0) {
    sf->handle = -1;
    printf("OpenFrameFile: cannot open file %s\n", name);
    abort_with_report();
  }
}

// Counts the frames available from start_frame on. For one file of all frames, 380260 bytes of
// data and 38016-byte frames give 10 whole frames, 8 of them from start_frame 2; the remaining 100
// bytes cause the warning.
int count_source_frames(SourceFile* sf, const PictureFormat* source, int header_length,
                        int start_frame, bool warn_partial_frames) {
  const int64_t frame_bytes = (int64_t)source->frame_size * source->pic_unit_size_shift3;
  const bool tiff = sf->kind == SOURCE_KIND_TIFF;
  if (!tiff && frame_bytes <= 0) return 0;

  if (sf->is_concatenated) {
    int fd = sf->handle;
    // Works before or after open_source_file: an already open handle is borrowed and rewound,
    // while a descriptor opened here is closed again.
    const bool own = fd == -1;
    if (own && (fd = open(sf->file_name, O_RDONLY | O_CLOEXEC)) < 0) return 0;
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (own) close(fd);
    if (size < 0) return 0;
    const int64_t data = (int64_t)size - header_length;
    if (warn_partial_frames && data > 0 && data % frame_bytes != 0)
      warn_partial_frame(sf->file_name, source, data, frame_bytes, true);
    return clamp_to_int(data / frame_bytes - start_frame);
  }

  // One file per frame: nothing to seek; count the files that are there.
  if (tiff && sf->num_digits < 1) {
    const int fd = open_regular_file(sf->file_name, nullptr);
    if (fd < 0) return 0;
    close(fd);
    return 1;  // every frame reads this one file
  }
  int count = 0;
  char name[FRAME_NAME_SIZE];
  // Numbering must have no gaps, since the first file that cannot be opened ends the count: files
  // 0, 1 and 3 count as 2. The loop begins at start_frame, so nothing is subtracted afterwards.
  for (int64_t n = start_frame; count < INT_MAX; ++n, ++count) {
    if (!compose_frame_file_name(sf, n, name, sizeof name)) break;
    off_t size = 0;
    const int fd = open_regular_file(name, &size);
    if (fd < 0) break;
    close(fd);
    if (tiff) continue;
    const int64_t data = (int64_t)size - header_length;
    if (warn_partial_frames && data != frame_bytes) {
      warn_partial_frame(name, source, data, frame_bytes, false);
      warn_partial_frames = false;  // once per source
    }
    // A file too short for a frame ends the count like a missing one, whereas one with surplus
    // bytes still counts.
    if (data < frame_bytes) break;
  }
  return count;
}

// --- Buffers and copy selection ---

void AllocateFrameMemory(SourceFrameBuffers* fb, int interleaved, const PictureFormat* source) {
  // Releases earlier buffers, so fb must hold valid or null pointers on entry and may be allocated
  // again for another format.
  free_frame_memory(fb);
  const int64_t bytes = (int64_t)source->frame_size * source->pic_unit_size_shift3;
  const size_t n = bytes > 0 ? (size_t)bytes : 1;
  fb->buf = (byte*)calloc(n, 1);
  if (!fb->buf) exit_out_of_memory("AllocateFrameMemory: p_Vid->buf");
  if (interleaved) {
    fb->ibuf = (byte*)calloc(n, 1);
    if (!fb->ibuf) exit_out_of_memory("AllocateFrameMemory: p_Vid->ibuf");
  }
}

void free_frame_memory(SourceFrameBuffers* fb) {
  free(fb->buf);
  fb->buf = nullptr;
  free(fb->ibuf);
  fb->ibuf = nullptr;
}

void select_frame_copy_function(SourceFrameBuffers* fb, const PictureFormat* source,
                                const PictureFormat* output) {
  const bool same =
      output->bit_depth[0] == source->bit_depth[0] && output->bit_depth[1] == source->bit_depth[1];
  // The choice is kept in fb and read_source_frame makes it only when none is set, so a change of
  // bit depth requires another call here.
  fb->copy_frame_to_plane_fn = same ? copy_frame_to_plane : copy_frame_to_plane_rescaled;
}

// --- Reading ---

int read_frame_planes(int handle, const PictureFormat* f, byte* buf) {
  // Fills buf with the planes back to back, without gaps between rows. buf must also have room for
  // chroma that is read but not coded. After a failure it holds the rows read so far.
  const int b = f->pic_unit_size_shift3;
  byte* p = buf;
  auto read_rows = [&](int width, int height) {
    const size_t row = (size_t)width * (size_t)b;
    for (int i = 0; i < height; ++i, p += row) {
      if (!read_fully(handle, p, row)) {
        printf("read_one_frame: cannot read %d bytes from input file, unexpected EOF!\n", (int)row);
        return false;
      }
    }
    return true;
  };
  if (!read_rows(f->width[0], f->height[0])) return 0;
  // 4:2:0 chroma that a 4:0:0 coding drops is read past as well.
  const int chroma_planes = f->colour_format != 0 ? 2 : (f->force_yuv400 == 1 ? 2 : 0);
  for (int k = 0; k < chroma_planes; ++k)
    if (!read_rows(f->width[1], f->height[1])) return 0;
  return 1;
}

int read_frame_from_sequence_file(const SourceReadSettings* settings, SourceFile* sf, int frame_no,
                                  int header_length, const PictureFormat* source, byte* buf) {
  const int64_t frame = (int64_t)frame_no + settings->StartFrame;
  const int64_t frame_bytes = (int64_t)source->frame_size * source->pic_unit_size_shift3;
  const int64_t offset = frame * frame_bytes + header_length;
  // Seeking past the end of a regular file succeeds, so a frame beyond the end does not stop here;
  // it fails in read_frame_planes and returns 0. A source that cannot seek does stop here.
  if (offset < 0 || lseek(sf->handle, (off_t)offset, SEEK_SET) != (off_t)offset) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
             "read_one_frame: cannot advance file pointer in input file beyond frame %lld\n",
             (long long)frame);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  return read_frame_planes(sf->handle, source, buf);
}

int read_frame_from_frame_file(const SourceReadSettings* settings, SourceFile* sf, int frame_no,
                               int header_length, const PictureFormat* source, byte* buf) {
  OpenFrameFile(sf, (int64_t)frame_no + settings->StartFrame);
  if (lseek(sf->handle, (off_t)header_length, SEEK_SET) != (off_t)header_length) {
    // Closed before fatal_error because that call does not return.
    close_source_file(sf);
    fatal_error("read_one_frame: cannot fseek to (Header size) in input file", EXIT_STOPPED);
  }
  const int result = read_frame_planes(sf->handle, source, buf);
  close_source_file(sf);
  return result;
}

void deinterleave_frame(byte** buf, byte** ibuf, const PictureFormat* source,
                        int bytes_per_sample) {
  // Luma-only data has nothing to separate, so the buffers are not swapped and the samples stay in
  // *buf.
  if (source->colour_format < 1 || source->colour_format > 3) return;
  if (bytes_per_sample == 1)
    deinterleave<1>(*buf, *ibuf, source, 1);
  else if (bytes_per_sample == 2)
    deinterleave<2>(*buf, *ibuf, source, 2);
  else
    deinterleave<0>(*buf, *ibuf, source, bytes_per_sample);
  // Swapping the pointers leaves the planar result in *buf without another copy. Both buffers stay
  // with their owner, which is why the function takes the addresses of the pointers.
  byte* t = *buf;
  *buf = *ibuf;
  *ibuf = t;
}

int read_source_frame(SourceFrameBuffers* fb, const SourceReadSettings* settings, SourceFile* sf,
                      int frame_no, int header_length, const PictureFormat* source,
                      const PictureFormat* output, imgpel** planes[3]) {
  int ok;
  if (sf->is_concatenated)
    ok = read_frame_from_sequence_file(settings, sf, frame_no, header_length, source, fb->buf);
  else if (sf->kind == SOURCE_KIND_TIFF)
    ok = ReadTIFFImage(settings, sf, frame_no, source, fb->buf);
  else
    ok = read_frame_from_frame_file(settings, sf, frame_no, header_length, source, fb->buf);
  if (!ok) return 0;

  const int b = source->pic_unit_size_shift3;
  if (sf->is_interleaved) {
    if (!fb->ibuf) fatal_error("read_source_frame: no buffer for interleaved samples", EXIT_STOPPED);
    deinterleave_frame(&fb->buf, &fb->ibuf, source, b);
  }

  // These pointers must be taken after deinterleave_frame, which exchanges fb->buf and fb->ibuf;
  // earlier ones would address the packed samples.
  const byte* plane0 = fb->buf;
  const byte* plane1 = plane0 + (size_t)source->plane_size[0] * b;
  const byte* plane2 = plane1 + (size_t)source->plane_size[1] * b;
  const byte* luma = plane0;
  const byte* cb = plane1;
  const byte* cr = plane2;
  // Green is coded as luma, blue as Cb and red as Cr, so the planes are only renamed and no
  // samples move.
  if (source->colour_model == 1 && source->colour_format == 3) {  // stored R, G, B
    luma = plane1;
    cb = plane2;
    cr = plane0;
  }

  if (!fb->copy_frame_to_plane_fn) select_frame_copy_function(fb, source, output);
  CopyFrameToPlaneFn copy = fb->copy_frame_to_plane_fn;
  copy(planes[0], luma, source->width[0], source->height[0], output->width[0], output->height[0], b,
       source->bit_depth[0] - output->bit_depth[0]);
  if (settings->coded_colour_format != 0 && !settings->Grayscale) {
    copy(planes[1], cb, source->width[1], source->height[1], output->width[1], output->height[1], b,
         source->bit_depth[1] - output->bit_depth[1]);
    copy(planes[2], cr, source->width[1], source->height[1], output->width[1], output->height[1], b,
         source->bit_depth[2] - output->bit_depth[2]);
  }
  return 1;
}

// --- Copies ---

void copy_frame_to_plane(imgpel** dst, const byte* src, int src_width, int src_height,
                         int out_width, int out_height, int bytes_per_sample, int) {
  // Rows are copied as raw bytes with no conversion, so equal bit depths are not enough: samples
  // stored in two bytes end here.
  if (bytes_per_sample != 1) fatal_error(kDepthMessage, EXIT_BITSTREAM);
  if (src_width == out_width && src_height == out_height) {
    if (out_width <= 0 || out_height <= 0) return;
    if (rows_back_to_back(dst, out_width, out_height)) {
      memcpy(dst[0], src, (size_t)out_width * (size_t)out_height);
    } else {
      for (int i = 0; i < out_height; ++i)
        memcpy(dst[i], src + (size_t)i * out_width, (size_t)out_width);
    }
    return;
  }
  // Samples outside the copied area keep whatever the destination held before.
  const CopyArea a = copy_area(src_width, src_height, out_width, out_height);
  if (a.width <= 0) return;
  for (int i = 0; i < a.height; ++i)
    memcpy(dst[a.y + i] + a.x, src + (size_t)i * src_width, (size_t)a.width);
}

void copy_frame_to_plane_rescaled(imgpel** dst, const byte* src, int src_width, int src_height,
                                  int out_width, int out_height, int bytes_per_sample,
                                  int bit_depth_diff) {
  const int b = bytes_per_sample;
  // Bits left after the shift, counted from the stored size rather than the bit depth. Two-byte
  // samples with a shift of 8 leave 8 and pass; a shift of 2 leaves 14 and stops.
  const int bits = 8 * b - bit_depth_diff;
  if (b < 1 || b > 4 || bits < 0 || bits > 8) fatal_error(kDepthMessage, EXIT_BITSTREAM);
  const CopyArea a = copy_area(src_width, src_height, out_width, out_height);
  if (a.width <= 0) return;
  if (b == 1)
    rescale_rows<1>(dst, src, src_width, a, 1, bit_depth_diff);
  else if (b == 2)
    rescale_rows<2>(dst, src, src_width, a, 2, bit_depth_diff);
  else
    rescale_rows<0>(dst, src, src_width, a, b, bit_depth_diff);
}

void pad_frame_to_coded_size(PictureFormat output, int coded_width, int coded_height,
                             int coded_chroma_width, int coded_chroma_height, imgpel** planes[3]) {
  // Padding starts at the output size, so the planes must already hold the output picture when
  // this is called. Chroma has its own coded size and is left alone for 4:0:0.
  pad_plane(planes[0], output.width[0], output.height[0], coded_width, coded_height);
  if (output.colour_format != 0) {
    pad_plane(planes[1], output.width[1], output.height[1], coded_chroma_width,
              coded_chroma_height);
    pad_plane(planes[2], output.width[1], output.height[1], coded_chroma_width,
              coded_chroma_height);
  }
}
