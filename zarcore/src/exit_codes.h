// Exit codes of the programs. They are passed to exit() as given; a shell
// sees them modulo 256 (300 is 44, 400 is 144, 500 is 244, -1 is 255).
#pragma once

constexpr int EXIT_OK = 0;

// Unsupported macroblock, partition or picture type, or an unreadable list in
// a configuration value.
constexpr int EXIT_UNSUPPORTED = 1;

// The run ended normally and wrote its files, but a step that is not built
// yet changed the decoded samples on the way: the files are not the
// stream's pictures.
constexpr int EXIT_STANDIN_SAMPLES = 3;

// Memory, file-structure, view and camera file errors.
constexpr int EXIT_MEMORY_FILE = 100;
// A NAL unit larger than the Annex B reader's buffer.
constexpr int EXIT_ANNEXB_BUFFER = 101;
// Picture output: the buffer is empty or the output order is broken.
constexpr int EXIT_OUTPUT_ORDER = 150;
// Too many slices in a picture; coding-order and picture-structure errors.
constexpr int EXIT_PICTURE_STRUCTURE = 200;
// A picture whose structure (frame, top or bottom field) was never set.
constexpr int EXIT_STRUCTURE_UNSET = 235;
// An invalid internal mode (prediction direction, bitstream file mode).
constexpr int EXIT_BAD_MODE = 255;
// Command-line and configuration-syntax errors.
constexpr int EXIT_CONFIG = 300;
// Parameter values out of range or inconsistent.
constexpr int EXIT_PARAMETER = 400;
// Bitstream, level and file errors.
constexpr int EXIT_BITSTREAM = 500;
// Internal syntax errors.
constexpr int EXIT_INTERNAL = 600;
// NAL unit reading: a unit could not be read, a start-code emulation was
// found, or the forbidden bit is set.
constexpr int EXIT_NALU_READ = 601;
constexpr int EXIT_EMULATION_PREVENTION = 602;
constexpr int EXIT_FORBIDDEN_BIT = 603;
// An RTP packet that cannot be decomposed.
constexpr int EXIT_RTP_PACKET = -700;
// The reference buffer is smaller than the number of reference frames.
constexpr int EXIT_DPB_TOO_SMALL = 1000;
// Coding tools the encoder cannot combine: stored B pictures with IDR
// pictures outside POC type 0, temporal direct with fewer than two
// reference frames.
constexpr int EXIT_CODING_TOOLS = -1000;
// Picture order counts: a cycle read for the wrong type, a cycle too long,
// an IDR picture with a frame number other than 0.
constexpr int EXIT_POC_TYPE = -1000;
constexpr int EXIT_POC_CYCLE = -1011;
constexpr int EXIT_IDR_FRAME_NUM = -1020;
// Temporal direct: the co-located block's reference is unavailable.
constexpr int EXIT_DIRECT_COLOCATED = -1111;
// Other stops.
constexpr int EXIT_STOPPED = -1;
