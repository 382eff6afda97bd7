/*
 * Turns decoded pictures into planar YUV files, one per layer and view, and pairs fields into
 * frames on the way. Frames go straight to write_out_picture_dec, which maps, crops or resamples
 * the planes, packs them into a staging node and appends them to the file. A single non-reference
 * field waits in p_Vid->unpaired_field_store until its partner arrives; if another picture is due
 * first, the field is written with a grey partner. Output paths flush that store before writing a
 * frame, which keeps the pictures in output order. alloc_unpaired_field_buffer must run before
 * fields can be paired.
 */
#include "output.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder.h"
#include "fatal.h"
#include "mbuffer.h"
#include "memalloc.h"
#include "resample.h"
#include "sample_output.h"
#include "scope_release.h"
#include "sei.h"
#include "snr.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

// Both tables are indexed by chroma_format_idc and give the luma samples per chroma sample, across
// and down. Monochrome (index 0) uses 1, so its cropping offsets count luma samples.
constexpr int kSubWidthC[4] = {1, 2, 2, 1};
constexpr int kSubHeightC[4] = {1, 2, 1, 1};

// Folds every value other than DEPTH_LAYER into TEXTURE_LAYER, so the result can index the
// per-layer arrays.
int layer_of(int layer) { return layer == DEPTH_LAYER ? DEPTH_LAYER : TEXTURE_LAYER; }

void write_or_fail(int fd, const byte* data, size_t count, const char* message) {
  // A descriptor of -1 stands for a layer without a configured file. Skipping it here lets the
  // caller prepare and stage the picture all the same.
  if (fd == -1 || count == 0) return;
  if (!write_all_bytes(fd, data, count)) fatal_error(message, EXIT_BITSTREAM);
}

constexpr const char* kYuvWriteError = "write_out_picture: error writing to YUV file";

// The file of a layer and view, created with its first picture; -1 when the
// configuration names no file.
int open_output_file(const VideoParams* p_Vid, int layer, int view_id) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  const char* base = layer == DEPTH_LAYER ? p_Inp->OutputFileForDepth : p_Inp->OutputFileForTexture;
  char name[FILE_NAME_SIZE + 64];
  if (!compose_output_file_name(base, view_id, name, sizeof name)) return -1;
  // Existing content is discarded. A failed open ends in fatal_error, so -1 keeps the single
  // meaning of no file wanted.
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC,
                      S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
  if (fd < 0) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Error open file %.270s ", name);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  return fd;
}

// The staging node of the picture, its buffer sized for the written planes.
OutputPictureNode* take_output_node(VideoParams* p_Vid, const StorablePicture* p, int layer,
                                    int width, int height, int chroma_width, int chroma_height,
                                    int sample_bytes) {
  OutputPictureNode* node = get_free_output_node(p_Vid->output_lists[layer]);
  p_Vid->current_output_list = p_Vid->output_lists[layer];
  // The three planes lie back to back in one buffer. An 8-bit 4:2:0 picture of 1920x1080 needs
  // 2073600 bytes of luma and 518400 for each chroma plane, 3110400 in all, with u at offset
  // 2073600 and v at 2592000.
  const size_t luma = (size_t)width * (size_t)height * (size_t)sample_bytes;
  const size_t chroma = (size_t)chroma_width * (size_t)chroma_height * (size_t)sample_bytes;
  const size_t needed = luma + 2 * chroma;
  // A buffer that is large enough is reused. Otherwise it is replaced without copying, because the
  // whole picture is written anew.
  if (!node->y || node->buffer_size < needed) {
    free(node->y);
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    node->y = (byte*)malloc(needed > 0 ? needed : 1);
    if (!node->y) exit_out_of_memory("write_out_picture: buf");
    node->buffer_size = needed;
  }
  node->colour_format = p->chroma_format_idc;
  node->bit_depth = 8 * sample_bytes;
  node->width = width;
  node->height = height;
  node->luma_stride = width * sample_bytes;
  node->chroma_stride = chroma_width * sample_bytes;
  node->u = node->y + luma;
  node->v = node->u + chroma;
  node->structure = FRAME;
  node->state = 1;
  node->view_id = p->view_id < 0 ? -1 : p->view_id;
  node->poc = p->frame_poc;
  node->layer = layer;
  return node;
}

// A plane of rows x columns samples, zero-filled.
imgpel** new_plane(int rows, int columns) {
  imgpel** plane = nullptr;
  get_mem2Dpel(&plane, rows > 0 ? rows : 1, columns > 0 ? columns : 1);
  return plane;
}

void free_plane(imgpel** plane) {
  if (plane) free_mem2Dpel(plane);
}

// Frees the frame and both fields but keeps the store itself. Each slot is cleared before its
// picture is freed, so the store never points at released memory, and is_used 0 marks it empty for
// the next field.
void release_frame_store_pictures(FrameStore* fs) {
  for (StorablePicture** slot : {&fs->frame, &fs->top_field, &fs->bottom_field}) {
    StorablePicture* p = *slot;
    *slot = nullptr;
    free_storable_picture_dec(p);
  }
  fs->is_used = 0;
}

// A grey field of the present field's size for an unpaired field.
StorablePicture* grey_partner(VideoParams* p_Vid, const StorablePicture* present, int structure) {
  // The heights are passed as frame heights, twice those of the present field. Cropping is not
  // copied here; a caller that needs it on the grey field sets it.
  StorablePicture* grey =
      alloc_storable_picture_dec(p_Vid, structure, present->luma_width, 2 * present->luma_height,
                                 present->chroma_width, 2 * present->chroma_height);
  grey->chroma_format_idc = present->chroma_format_idc;
  grey->frame_mbs_only_flag = present->frame_mbs_only_flag;
  grey->sps = present->sps;
  grey->layer = present->layer;
  grey->view_id = present->view_id;
  grey->poc = present->poc;
  fill_picture_with_default_samples(p_Vid, grey);
  return grey;
}

void measure_written_frame(VideoParams* p_Vid, StorablePicture* p) {
  // The frame number is updated even when no comparison follows. The comparison itself needs an
  // open reference file for this layer and view, and Silent set to 0.
  update_frame_number_from_poc(p_Vid, p);
  const int v = dpb_view_index(p_Vid, p->view_id);
  const int layer = layer_of(p->layer);
  if (p_Vid->ref_files[layer][v] != -1 && p_Vid->p_Inp && p_Vid->p_Inp->Silent == 0)
    find_snr(p_Vid, p, &p_Vid->ref_files[layer][v]);
}

}  // namespace

// ---------------------------------------------------------------- names and planes

bool compose_output_file_name(const char* base, int view_id, char* name, size_t size) {
  if (!base || !base[0] || strcasecmp(base, "\"\"") == 0) return false;
  // Only the file's own name loses its extension; dots in folder names stay.
  std::string rest(base);
  // Example: base out/v1.0/rec.yuv with view 2 has its last slash at 8 and its last dot at 12, so
  // the name becomes out/v1.0/recV2.0000.yuv. For out/v1.0/rec the last dot lies before the file
  // name and nothing is cut.
  const size_t slash = rest.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = rest.rfind('.');
  if (dot != std::string::npos && dot >= start) rest.resize(dot);
  // A base that ends in a slash, or whose file name is only an extension, leaves nothing to name
  // the file by and counts as no file.
  if (rest.size() <= start) return false;
  const int n = snprintf(name, size, "%sV%6.4f.yuv", rest.c_str(), (double)view_id);
  // snprintf returns the length it needed, so a result of size or more means that the name was cut
  // short.
  if (n < 0 || (size_t)n >= size) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "output file name too long: %.200s", base);
    fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
  }
  return true;
}

// Has the same signature as write_plane_multibyte so that either fits p_Vid->write_plane; the
// unnamed argument is the sample size, fixed at one byte here.
void write_plane_bytes(imgpel** plane, byte* destination, int width, int height, int, int crop_left,
                       int crop_right, int crop_top, int crop_bottom, int destination_stride) {
  pack_plane_samples(plane, destination, (size_t)destination_stride, width, height, 1, crop_left,
                     crop_right, crop_top, crop_bottom);
}

void write_plane_multibyte(imgpel** plane, byte* destination, int width, int height,
                           int sample_bytes, int crop_left, int crop_right, int crop_top,
                           int crop_bottom, int destination_stride) {
  pack_plane_samples(plane, destination, (size_t)destination_stride, width, height,
                     sample_bytes == 2 ? 2 : 1, crop_left, crop_right, crop_top, crop_bottom);
}

void fill_picture_with_default_samples(VideoParams* p_Vid, StorablePicture* p) {
  const imgpel luma = (imgpel)p_Vid->dc_default_value[0];
  // memset counts bytes, so filling a row by its width relies on imgpel being one byte wide.
  for (int r = 0; r < p->luma_height; ++r) memset(p->luma_plane[r], luma, (size_t)p->luma_width);
  for (int c = 0; c < 2; ++c) {
    if (!p->chroma_planes[c]) continue;
    const imgpel value = (imgpel)p_Vid->dc_default_value[1 + c];
    for (int r = 0; r < p->chroma_height; ++r)
      memset(p->chroma_planes[c][r], value, (size_t)p->chroma_width);
  }
}

// ---------------------------------------------------------------- one picture

void write_out_picture_dec(VideoParams* p_Vid, StorablePicture* p) {
  const InputParams* p_Inp = p_Vid->p_Inp;
  // Pictures marked non_existing leave no trace: no staging node, no file and no camera log line.
  if (!p_Inp || p_Inp->OutputRecYUVFile == 0 || p->non_existing) return;

  const int layer = layer_of(p->layer);
  const bool depth = layer == DEPTH_LAYER;
  const int vidx = dpb_view_index(p_Vid, p->view_id);
  const SeqParamSet* sps = p->sps;
  // The luma bit depth alone picks the sample size for all planes. Tone mapping, applied only when
  // matrix_coefficients is 0, overrides it with the size its output depth needs.
  int sample_bytes = sps && sps->bit_depth_luma_minus8 != 0 ? 2 : 1;
  const bool rgb = sps && sps->vui_seq_parameters.matrix_coefficients == 0;
  const bool tone_mapped = p->has_tone_mapping && rgb;
  if (tone_mapped) sample_bytes = p->output_bit_depth > 8 ? 2 : 1;
  // Chosen again for each picture, since consecutive pictures may differ in sample size.
  p_Vid->write_plane = sample_bytes == 1 ? write_plane_bytes : write_plane_multibyte;

  if (!depth) {
    // Views of the same time share one frame number, which advances only when half the POC
    // changes. From a zero counter, POCs 0, 0, 2, 2 are logged as frames 0, 0, 1, 1. The seen flag
    // makes the very first picture count whatever its POC, and counting goes on without a log
    // file.
    const int half_poc = p->poc / 2;
    if (!p_Vid->camera_log_poc_seen || half_poc != p_Vid->camera_log_half_poc) {
      p_Vid->camera_log_poc_seen = 1;
      p_Vid->camera_log_half_poc = half_poc;
      ++p_Vid->camera_log_frame;
    }
    const int frame = p_Vid->camera_log_frame - 1;
    if (p_Vid->camera_log)
      fprintf(p_Vid->camera_log, "%8d  %10d  %10d  %-15.5f  %-15.5f %-15.5f  %-15.5f  %-15.5f\n",
              p->view_id, frame, frame, p->focal_length, p->camera_position, 0.0, p->z_near,
              p->z_far);
  }

  // The planes as written; depth luma goes through a copy of its own.
  const int chroma_format = p->chroma_planes[0] && p->chroma_planes[1] ? p->chroma_format_idc : 0;
  imgpel** planes[3] = {p->luma_plane, chroma_format ? p->chroma_planes[0] : nullptr,
                        chroma_format ? p->chroma_planes[1] : nullptr};
  imgpel** depth_copy = nullptr;
  if (depth) {
    // The two table lookups use the same plane as source and target, the second working on the
    // result of the first. The copy keeps the samples of p out of this.
    depth_copy = new_plane(p->luma_height, p->luma_width);
    for (int r = 0; r < p->luma_height; ++r)
      memcpy(depth_copy[r], p->luma_plane[r], (size_t)p->luma_width);
    standin_apply_nonlinear_depth_lut(depth_copy, depth_copy, p->luma_width, p->luma_height,
                                      p->nonlinear_depth_num, p->nonlinear_depth_model, 0);
    standin_apply_nonlinear_depth_lut(depth_copy, depth_copy, p->luma_width, p->luma_height,
                                      p->view_nonlinear_depth_num, p->view_nonlinear_depth_model,
                                      0);
    planes[0] = depth_copy;
  }
  // Tone mapping writes mapped copies; the picture keeps its samples.
  imgpel** tone_copies[3] = {};
  // Runs on leaving the function. Slots that were never filled are null, which free_plane ignores.
  ScopeRelease release_tone_copies([&] {
    for (imgpel** c : tone_copies) free_plane(c);
  });
  if (tone_mapped) {
    const int rows[3] = {p->luma_height, p->chroma_height, p->chroma_height};
    const int columns[3] = {p->luma_width, p->chroma_width, p->chroma_width};
    for (int k = 0; k < 3; ++k) {
      if (!planes[k]) continue;
      tone_copies[k] = new_plane(rows[k], columns[k]);
      apply_tone_mapping_lut(tone_copies[k], planes[k], p->tone_mapping_lut,
                             p->tone_mapping_lut_size, columns[k], rows[k]);
      planes[k] = tone_copies[k];
    }
  }

  int cl = 0, cr = 0, ct = 0, cb = 0, ccl = 0, ccr = 0, cct = 0, ccb = 0;
  // Offsets are in chroma samples, and in field rows when frame_mbs_only_flag is 0. For 4:2:0 with
  // 1088 luma rows, a bottom offset of 4 and the flag at 1, cb is 8 and ccb 4, leaving 1080 luma
  // and 540 chroma rows. With the flag at 0 an offset of 2 gives the same result.
  if (p->frame_cropping_flag) {
    // A format outside 0 to 3 is treated as 4:2:0 so that the table index stays in range.
    const int f = p->chroma_format_idc >= 0 && p->chroma_format_idc < 4 ? p->chroma_format_idc : 1;
    const int field_factor = 2 - p->frame_mbs_only_flag;
    const int unit_x = kSubWidthC[f];
    const int unit_y = kSubHeightC[f] * field_factor;
    cl = unit_x * p->frame_crop_left_offset;
    cr = unit_x * p->frame_crop_right_offset;
    ct = unit_y * p->frame_crop_top_offset;
    cb = unit_y * p->frame_crop_bottom_offset;
    ccl = p->frame_crop_left_offset;
    ccr = p->frame_crop_right_offset;
    cct = field_factor * p->frame_crop_top_offset;
    ccb = field_factor * p->frame_crop_bottom_offset;
  }
  const bool resample = depth && p->upsample_depth;
  int width = p->luma_width - cl - cr;
  int height = p->luma_height - ct - cb;
  int chroma_width = chroma_format ? p->chroma_width - ccl - ccr : 0;
  int chroma_height = chroma_format ? p->chroma_height - cct - ccb : 0;
  if (width <= 0 || height <= 0) {
    free_plane(depth_copy);
    fatal_error("write_out_picture: picture size after cropping is not positive", EXIT_BITSTREAM);
  }
  // Depth resampled to the output size goes through the depth set's current
  // resampler, set up for the sizes of this picture (a buffer re-allocation
  // may have released the one the picture was decoded with). The resampler
  // halves the luma size for chroma.
  ResizeParams* resampler = nullptr;
  if (resample) {
    if (chroma_format > 1) {
      free_plane(depth_copy);
      fatal_error("write_out_picture: resampling depth pictures needs 4:0:0 or 4:2:0 depth", EXIT_BITSTREAM);
    }
    // Frees the depth copy if the setup call leaves by an exception. After disarm the copy belongs
    // to the function again and is freed at its end.
    ScopeRelease release_copy([&] { free_plane(depth_copy); });
    // Takes the cropped size as source, so it has to run before width and height are replaced by
    // the output size below.
    resampler = depth_output_resampler(p_Vid, width, height, p->output_width, p->output_height);
    release_copy.disarm();
    width = p->output_width;
    height = p->output_height;
    chroma_width = chroma_format ? p->output_width_cr : 0;
    chroma_height = chroma_format ? p->output_height_cr : 0;
  }

  // From here on the sizes are final, and the node and the byte counts are built from the same
  // values.
  OutputPictureNode* node =
      take_output_node(p_Vid, p, layer, width, height, chroma_width, chroma_height, sample_bytes);

  // fd refers to the table entry, so a file opened here stays open for the later pictures of this
  // layer and view. Without a configured name the entry remains -1.
  int& fd = p_Vid->out_files[layer][vidx];
  if (fd == -1) fd = open_output_file(p_Vid, layer, p->view_id);

  const size_t luma_bytes = (size_t)width * (size_t)height * (size_t)sample_bytes;
  const size_t chroma_bytes = (size_t)chroma_width * (size_t)chroma_height * (size_t)sample_bytes;

  // For RGB the file order is third plane, luma, second plane. With the identity matrix these
  // carry red, green and blue. The chroma loop below therefore stops before the third plane, which
  // is already in the file.
  if (rgb && chroma_format) {
    const int stride = width * sample_bytes;
    std::vector<byte> first((size_t)stride *
                            (size_t)(chroma_height > height ? chroma_height : height));
    p_Vid->write_plane(planes[2], first.data(), p->chroma_width, p->chroma_height, sample_bytes,
                       ccl, ccr, cct, ccb, stride);
    write_or_fail(fd, first.data(), (size_t)stride * (size_t)chroma_height,
                  "write_out_picture: error writing to RGB file");
  }

  imgpel** resampled = nullptr;
  std::vector<imgpel> scratch;
  if (resample) {
    resampled = new_plane(height, width);
    // Cropping happens inside the resampling step, so the packing call afterwards passes zero for
    // all four borders.
    crop_and_resample_plane(planes[0], resampled, 0, 1, resampler, p->luma_width, p->luma_height,
                            cl, cr, ct, cb);
    scratch.resize((size_t)width * (size_t)height);
    max_filter_3x3(resampled, scratch.data(), width, height);
    p_Vid->write_plane(resampled, node->y, width, height, sample_bytes, 0, 0, 0, 0,
                       node->luma_stride);
  } else {
    // Only depth is filtered, and over the full uncropped plane; cropping follows during packing.
    // Texture goes out as decoded or tone mapped.
    if (depth) {
      scratch.resize((size_t)p->luma_width * (size_t)p->luma_height);
      max_filter_3x3(planes[0], scratch.data(), p->luma_width, p->luma_height);
    }
    p_Vid->write_plane(planes[0], node->y, p->luma_width, p->luma_height, sample_bytes, cl, cr, ct,
                       cb, node->luma_stride);
  }
  write_or_fail(fd, node->y, luma_bytes, kYuvWriteError);

  if (chroma_format) {
    byte* parts[2] = {node->u, node->v};
    for (int c = 0; c < 2; ++c) {
      if (c == 1 && rgb) break;
      if (resample) {
        // The luma plane has been packed into the node by now and can make way for one of chroma
        // size. Each round frees its predecessor, and the last plane is freed at the end of the
        // function.
        free_plane(resampled);
        resampled = new_plane(chroma_height, chroma_width);
        crop_and_resample_plane(planes[1 + c], resampled, 1 + c, 1, resampler, p->chroma_width,
                                p->chroma_height, ccl, ccr, cct, ccb);
        p_Vid->write_plane(resampled, parts[c], chroma_width, chroma_height, sample_bytes, 0, 0, 0,
                           0, node->chroma_stride);
      } else {
        p_Vid->write_plane(planes[1 + c], parts[c], p->chroma_width, p->chroma_height, sample_bytes,
                           ccl, ccr, cct, ccb, node->chroma_stride);
      }
      write_or_fail(fd, parts[c], chroma_bytes, kYuvWriteError);
    }
  } else if (p_Inp->WriteUV[layer] && fd != -1) {
    // Every sample of the grey planes is the same, so the cropped copy is a
    // buffer of the written size.
    const int bit_depth = sps ? (int)sps->bit_depth_luma_minus8 + 8 : 8;
    const byte grey = (byte)(1 << (bit_depth - 1));
    // Each filler plane has a quarter of the luma samples, which makes a monochrome picture 4:2:0
    // in the file. An 8-bit 1920x1080 picture gets 540 * 1920 / 2 = 518400 bytes per plane.
    const size_t bytes = (((size_t)height * (size_t)sample_bytes) / 2) * (size_t)width / 2;
    std::vector<byte> plane(bytes, grey);
    if (sample_bytes == 2)
      for (size_t i = 1; i < bytes; i += 2) plane[i] = 0;
    write_or_fail(fd, plane.data(), bytes, kYuvWriteError);
    write_or_fail(fd, plane.data(), bytes, kYuvWriteError);
  }

  free_plane(resampled);
  free_plane(depth_copy);
}

// ---------------------------------------------------------------- frame stores and fields

void output_unpaired_field(VideoParams* p_Vid, FrameStore* fs) {
  // is_used is a bit set: 1 for a top field, 2 for a bottom field, 3 for both. Only a lone field
  // is handled here; an empty or complete store passes through unchanged.
  if (fs->is_used == 1 && fs->top_field) {
    StorablePicture* top = fs->top_field;
    // A partner left in the slot is freed first, or its memory would be lost when the grey field
    // takes its place.
    if (fs->bottom_field) free_storable_picture_dec(fs->bottom_field);
    fs->bottom_field = grey_partner(p_Vid, top, BOTTOM_FIELD);
    combine_field_planes(p_Vid, fs);
    // The frame exists only after the fields are combined. Its layer and view must be set before
    // writing, because they select the output file.
    fs->frame->view_id = fs->view_id;
    fs->frame->output_file = fs->output_file;
    fs->frame->layer = top->layer;
    write_out_picture_dec(p_Vid, fs->frame);
    // The store now counts as a complete frame, so a second call does not write it again.
    fs->is_used = 3;
  } else if (fs->is_used == 2 && fs->bottom_field) {
    StorablePicture* bottom = fs->bottom_field;
    if (fs->top_field) free_storable_picture_dec(fs->top_field);
    StorablePicture* top = grey_partner(p_Vid, bottom, TOP_FIELD);
    // The real field's cropping is carried over to the grey top field, since grey_partner leaves
    // it out.
    top->frame_cropping_flag = bottom->frame_cropping_flag;
    if (top->frame_cropping_flag) {
      top->frame_crop_left_offset = bottom->frame_crop_left_offset;
      top->frame_crop_right_offset = bottom->frame_crop_right_offset;
      top->frame_crop_top_offset = bottom->frame_crop_top_offset;
      top->frame_crop_bottom_offset = bottom->frame_crop_bottom_offset;
    }
    fs->top_field = top;
    combine_field_planes(p_Vid, fs);
    fs->frame->view_id = fs->view_id;
    fs->frame->output_file = fs->output_file;
    fs->frame->layer = bottom->layer;
    write_out_picture_dec(p_Vid, fs->frame);
    fs->is_used = 3;
  }
}

// Writes a waiting field and empties the store, which stays allocated for the next one. An empty
// store writes nothing, so calling this before every output does no harm.
void flush_field_buffer(VideoParams* p_Vid, int) {
  FrameStore* fs = p_Vid->unpaired_field_store;
  if (!fs) return;
  output_unpaired_field(p_Vid, fs);
  release_frame_store_pictures(fs);
}

void output_frame_store(VideoParams* p_Vid, FrameStore* fs, int descriptor) {
  // The waiting field precedes this store in output order and has to reach the file first.
  flush_field_buffer(p_Vid, descriptor);
  if (fs->is_used == 3 && fs->frame) {
    // When the stream starts without an IDR picture, complete frames are held back until a
    // recovery frame comes by. That frame is itself written, because the flag is set before the
    // test.
    if (fs->is_recovery_frame) p_Vid->recovery_point_seen = 1;
    if (!p_Vid->stream_starts_without_idr || p_Vid->recovery_point_seen)
      write_out_picture_dec(p_Vid, fs->frame);
  } else if (fs->is_used == 1 || fs->is_used == 2) {
    output_unpaired_field(p_Vid, fs);
  }
  // Set even when the frame was held back, so the store counts as output either way.
  fs->is_output = 1;
}

// Takes ownership of p: a frame is written and freed at once, while a field moves into the
// unpaired store and is freed with it. The caller must not use p afterwards.
void output_non_reference_picture(VideoParams* p_Vid, StorablePicture* p, int descriptor) {
  FrameStore* fs = p_Vid->unpaired_field_store;
  if (p->structure == FRAME || !fs) {
    flush_field_buffer(p_Vid, descriptor);
    write_out_picture_dec(p_Vid, p);
    measure_written_frame(p_Vid, p);
    // Cleared before the free so that picture_in_store does not keep a pointer to released memory.
    if (p_Vid->picture_in_store == p) p_Vid->picture_in_store = nullptr;
    free_storable_picture_dec(p);
    return;
  }
  if (p_Vid->picture_in_store == p) p_Vid->picture_in_store = nullptr;
  const int bit = p->structure == TOP_FIELD ? 1 : 2;
  // A field of the same parity is already waiting and will get no partner. With a top field
  // stored, is_used is 1: another top field (bit 1) flushes the old one and takes its place, while
  // a bottom field (bit 2) raises is_used to 3 and completes the pair.
  if (fs->is_used & bit) flush_field_buffer(p_Vid, descriptor);
  if (bit == 1)
    fs->top_field = p;
  else
    fs->bottom_field = p;
  fs->is_used |= bit;
  fs->view_id = p->view_id;
  fs->output_file = p->output_file;

  if (fs->is_used == 3) {
    combine_field_planes(p_Vid, fs);
    fs->frame->view_id = fs->top_field->view_id;
    fs->frame->layer = fs->top_field->layer;
    fs->frame->output_file = fs->output_file;
    write_out_picture_dec(p_Vid, fs->frame);
    // Has to happen before the release below, which frees the combined frame along with both
    // fields.
    measure_written_frame(p_Vid, fs->frame);
    release_frame_store_pictures(fs);
  }
}

// Replaces any earlier store. A field still waiting there is freed without being written, so
// flush_field_buffer must come first if it is wanted in the file. Recovery tracking starts over as
// well.
void alloc_unpaired_field_buffer(VideoParams* p_Vid) {
  free_unpaired_field_buffer(p_Vid);
  p_Vid->unpaired_field_store = alloc_frame_store_dec();
  p_Vid->unpaired_field_store->view_id = -1;
  p_Vid->recovery_point_seen = 0;
}

void free_unpaired_field_buffer(VideoParams* p_Vid) {
  FrameStore* fs = p_Vid->unpaired_field_store;
  if (!fs) return;
  // Detached before it is freed, so the shared pointer never refers to a released store and a
  // repeated call returns at the null test.
  p_Vid->unpaired_field_store = nullptr;
  release_frame_store_pictures(fs);
  free_frame_store_dec(fs);
}
