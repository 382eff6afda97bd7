// Source picture files: recognising names, opening files, reading one raw frame
// into a flat buffer and copying it into the planes of the picture being coded.
//
// The reader does not see either program's records. The program keeps a
// SourceFrameBuffers record per component and fills a SourceReadSettings record
// from its configuration.
#pragma once

#include <cstdint>

#include "picture_format.h"
#include "zartypes.h"

// Ends the run after a source file could not be opened or read (the caller has
// printed why). Defined by the program: the encoder shuts down with its reports
// and exits with -1.
[[noreturn]] void abort_with_report();

// Fills one destination plane from a raw plane of the frame buffer.
typedef void (*CopyFrameToPlaneFn)(imgpel** dst, const byte* src, int src_width, int src_height,
                                   int out_width, int out_height, int bytes_per_sample,
                                   int bit_depth_diff);

// Raw frame buffers of a component and the sample copy in use.
struct SourceFrameBuffers {
  byte* buf;   // one frame as read: planes back to back
  byte* ibuf;  // de-interleaving buffer (exchanged with buf); only with Interleaved
  CopyFrameToPlaneFn copy_frame_to_plane_fn;
};

// Configuration values the reader uses.
struct SourceReadSettings {
  int StartFrame;           // number of the file's first frame to code
  int Interleaved;          // packed samples: buffers for de-interleaving are kept
  int Grayscale;            // chroma planes are left as they are
  int coded_colour_format;  // colour format the component codes
  int VideoCode;            // TIFF: RGB to YUV conversion matrix
  int StandardRange;        // TIFF: limited-range YUV
};

// --- Names ---

// Sets sf->kind from the last three characters of file_name and returns it.
int detect_file_type(SourceFile* sf);
// Finds a "%<digits>d" frame-number pattern: name_head, name_tail, zero_pad,
// num_digits (-1 without a pattern), is_concatenated.
void split_frame_number_pattern(SourceFile* sf);
// Takes the size (_WxH) and the frame rate (_WxH_Rip) or a named size from the
// name. Width and height become -1 when not found; the rate is only written when
// found. Returns 1 when both a width and a height were found.
int get_size_from_file_name(const char* name, int* width, int* height, double* frame_rate);

// --- Files ---

// Opens a concatenated file read-only (fatal 500 when missing); other files are
// left closed (handle -1).
void open_source_file(SourceFile* sf);
void close_source_file(SourceFile* sf);
// Opens the per-frame file of the number into sf->handle; does not return when
// it cannot be opened.
void OpenFrameFile(SourceFile* sf, int64_t file_number);
// Frames available from start_frame on: for one file of all frames its size
// after the header in whole frames; for one file per frame the number of
// consecutive files from start_frame that exist (and, raw, hold a frame).
// The handle is used when open, else the file is opened for the count.
// With warn_partial_frames a warning on standard error names a file whose
// data after the header are not a whole number of frames of the format (for
// one file per frame: the first file that is not exactly one frame).
int count_source_frames(SourceFile* sf, const PictureFormat* source, int header_length,
                        int start_frame, bool warn_partial_frames = false);

// --- Buffers and copy selection ---

void AllocateFrameMemory(SourceFrameBuffers* fb, int interleaved, const PictureFormat* source);
void free_frame_memory(SourceFrameBuffers* fb);
void select_frame_copy_function(SourceFrameBuffers* fb, const PictureFormat* source,
                                const PictureFormat* output);

// --- Reading ---

// Reads frame frame_no (counted from StartFrame) of the view into the three
// planes of the output format. 1 when read, 0 on a short read.
int read_source_frame(SourceFrameBuffers* fb, const SourceReadSettings* settings, SourceFile* sf,
                      int frame_no, int header_length, const PictureFormat* source,
                      const PictureFormat* output, imgpel** planes[3]);
int read_frame_from_sequence_file(const SourceReadSettings* settings, SourceFile* sf, int frame_no,
                                  int header_length, const PictureFormat* source, byte* buf);
int read_frame_from_frame_file(const SourceReadSettings* settings, SourceFile* sf, int frame_no,
                               int header_length, const PictureFormat* source, byte* buf);
// Reads the planes of one frame from the current position, rows back to back.
int read_frame_planes(int handle, const PictureFormat* source, byte* buf);
// Packed samples to planes; exchanges *buf and *ibuf (not for 4:0:0).
void deinterleave_frame(byte** buf, byte** ibuf, const PictureFormat* source, int bytes_per_sample);

// TIFF frames (kind 3): leaves the frame in buf as a raw reader would.
// 1 when read, 0 when the composed name is too long; other failures do not return.
int ReadTIFFImage(const SourceReadSettings* settings, SourceFile* sf, int frame_no,
                  const PictureFormat* source, byte* buf);

// --- Copies ---

// Equal bit depths, one-byte samples.
void copy_frame_to_plane(imgpel** dst, const byte* src, int src_width, int src_height,
                         int out_width, int out_height, int bytes_per_sample, int bit_depth_diff);
// Little-endian samples of bytes_per_sample bytes, shifted by the bit-depth
// difference (source minus output) with rounding.
void copy_frame_to_plane_rescaled(imgpel** dst, const byte* src, int src_width, int src_height,
                                  int out_width, int out_height, int bytes_per_sample,
                                  int bit_depth_diff);
// Repeats the last column and row of each plane up to the coded size.
void pad_frame_to_coded_size(PictureFormat output, int coded_width, int coded_height,
                             int coded_chroma_width, int coded_chroma_height, imgpel** planes[3]);
