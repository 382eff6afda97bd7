// Profile and level conformance of a component's configuration.
#pragma once

#include "global.h"

// The rules of the announced profile; may correct FastCrIntraDecision,
// SeparateColourPlane, IntraProfile and NumberReferenceFrames (with a
// warning). A configuration the profile does not allow ends the run.
void check_profile(InputParams* p_Inp);

// The limits of LevelIDC: frame size, macroblock rate, bit rate, interlace
// levels and the profiles of multiview and 3D-video components; may set
// DirectInferenceFlag (with a warning).
void check_level_limits(VideoParams* p_Vid, InputParams* p_Inp);
