// Deblocking of decoded pictures: the decoder's feed of the shared filter.
#pragma once

struct VideoParams;
struct StorablePicture;

// Per picture before any macroblock is deblocked: the neighbour links (per plane
// with separately coded colour planes, plane 0 selected again afterwards) and
// the function set of MBAFF frames (mbaff 1) or of other pictures.
void init_deblocking_dec(VideoParams* p_Vid, int mbaff);
// The filter's record of a macroblock of the picture being decoded, taken
// as the macroblock is closed (its fields are final then); depth: a depth
// picture.
struct Macroblock;
void record_mb_for_deblocking(VideoParams* p_Vid, const Macroblock& mb, bool depth);
// deblock_upper_mb / deblock_left_mb of every macroblock of mb_data, raster order.
void link_deblock_neighbours(VideoParams* p_Vid);
// Macroblocks 0 .. PicSizeInMbs - 1 of the picture (mb_data's plane).
void deblock_decoded_picture(VideoParams* p_Vid, StorablePicture* picture);
// Macroblocks first .. min(end, PicSizeInMbs) - 1.
void deblock_decoded_mb_range(VideoParams* p_Vid, StorablePicture* picture, int first, int end);
void deblock_decoded_mb(VideoParams* p_Vid, StorablePicture* picture, int mb_addr);
// Frees the filter's per-macroblock records (the decoder's shut-down).
void release_deblocking_records();
