// Report-and-exit of the source readers. Stand-in until the run reports are
// built: the caller has printed its message; the run ends with -1 at once.
#include "fatal.h"
#include "img_io.h"

void abort_with_report() { terminate_process(-1); }
