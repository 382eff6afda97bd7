// Annex B byte-stream reader.
#pragma once

#include "global.h"

void alloc_annex_b_reader(VideoParams* p_Vid);
void free_annex_b_reader(VideoParams* p_Vid);
void OpenAnnexBFile(VideoParams* p_Vid, const char* fn);
void close_annex_b_file(VideoParams* p_Vid);
void rewind_annex_b_reader(AnnexBReader* annex_b);
// One NAL unit: its length, 0 at the end of the stream, -1 on an error.
int GetAnnexbNALU(VideoParams* p_Vid, NalUnit* nalu);
