// Picture resampling steps shared by the encoder and the decoder: the 3x3
// maximum filter of depth pictures on output.
#pragma once

#include "zartypes.h"

// Replaces every sample of the width x height plane by the maximum of its 3x3
// neighbourhood (indices clamped to the plane), taken over the unfiltered
// samples; scratch holds width x height samples.
void max_filter_3x3(imgpel** plane, imgpel* scratch, int width, int height);
