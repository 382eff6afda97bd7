// Stand-in for the TIFF picture reader until it is built: a TIFF source ends
// the run the way a failing TIFF read does.
#include <cstdio>

#include "img_io.h"

int ReadTIFFImage(const SourceReadSettings*, SourceFile* sf, int, const PictureFormat*, byte*) {
  fprintf(stderr, "ReadTIFFImage:  TIFF input is not supported yet (%s)\n", sf->file_name);
  abort_with_report();
}
