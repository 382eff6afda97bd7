// The decoder's summary on standard output and the rows it appends to
// "log.dec" and "dataDec.txt" at the end of a run.
#pragma once

#include "global.h"

void report_decoding(VideoParams* p_Vid);
