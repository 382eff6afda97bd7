// Decoder configuration: key table, command line and reference-file lists.
#pragma once

#include "configfile.h"
#include "global.h"

constexpr int NUM_DECODER_KEYS = 20;
constexpr int REFERENCE_LIST_LINE_SIZE = 1024;

// The decoder's key table (20 rows and the closing row) over the parameter image.
extern ConfigMapEntry Map[NUM_DECODER_KEYS + 1];

void init_decoder_params(InputParams* p_Inp, int ac, char* av[]);
void Configure_dec(InputParams* p_Inp, int ac, char* av[]);
void read_reference_file_list(InputParams* p_Inp, const char* list_file, int layer);
