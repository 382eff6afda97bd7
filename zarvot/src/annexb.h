// Annex B byte-stream output: the nal_writer of OutFileMode 0.
#pragma once

struct VideoParams;
struct NalUnit;

// Writes start code, header byte, header extension and payload to f_annexb
// and flushes; returns the bits written. A failed write ends the run (-1).
int write_annexb_nal_unit(VideoParams* p_Vid, NalUnit* n);
