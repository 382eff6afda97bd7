// Bit reading on an RBSP and the CAVLC code-number mappings.
#pragma once

#include "global.h"
#include "syntax_element_classes.h"

int read_exp_golomb_code(const byte* buffer, int totbitoffset, int* info, int bytecount);
int read_bits_at(const byte* buffer, int totbitoffset, int* info, int bitcount, int numbits);
int peek_bits_at(const byte* buffer, int totbitoffset, int bitcount, int numbits);
int has_more_rbsp_data(const byte* buffer, int totbitoffset, int bytecount);

int read_ue_element(const char* name, Bitstream* bitstream);
int read_se_element(const char* name, Bitstream* bitstream);
int read_bits_element(int numbits, const char* name, Bitstream* bitstream);
int read_signed_bits_element(int numbits, const char* name, Bitstream* bitstream);
int read_flag_element(const char* name, Bitstream* bitstream);

int readVlcElement_CAVLC(SyntaxElementData* sym, Bitstream* currStream);
int readPartitionElement_CAVLC(Macroblock* currMB, SyntaxElementData* sym,
                               SliceDataPartition* dP);
int readFixedLength_CAVLC(SyntaxElementData* sym, Bitstream* currStream);
int readIntraNxNPredMode_CAVLC(SyntaxElementData* sym, Bitstream* currStream);
// The end test runs whatever end_test_allowed says.
int readEndOfSlice_CAVLC(Slice* currSlice, int end_test_allowed = 1);

void map_ue(int len, int info, int* value1, int* value2);
void map_se(int len, int info, int* value1, int* value2);
void map_cbp_intra_with_chroma(int len, int info, int* value1, int* value2);
void map_cbp_inter_with_chroma(int len, int info, int* value1, int* value2);
void map_cbp_intra_luma_only(int len, int info, int* value1, int* value2);
void map_cbp_inter_luma_only(int len, int info, int* value1, int* value2);

// Loads `count` RBSP bytes into the bitstream: length from the stop bit,
// positions and error flag cleared, zeros after the data. A count beyond the
// buffer ends the run.
void load_rbsp(Bitstream* bitstream, const byte* rbsp, int count);
