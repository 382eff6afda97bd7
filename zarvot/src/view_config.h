// View and camera configuration files: the coding order of the views, their
// source files, QP offsets, reference lists and view-synthesis switches, and
// in the depth component the camera set-up and the depth ranges.
#pragma once

#include <cstdio>

#include "params.h"
#include "exit_codes.h"

constexpr int VIEW_CONFIG_ERROR = EXIT_MEMORY_FILE;  // exit code of every view or camera file error
constexpr int MAX_VIEW_ID = 1023;       // largest view id the bitstream carries
constexpr int VIEW_CONFIG_LINE_SIZE = 1024;  // one line read, terminator included

// Reads the view configuration file named by ThreeDVConfigFile of the
// component (pass 0 texture, 1 depth). A file that cannot be opened leaves a
// single-view run (NumOfViews := 1, notice on standard output); a format error
// ends the program with code 100.
void read_view_config_file(InputParams* p_Inp, int pass);

// Reads NumOfViews per-view blocks from `view_file`, positioned at the start
// of the first ViewId line. `camera_file` is the camera parameter file in the
// depth pass, null in the texture pass.
void read_view_blocks(InputParams* p_Inp, FILE* view_file, FILE* camera_file, int pass);

// The view index of a view id: the first position below NumOfViews whose
// view_ids entry equals the id; -1 when there is none.
int lookup_view_index(const InputParams* p_Inp, int view_id);

// Cross-component check after both configurations are read (depth may be
// null): a component that names more views than its view configuration
// supplied, or a 3DVCodingOrder item whose view the component does not code,
// ends the program with code 100.
void check_view_config_consistency(const InputParams* texture, const InputParams* depth);
