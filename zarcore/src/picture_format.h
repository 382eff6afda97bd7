// Descriptions of pictures on disk: the format of a picture and one source file.
#pragma once

constexpr int FILE_NAME_SIZE = 255;  // capacity of a file-name field, terminator included

// Chroma plane size factors in sixteenths, by colour format (0 4:0:0 .. 3 4:4:4):
// chroma width = luma width x factor / 16.
constexpr int CHROMA_WIDTH_FACTOR[4] = {0, 8, 8, 16};
constexpr int CHROMA_HEIGHT_FACTOR[4] = {0, 8, 16, 16};

struct PictureFormat {
  int colour_format;  // 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int colour_model;   // 0 YUV samples, 1 RGB samples
  double frame_rate;
  int width[3];   // planes 0 (luma or G), 1 and 2
  int height[3];
  int mb_width;   // width[0] / 16
  int mb_height;  // height[0] / 16
  int plane_size[3];
  int frame_size;  // plane_size[0] + 2 x plane_size[1]
  int bit_depth[3];
  int max_value[3];
  int max_value_sq[3];
  int pic_unit_size_on_disk;  // bits of one stored sample: 8 or 16
  int pic_unit_size_shift3;   // bytes of one stored sample: 1 or 2
  int force_yuv400;           // source only: 4:0:0 coding of a file with 4:2:0 chroma
  int auto_crop_right;        // cropping of the decoder's output, luma and chroma
  int auto_crop_bottom;
  int auto_crop_right_cr;
  int auto_crop_bottom_cr;
};

// Values of SourceFile::kind.
enum SourceFileKind {
  SOURCE_KIND_YUV = 0,
  SOURCE_KIND_RGB = 1,
  SOURCE_KIND_TIFF = 3,
  SOURCE_KIND_AVI = 4,  // read as raw samples
};

struct SourceFile {
  char file_name[FILE_NAME_SIZE];
  char name_head[FILE_NAME_SIZE];  // text before the frame-number pattern
  char name_tail[FILE_NAME_SIZE];  // text after it
  int handle;                      // low-level read handle, -1 when closed
  int kind;                        // 0 raw YUV, 1 raw RGB, 3 TIFF, 4 video container
  int is_concatenated;             // 1: all frames in one file
  int is_interleaved;              // 1: packed samples
  int zero_pad;                    // 1: frame number written with leading zeros
  int num_digits;                  // field width of the frame number, -1 without a pattern
};
