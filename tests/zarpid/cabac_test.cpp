// CABAC decoding against a bit-serial encoder written from the standard's
// description: the engine (context bins, bypass, terminate, bit counts, the
// I_PCM restart), every macroblock-level element and residual block written
// with the standard's ctxIdx, the MBAFF field look-ahead, and damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cabac.h"
#include "cabac_reference.h"
#include "parse_fixture.h"

namespace {

using cabacref::RefCabacEncoder;
using RefContext = cabacref::Context;
using RefContexts = cabacref::Contexts;

// ---------------------------------------------------------------- engine alone

struct EngineRun {
  std::vector<byte> data;
  int pos = 0;
  ArithDecodingEnvironment dep{};
  void start(const std::vector<uint8_t>& bytes, int first = 0) {
    data.assign(bytes.begin(), bytes.end());
    data.resize(data.size() + 8, 0);
    start_arithmetic_decoder(&dep, data.data(), first, &pos, (int)bytes.size());
  }
};

TEST(CabacEngine, StartCountsNineBitsAfterTheFirstByte) {
  EngineRun run;
  run.start({0xff, 0x00, 0x12, 0x34, 0x56}, 2);
  EXPECT_EQ(count_arithmetic_bits_read(&run.dep), 8 * 2 + 9);
  EXPECT_EQ(run.dep.range, 510u);
  EXPECT_EQ(run.dep.bits_left, 15);
}

// Random bins over many contexts of random states, bypass bins and
// terminating zeros, ended by a terminating one: every bin decodes as
// written, the contexts end in the encoder's states, and the bit count
// equals the length the encoder wrote.
TEST(CabacEngine, DecodesContextBypassAndTerminateBins) {
  std::mt19937 rng(7);
  // Rounds 40 on take either value alike: LPS bins in every state.
  for (int round = 0; round < 60; ++round) {
    constexpr int N = 64;
    RefContext enc_ctx[N];
    BinContextModel dec_ctx[N];
    for (int i = 0; i < N; ++i) {
      enc_ctx[i].state = (uint8_t)(rng() % 63);
      enc_ctx[i].mps = (uint8_t)(rng() & 1);
      dec_ctx[i].state = enc_ctx[i].state;
      dec_ctx[i].MPS = enc_ctx[i].mps;
    }
    struct Op {
      int kind, ctx, bin;
    };
    std::vector<Op> ops;
    RefCabacEncoder enc;
    const int count = 50 + (int)(rng() % 3000);
    for (int k = 0; k < count; ++k) {
      const int r = (int)(rng() % 100);
      Op op{r < 80 ? 0 : r < 97 ? 1 : 2, (int)(rng() % N), 0};
      if (op.kind == 0) {
        // Mostly the likely value, as real data has it.
        op.bin = round >= 40       ? (int)(rng() & 1)
                 : (rng() % 8) != 0 ? enc_ctx[op.ctx].mps
                                    : 1 - enc_ctx[op.ctx].mps;
        enc.encode_decision(enc_ctx[op.ctx], op.bin);
      } else if (op.kind == 1) {
        op.bin = (int)(rng() & 1);
        enc.encode_bypass(op.bin);
      } else {
        enc.encode_terminate(0);
      }
      ops.push_back(op);
    }
    enc.encode_terminate(1);
    EngineRun run;
    run.start(enc.bytes);
    for (size_t k = 0; k < ops.size(); ++k) {
      const Op& op = ops[k];
      const int bin = op.kind == 0   ? decode_bin(&run.dep, &dec_ctx[op.ctx])
                      : op.kind == 1 ? decode_bypass_bin(&run.dep)
                                     : decode_terminate_bin(&run.dep);
      ASSERT_EQ(bin, op.bin) << "round " << round << ", operation " << k;
      ASSERT_GE(run.dep.bits_left, 1);
      ASSERT_LE(run.dep.bits_left, 16);
      ASSERT_GE(run.dep.range, 256u);
      ASSERT_LE(run.dep.range, 510u);
    }
    const ArithDecodingEnvironment before = run.dep;
    const int pos_before = run.pos;
    ASSERT_EQ(decode_terminate_bin(&run.dep), 1);
    EXPECT_EQ(run.dep.range, before.range);
    EXPECT_EQ(run.dep.value, before.value);
    EXPECT_EQ(run.dep.bits_left, before.bits_left);
    EXPECT_EQ(run.pos, pos_before);
    EXPECT_EQ(count_arithmetic_bits_read(&run.dep), (int)enc.bit_count) << "round " << round;
    for (int i = 0; i < N; ++i) {
      EXPECT_EQ(dec_ctx[i].state, enc_ctx[i].state);
      EXPECT_EQ(dec_ctx[i].MPS, enc_ctx[i].mps);
    }
  }
}

TEST(CabacEngine, ContextInitialisationAndStateEdges) {
  BinContextModel c{};
  set_context_from_init_values(30, &c, CabacInitPair{0, 0});
  EXPECT_EQ(c.state, 62);
  EXPECT_EQ(c.MPS, 0);
  set_context_from_init_values(30, &c, CabacInitPair{0, 64});
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.MPS, 1);
  BinContextModel n{};
  set_context_from_init_values(-6, &n, CabacInitPair{-20, 100});
  set_context_from_init_values(0, &c, CabacInitPair{-20, 100});
  EXPECT_EQ(n.state, c.state);  // a negative QP counts as 0

  // State 0 decoding its LPS flips MPS and stays at 0.
  RefCabacEncoder enc;
  RefContext e{0, 1};
  enc.encode_decision(e, 0);
  enc.encode_terminate(1);
  EngineRun run;
  run.start(enc.bytes);
  BinContextModel d{0, 1};
  EXPECT_EQ(decode_bin(&run.dep, &d), 0);
  EXPECT_EQ(d.state, 0);
  EXPECT_EQ(d.MPS, 0);
}

// Refills past the partition give zeros; a slice whose bins run further
// ends as damaged.
TEST(CabacEngine, ReadingPastThePartitionEndsTheSlice) {
  EngineRun run;
  run.start({0x12, 0x34, 0x56});
  run.data.assign(run.data.size(), 0xff);  // beyond the RBSP: never read
  run.dep.buffer = run.data.data();
  for (int k = 0; k < 16; ++k) decode_bypass_bin(&run.dep);
  EXPECT_LE(run.pos, 3 + 2);
  EXPECT_EXIT(
      {
        for (int k = 0; k < 200; ++k) decode_bypass_bin(&run.dep);
      },
      testing::ExitedWithCode(500 & 255), "CABAC slice data runs past the end of its partition");
}

// Exp-Golomb bypass suffixes stop where no valid element reaches.
TEST(CabacEngine, ExpGolombBypassIsBounded) {
  RefCabacEncoder enc;
  for (int k = 0; k < 40; ++k) enc.encode_bypass(1);
  for (int k = 0; k < 40; ++k) enc.encode_bypass(0);
  enc.encode_terminate(1);
  EngineRun run;
  run.start(enc.bytes);
  // 25 prefix ones, then 25 suffix bits: 15 ones and 10 zeros.
  EXPECT_EQ(read_exp_golomb_bypass(&run.dep, 0), (1 << 25) - 1 + (((1 << 15) - 1) << 10));
}

// ---------------------------------------------------------------- slice fixture

// The standard's elements written with their ctxIdx (H.264 9.3.2, 9.3.3.1).
class RefWriter {
 public:
  RefWriter(int column, int qp) { ctx_.init(column, qp); }
  RefCabacEncoder enc;
  RefContexts ctx_;

  void bin(int ctx_idx, int b) { enc.encode_decision(ctx_[ctx_idx], b); }
  void bins(std::initializer_list<std::pair<int, int>> list) {
    for (auto& p : list) bin(p.first, p.second);
  }
  void unary(int first, int second, int rest, int value) {
    for (int k = 0; k <= value; ++k) bin(k == 0 ? first : k == 1 ? second : rest, k < value);
  }
  void eg_bypass(int value, int k) {
    while (value >= (1 << k)) {
      enc.encode_bypass(1);
      value -= 1 << k;
      ++k;
    }
    enc.encode_bypass(0);
    while (k--) enc.encode_bypass((value >> k) & 1);
  }

  // mb_type of I slices (and the intra suffixes): offset of the first bin,
  // the later bins by the offset's table.
  void i_type(int value, int bin0_ctx, int offset, bool suffix) {
    if (value == 0) {
      bin(bin0_ctx, 0);
      return;
    }
    bin(bin0_ctx, 1);
    enc.encode_terminate(value == 25);
    if (value == 25) return;
    const int v = value - 1;
    const int pred = v & 3, chroma = (v >> 2) % 3, luma = v / 12;
    // Bin indices 2.. : I slices 3 + {3, 4, 5|6, 6|7, 7}; suffixes
    // offset + {1, 2, 2|3, 3, 3}.
    const int b2 = suffix ? offset + 1 : offset + 3, b3 = suffix ? offset + 2 : offset + 4;
    bin(b2, luma);
    bin(b3, chroma != 0);
    if (chroma) {
      bin(suffix ? offset + 2 : offset + 5, chroma == 2);
      bin(suffix ? offset + 3 : offset + 6, pred >> 1);
      bin(suffix ? offset + 3 : offset + 7, pred & 1);
    } else {
      bin(suffix ? offset + 3 : offset + 6, pred >> 1);
      bin(suffix ? offset + 3 : offset + 7, pred & 1);
    }
  }
  // P mb_type (0..4: the standard's types 0..3 plus 5..30 intra) with the
  // reader's numbering: 1..4 inter, 6.. intra.
  void p_type(int value) {
    if (value >= 6) {
      bin(14, 1);
      i_type(value - 6, 17, 17, true);
      return;
    }
    static const int strings[5][3] = {{0, 0, 0}, {0, 0, 0}, {0, 1, 1}, {0, 1, 0}, {0, 0, 1}};
    const int* s = strings[value];
    bin(14, s[0]);
    bin(15, s[1]);
    bin(s[1] != 1 ? 16 : 17, s[2]);
  }
  // B mb_type 0..48 (Table 9-37, intra suffix at ctxIdxOffset 32).
  void b_type(int value) {
    static const char* strings[23] = {"0",       "100",     "101",     "110000",  "110001",
                                      "110010",  "110011",  "110100",  "110101",  "110110",
                                      "110111",  "111110",  "1110000", "1110001", "1110010",
                                      "1110011", "1110100", "1110101", "1110110", "1110111",
                                      "1111000", "1111001", "111111"};
    const char* s = value >= 23 ? "111101" : strings[value];
    for (int k = 0; s[k]; ++k) {
      const int ctx = k == 0 ? 27 : k == 1 ? 30 : k == 2 ? (s[1] == '1' ? 31 : 32) : 32;
      bin(ctx, s[k] - '0');
    }
    if (value >= 23) i_type(value - 23, 32, 32, true);
  }
  void sub_p(int value) {
    static const char* strings[4] = {"1", "00", "011", "010"};
    for (int k = 0; strings[value][k]; ++k) bin(21 + k, strings[value][k] - '0');
  }
  void sub_b(int value) {
    static const char* strings[13] = {"0",     "100",    "101",    "11000",  "11001",
                                      "11010", "11011",  "111000", "111001", "111010",
                                      "111011", "11110", "11111"};
    const char* s = strings[value];
    for (int k = 0; s[k]; ++k)
      bin(k == 0 ? 36 : k == 1 ? 37 : k == 2 ? (s[1] == '1' ? 38 : 39) : 39, s[k] - '0');
  }
  void mvd(int value, int comp) {
    const int base = comp ? 47 : 40;
    const int a = value < 0 ? -value : value;
    const int prefix = a < 9 ? a : 9;
    static const int inc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    for (int k = 0; k < prefix; ++k) bin(base + inc[k], 1);
    if (prefix < 9) bin(base + inc[prefix], 0);
    if (a >= 9) eg_bypass(a - 9, 3);
    if (a) enc.encode_bypass(value < 0);
  }
  void qp_delta(int value, bool previous_nonzero) {
    const int mapped = value > 0 ? 2 * value - 1 : -2 * value;
    for (int k = 0; k <= mapped; ++k)
      bin(k == 0 ? 60 + previous_nonzero : k == 1 ? 62 : 63, k < mapped);
  }
  // A residual block of a category: coded_block_flag (when read), the
  // significance map and the levels (9.3.2.7, 9.3.3.1.3).
  void block(const std::vector<int>& coeffs, int cbf_ctx, int sig_base, int last_base,
             int level_base, bool chroma_dc, const uint8_t* sig_inc = nullptr,
             const uint8_t* last_inc = nullptr, int sig_div = 1) {
    int last = -1;
    for (size_t i = 0; i < coeffs.size(); ++i)
      if (coeffs[i]) last = (int)i;
    if (cbf_ctx >= 0) bin(cbf_ctx, last >= 0);
    if (last < 0) return;
    const int n = (int)coeffs.size();
    for (int i = 0; i < n - 1; ++i) {
      const int si = sig_inc ? sig_inc[i] : sig_div > 1 ? (i / sig_div < 2 ? i / sig_div : 2) : i;
      const int li = last_inc ? last_inc[i] : si;
      bin(sig_base + si, coeffs[i] != 0);
      if (coeffs[i]) {
        bin(last_base + li, i == last);
        if (i == last) break;
      }
    }
    int eq1 = 0, gt1 = 0;
    for (int i = last; i >= 0; --i) {
      if (!coeffs[i]) continue;
      const int a = (coeffs[i] < 0 ? -coeffs[i] : coeffs[i]) - 1;
      const int inc0 = gt1 ? 0 : (4 < 1 + eq1 ? 4 : 1 + eq1);
      const int max_inc = chroma_dc ? 3 : 4;
      const int inc1 = 5 + (gt1 < max_inc ? gt1 : max_inc);
      const int prefix = a < 14 ? a : 14;
      for (int k = 0; k < prefix; ++k) bin(level_base + (k == 0 ? inc0 : inc1), 1);
      if (prefix < 14) bin(level_base + (prefix == 0 ? inc0 : inc1), 0);
      if (a >= 14) eg_bypass(a - 14, 0);
      enc.encode_bypass(coeffs[i] < 0);
      if (a == 0)
        ++eq1;
      else
        ++gt1;
    }
  }
};

class CabacSlice : public parsetest::ParseFixture {
 protected:
  void make_cabac(int slice_type, int idc, int chroma_format = 1) {
    make(2, 2, slice_type, chroma_format);
    pps_->entropy_coding_mode_flag = 1;
    motion_ = std::make_unique<MotionInfoContextSet>();
    texture_ = std::make_unique<TextureInfoContextSet>();
    Slice* s = slice_.get();
    s->motion_contexts = motion_.get();
    s->texture_contexts = texture_.get();
    s->cabac_init_idc = idc;
    s->is_end_of_slice = readEndOfSlice_CABAC;
    for (auto& p : parts_) p.element_reader = readPartitionElement_CABAC;
    column_ = cabac_init_column(slice_type == I_SLICE || slice_type == SI_SLICE, idc);
  }
  // Starts the engine on the encoder's bytes and loads the contexts.
  void start(const RefCabacEncoder& enc) {
    bytes_ = enc.bytes;
    buffers_[0] = bytes_;
    buffers_[0].resize(bytes_.size() + RBSP_PADDING, 0);
    Bitstream* bs = &streams_[0];
    bs->streamBuffer = buffers_[0].data();
    bs->length = (int)bytes_.size();
    bs->bit_pos = 0;
    start_arithmetic_decoder(&parts_[0].engine, bs->streamBuffer, 0, &bs->byte_pos, bs->length);
    load_slice_contexts(slice_.get());
    reset_previous_qp_delta(slice_.get());
  }
  ArithDecodingEnvironment* engine() { return &parts_[0].engine; }
  Macroblock* first_mb() {
    Macroblock* m = at(0);
    set_cabac_neighbours(m);
    return m;
  }
  int read(void (*reader)(Macroblock*, SyntaxElementData*, ArithDecodingEnvironment*),
           Macroblock* m, int value2 = 0) {
    SyntaxElementData se{};
    se.value2 = value2;
    se.element_reading = reader;
    readPartitionElement_CABAC(m, &se, &parts_[0]);
    return se.value1;
  }
  void expect_slice_end(const RefCabacEncoder& enc) {
    EXPECT_EQ(decode_terminate_bin(engine()), 1);
    EXPECT_EQ(count_arithmetic_bits_read(engine()), (int)enc.bit_count);
  }
  std::unique_ptr<MotionInfoContextSet> motion_;
  std::unique_ptr<TextureInfoContextSet> texture_;
  std::vector<uint8_t> bytes_;
  int column_ = 0;
};

// ---------------------------------------------------------------- macroblock-level elements

// Every value of mb_type in I, P and B slices (the B intra suffix with the
// contexts of ctxIdx 32-35), sub_mb_type, mvd, ref_idx, mb_qp_delta and the
// intra modes, for every cabac_init_idc, read back as written.
TEST_F(CabacSlice, MacroblockElementsReadBackAsWritten) {
  struct Case {
    int slice_type, idc;
  };
  for (const Case& c : {Case{I_SLICE, 0}, Case{P_SLICE, 0}, Case{P_SLICE, 1}, Case{P_SLICE, 2},
                        Case{B_SLICE, 0}, Case{B_SLICE, 1}, Case{B_SLICE, 2}}) {
    SCOPED_TRACE("slice type " + std::to_string(c.slice_type) + ", idc " + std::to_string(c.idc));
    make_cabac(c.slice_type, c.idc);
    slice_->num_ref_idx_active[0] = slice_->num_ref_idx_active[1] = 32;
    RefWriter w(column_, slice_->qp);
    std::vector<std::function<void(Macroblock*)>> checks;
    auto add = [&](std::function<void()> write, std::function<void(Macroblock*)> check) {
      write();
      checks.push_back(check);
    };
    bool previous = false;  // the previous mb_qp_delta was not 0
    for (int round = 0; round < 2; ++round) {
      if (c.slice_type == I_SLICE) {
        for (int v = 0; v < 25; ++v)
          add([&w, v] { w.i_type(v, 3, 3, false); },
              [this, v](Macroblock* m) { EXPECT_EQ(read(readMbType_I_CABAC, m), v); });
      } else if (c.slice_type == P_SLICE) {
        for (int v : {1, 2, 3, 4, 6, 7, 12, 18, 19, 24, 30})
          add([&w, v] { w.p_type(v); },
              [this, v](Macroblock* m) { EXPECT_EQ(read(readMbType_P_CABAC, m), v); });
        for (int v = 0; v < 4; ++v)
          add([&w, v] { w.sub_p(v); },
              [this, v](Macroblock* m) { EXPECT_EQ(read(readSubMbType_P_CABAC, m), v); });
      } else {
        for (int v = 0; v < 48; ++v)
          add([&w, v] { w.b_type(v); },
              [this, v](Macroblock* m) { EXPECT_EQ(read(readMbType_B_CABAC, m), v); });
        for (int v = 0; v < 13; ++v)
          add([&w, v] { w.sub_b(v); },
              [this, v](Macroblock* m) { EXPECT_EQ(read(readSubMbType_B_CABAC, m), v); });
      }
      if (c.slice_type != I_SLICE) {
        for (int v : {0, 1, -1, 2, 8, -9, 9, 10, 17, -100, 3000}) {
          for (int comp = 0; comp < 2; ++comp)
            add([&w, v, comp] { w.mvd(v, comp); },
                [this, v, comp](Macroblock* m) {
                  EXPECT_EQ(read(readMvDifference_CABAC, m, 2 * comp), v);
                });
        }
        for (int v : {0, 1, 2, 5, 31})
          add([&w, v] { w.unary(54, 58, 59, v); },
              [this, v](Macroblock* m) { EXPECT_EQ(read(readRefIdx_CABAC, m, 0), v); });
      }
      // mb_qp_delta: the context of bin 0 follows the previous value.
      for (int v : {0, 3, -2, 0, 26, -26, 1}) {
        add([&w, v, previous] { w.qp_delta(v, previous); },
            [this, v](Macroblock* m) { EXPECT_EQ(read(readDeltaQp_CABAC, m), v); });
        previous = v != 0;
      }
      for (int v = -1; v < 8; ++v)
        add(
            [&w, v] {
              w.bin(68, v < 0);
              if (v >= 0)
                for (int k = 0; k < 3; ++k) w.bin(69, (v >> k) & 1);
            },
            [this, v](Macroblock* m) { EXPECT_EQ(read(readIntraNxNPredMode_CABAC, m), v); });
      for (int v = 0; v < 4; ++v)
        add(
            [&w, v] {
              w.bin(64, v > 0);
              if (v > 0) w.bin(67, v > 1);
              if (v > 1) w.bin(67, v > 2);
            },
            [this, v](Macroblock* m) { EXPECT_EQ(read(readChromaIntraPredMode_CABAC, m), v); });
      add([&w] { w.enc.encode_terminate(0); },
          [](Macroblock* m) { EXPECT_EQ(readEndOfSlice_CABAC(m->parent_slice, 1), 0); });
    }
    w.enc.encode_terminate(1);
    start(w.enc);
    Macroblock* m = first_mb();
    for (auto& check : checks) check(m);
    expect_slice_end(w.enc);
  }
}

// Flags with neighbours: skip flags, the field flag, the transform flag and
// coded_block_pattern take the neighbours' state into their contexts.
TEST_F(CabacSlice, NeighbourContextsOfFlagsAndCodedBlockPattern) {
  make_cabac(B_SLICE, 1);
  // Macroblock 3 has left 2 and upper 1.
  Macroblock* m = at(3);
  Macroblock* l = &mbs_[2];
  Macroblock* u = &mbs_[1];
  l->skip_flag = 1;
  u->skip_flag = 0;
  l->luma_transform_size_8x8_flag = 1;
  u->luma_transform_size_8x8_flag = 1;
  l->mb_type = INTER16x16;
  u->mb_type = I16MB;
  l->cbp = 0x2a;  // luma 10: left column blocks 1 and 3 coded; chroma 2
  u->cbp = 0x14;  // luma 4: block 2 coded; chroma 1
  RefWriter w(column_, slice_->qp);
  w.bin(24 + 1, 1);  // B skip: condA 0 (skipped), condB 1
  w.bin(399 + 2, 0);
  // CBP 0x1b = luma 11, chroma 1: block 0 (a: left b8 1 coded -> 0; b: upper b8 2
  // coded -> 0), block 1 (a: block 0 coded -> 0; b: upper b8 3 clear -> 1), block 2
  // (a: left b8 3 coded -> 0, b: block 0 coded -> 0), block 3 (a: block 2 clear -> 1,
  // b: block 1 coded -> 0).
  w.bin(73 + 0, 1);
  w.bin(73 + 2, 1);
  w.bin(73 + 0, 0);
  w.bin(73 + 1, 1);
  w.bin(77 + 1 + 2, 1);  // chroma: both neighbours have chroma
  w.bin(81 + 1 + 0, 0);  // bin 1: only the left one has chroma 2
  w.enc.encode_terminate(1);
  start(w.enc);
  set_cabac_neighbours(m);
  ASSERT_EQ(m->left_mb, l);
  ASSERT_EQ(m->upper_mb, u);
  EXPECT_EQ(read(readSkipFlag_B_CABAC, m), 0);
  EXPECT_EQ(slice_->previous_qp_delta, 0);
  EXPECT_EQ(read(readTransformSize8x8Flag_CABAC, m), 0);
  EXPECT_EQ(read(readCodedBlockPattern_CABAC, m), 0x1b);
  expect_slice_end(w.enc);
}

// The 3D-video flags in contexts of their own: the view-synthesis flags
// start from the values of the P skip flag, the first B mb_type bins and the
// B skip flag, the luminance-compensation flags from their own pairs, the
// inter-view motion and depth intra-skip flags from (0, 64); each reads the
// neighbours' flags into its increment.
TEST_F(CabacSlice, VideoPlusDepthFlagsReadBackAsWritten) {
  for (int idc = 0; idc < 3; ++idc) {
    for (int type : {P_SLICE, B_SLICE}) {
      SCOPED_TRACE("idc " + std::to_string(idc) + ", slice type " + std::to_string(type));
      make_cabac(type, idc);
      Macroblock* m = at(3);
      Macroblock* l = &mbs_[2];
      Macroblock* u = &mbs_[1];
      l->vsp_skip_flag = 1;  // left: VSP-skipped, upper: not
      u->vsp_skip_flag = 0;
      l->alc_flag = 1;
      u->alc_flag = 1;
      l->ivmp_flag = 1;  // condN of IVMP: neighbour absent or its flag not 1
      u->ivmp_flag = 0;
      l->depth_intra_skip_flag = 0;
      u->depth_intra_skip_flag = 1;
      auto own = [&](int ctx_idx) { return RefContext::from_pair(slice_->qp, cabac_init_pairs[column_][ctx_idx]); };
      auto from_pair = [&](CabacInitPair pair) { return RefContext::from_pair(slice_->qp, pair); };
      RefContext vsp = type == P_SLICE ? own(11 + 1) : own(24 + 1);
      RefContext vsp_direct = own(30 + 1);  // condN: left VSP-skipped
      RefContext alc = from_pair(cabac_alc_pairs[2]);
      RefContext alc_skip = from_pair(cabac_alc_pairs[2]);
      RefContext ivmp = from_pair(CABAC_FILLER_PAIR);
      RefContext depth_skip = from_pair(CABAC_FILLER_PAIR);
      RefCabacEncoder enc;
      const int bins[3] = {1, 0, 1};
      for (int b : bins) {
        enc.encode_decision(vsp, b);
        if (type == B_SLICE) enc.encode_decision(vsp_direct, b);
        enc.encode_decision(alc, b);
        enc.encode_decision(alc_skip, 1 - b);
        enc.encode_decision(ivmp, b);
        enc.encode_decision(depth_skip, b);
      }
      enc.encode_terminate(1);
      start(enc);
      set_cabac_neighbours(m);
      for (int b : bins) {
        EXPECT_EQ(read(type == P_SLICE ? readVspFlag_P_CABAC : readVspSkipFlag_B_CABAC, m), 1 - b);
        if (type == B_SLICE) {
          EXPECT_EQ(read(readVspDirectFlag_B_CABAC, m), b);
        }
        EXPECT_EQ(read(readAlcFlag_CABAC, m), b);
        EXPECT_EQ(read(readAlcSkipFlag_CABAC, m), 1 - b);
        EXPECT_EQ(read(readIvmpFlag_CABAC, m), b);
        EXPECT_EQ(m->ivmp_flag, b);
        EXPECT_EQ(read(readDepthIntraSkipFlag_CABAC, m), 1 - b);
      }
      expect_slice_end(enc);
      EXPECT_EQ(check_neighbours_vsp_skipped(m), 0);
      u->vsp_skip_flag = 1;
      EXPECT_EQ(check_neighbours_vsp_skipped(m), 1);
    }
  }
}

// ---------------------------------------------------------------- residual blocks

TEST_F(CabacSlice, ResidualBlocksReadBackAsWritten) {
  make_cabac(P_SLICE, 0);
  RefWriter w(column_, slice_->qp);
  const std::vector<int> luma = {7, 0, -1, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
  const std::vector<int> luma_full = {1, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -3};
  const std::vector<int> big = {15, 14, 0, -16, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40000};
  const std::vector<int> dc = {0, 3, 0, -1};
  const std::vector<int> ac = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  std::vector<int> b8(64, 0);
  b8[0] = 4;
  b8[5] = -1;
  b8[33] = 2;
  b8[62] = 1;
  // Inter macroblock without neighbours: coded_block_flag increments 0, then
  // the own blocks' flags.
  w.block(luma, 93 + 0, 134, 195, 247, false);  // block (0, 0)
  w.block(luma_full, 93 + 1, 134, 195, 247, false);  // block (1, 0): left coded
  w.bin(93 + 2, 0);  // block (0, 1): upper coded, empty
  w.block(big, 93 + 2, 134, 195, 247, false);  // block (1, 1): a 0, b 1
  w.block(dc, 97 + 0, 149, 210, 257, true);
  w.block(ac, 101 + 0, 152, 213, 266, false);
  w.block(b8, -1, 402, 417, 426, false, cabac_significant_8x8_inc[0], cabac_last_8x8_inc);
  w.enc.encode_terminate(1);
  start(w.enc);
  Macroblock* m = first_mb();
  m->is_intra_mb = 0;
  auto expect_block = [&](int type, int x, int y, const std::vector<int>& want) {
    m->cur_block_x = x;
    m->cur_block_y = y;
    int pos[64], level[64];
    const int n = read_block_cabac(m, engine(), type, pos, level);
    std::vector<int> got(want.size(), 0);
    for (int k = 0; k < n; ++k) got[pos[k]] = level[k];
    EXPECT_EQ(got, want) << "type " << type << " at " << x << "," << y;
  };
  set_coded_block_flag_reader(m, 1);
  expect_block(LUMA_4x4, 0, 0, luma);
  expect_block(LUMA_4x4, 4, 0, luma_full);
  expect_block(LUMA_4x4, 0, 4, std::vector<int>(16, 0));
  std::vector<int> big_read = big;
  big_read[15] = 32767;  // held to the coefficient range
  expect_block(LUMA_4x4, 4, 4, big_read);
  m->chroma_component = 0;
  expect_block(CHROMA_DC, 0, 0, dc);
  expect_block(CHROMA_AC, 0, 0, ac);
  expect_block(LUMA_8x8, 8, 8, b8);
  EXPECT_EQ(m->cbf_bits[0], (int64_t)(1 << 1 | 1 << 2 | 1 << 6 | 1 << 17 | 1 << 19) |
                                ((int64_t)0x33 << (1 + 2 + 8)));
  expect_slice_end(w.enc);
}

// The run-level interface hands out the block's pairs and an end pair.
TEST_F(CabacSlice, RunLevelPairs) {
  make_cabac(I_SLICE, 0);
  RefWriter w(column_, slice_->qp);
  const std::vector<int> luma = {0, 0, 3, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  w.block(luma, 93 + 3, 134, 195, 247, false);
  w.bin(93 + 3, 0);  // the next block, not coded (both neighbours unavailable)
  w.enc.encode_terminate(1);
  start(w.enc);
  Macroblock* m = first_mb();
  m->is_intra_mb = 1;
  set_coded_block_flag_reader(m, 1);
  m->cur_block_x = m->cur_block_y = 0;
  std::vector<std::pair<int, int>> got;
  SyntaxElementData se{};
  se.context = LUMA_4x4;
  for (int k = 0; k < 4; ++k) {
    readCoeffRunLevel_CABAC(m, &se, engine());
    got.push_back({se.value1, se.value2});
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{3, 2}, {-1, 1}, {1, 10}, {0, 0}}));
  m->cbf_bits[0] = 0;
  readCoeffRunLevel_CABAC(m, &se, engine());
  EXPECT_EQ(se.value1, 0);
  expect_slice_end(w.enc);
}

// ---------------------------------------------------------------- I_PCM

// An I_PCM macroblock between arithmetic-coded bins: the engine gives back
// its look-ahead bytes, the samples are read at the next byte, and the
// restarted engine decodes what follows, for look-ahead of every depth.
TEST_F(CabacSlice, IpcmSamplesAndRestart) {
  for (int lead = 0; lead < 24; ++lead) {
    SCOPED_TRACE("lead bins " + std::to_string(lead));
    make_cabac(I_SLICE, 0);
    RefWriter w(column_, slice_->qp);
    for (int k = 0; k < lead; ++k) w.enc.encode_bypass(k % 3 == 0);
    w.i_type(25, 3, 3, false);
    w.enc.align_with_zeros();
    const size_t pcm_start = w.enc.bit_count / 8;
    for (int k = 0; k < 384; ++k) w.enc.write_bits((uint32_t)(k * 7 + lead) & 255, 8);
    w.enc.init();
    w.qp_delta(2, false);
    w.enc.encode_terminate(1);
    start(w.enc);
    Macroblock* m = first_mb();
    for (int k = 0; k < lead; ++k) ASSERT_EQ(decode_bypass_bin(engine()), k % 3 == 0 ? 1 : 0);
    ASSERT_EQ(read(readMbType_I_CABAC, m), 25);
    readIpcmSamples_CABAC(slice_.get(), &parts_[0]);
    EXPECT_EQ(streams_[0].byte_pos, (int)pcm_start + 384);
    EXPECT_EQ(coeffs(0)[0][0], lead & 255);
    EXPECT_EQ(coeffs(0)[15][15], (255 * 7 + lead) & 255);
    EXPECT_EQ(coeffs(2)[7][7], (383 * 7 + lead) & 255);
    init_partition_decoders(slice_.get());
    EXPECT_EQ(read(readDeltaQp_CABAC, m), 2);
    expect_slice_end(w.enc);
  }
}

// ---------------------------------------------------------------- MBAFF look-ahead

// The field flag of a skipped top macroblock comes from the bottom one;
// engine and contexts are left exactly as they were.
TEST_F(CabacSlice, FieldLookAheadLeavesEngineAndContextsUnchanged) {
  for (int bottom_skipped = 0; bottom_skipped < 2; ++bottom_skipped) {
    make(2, 2, P_SLICE, 1, true);
    pps_->entropy_coding_mode_flag = 1;
    motion_ = std::make_unique<MotionInfoContextSet>();
    texture_ = std::make_unique<TextureInfoContextSet>();
    slice_->motion_contexts = motion_.get();
    slice_->texture_contexts = texture_.get();
    slice_->cabac_init_idc = 0;
    column_ = 1;
    RefWriter w(column_, slice_->qp);
    w.bin(11, 1);               // top skipped (no neighbours)
    w.bin(11, bottom_skipped);  // bottom: its upper neighbour, the top, is skipped
    if (!bottom_skipped) w.bin(70, 1);  // field pair
    w.enc.encode_terminate(1);
    start(w.enc);
    slice_->current_mb_addr = 0;
    Macroblock* top = at(0);
    top->mb_field_decoding_flag = 0;
    set_cabac_neighbours(top);
    ASSERT_EQ(read(readSkipFlag_P_CABAC, top), 0);
    top->skip_flag = 1;
    const ArithDecodingEnvironment engine_before = *engine();
    const int pos_before = streams_[0].byte_pos;
    const MotionInfoContextSet mot_before = *motion_;
    const TextureInfoContextSet tex_before = *texture_;
    SyntaxElementData se{};
    const int both = peek_next_field_flag_p(slice_.get(), &se, &parts_[0]);
    EXPECT_EQ(both, bottom_skipped);
    EXPECT_EQ(top->mb_field_decoding_flag, bottom_skipped ? 0 : 1);
    EXPECT_EQ(engine()->range, engine_before.range);
    EXPECT_EQ(engine()->value, engine_before.value);
    EXPECT_EQ(engine()->bits_left, engine_before.bits_left);
    EXPECT_EQ(streams_[0].byte_pos, pos_before);
    for (int i = 0; i < NUM_MOTION_CONTEXTS; ++i) {
      EXPECT_EQ(motion_->models[i].state, mot_before.models[i].state) << i;
      EXPECT_EQ(motion_->models[i].MPS, mot_before.models[i].MPS) << i;
    }
    for (int i = 0; i < NUM_TEXTURE_CONTEXTS; ++i)
      ASSERT_EQ(texture_->models[i].state, tex_before.models[i].state) << i;
    EXPECT_EQ(slice_->current_mb_addr, 0);
    // The bin the look-ahead read is read again.
    EXPECT_EQ(read(readSkipFlag_P_CABAC, top), bottom_skipped ? 0 : 1);
  }
}

// ---------------------------------------------------------------- damaged input

// Random bytes through every reader: values stay in their ranges or the run
// ends as damaged, never out of bounds (the sanitizer build checks).
TEST_F(CabacSlice, RandomInputEndsCleanly) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    make_cabac(round % 3 == 0 ? I_SLICE : round % 3 == 1 ? P_SLICE : B_SLICE, round % 3, 1 + round % 3);
    slice_->num_ref_idx_active[0] = slice_->num_ref_idx_active[1] = 1 + round;
    std::vector<uint8_t> bytes(8 + rng() % 64);
    for (auto& b : bytes) b = (uint8_t)rng();
    buffers_[0].assign(bytes.begin(), bytes.end());
    buffers_[0].resize(bytes.size() + RBSP_PADDING, 0);
    Bitstream* bs = &streams_[0];
    bs->streamBuffer = buffers_[0].data();
    bs->length = (int)bytes.size();
    auto run = [&] {
      start_arithmetic_decoder(&parts_[0].engine, bs->streamBuffer, 0, &bs->byte_pos, bs->length);
      load_slice_contexts(slice_.get());
      Macroblock* m = first_mb();
      set_coded_block_flag_reader(m, 1 + round % 3);
      int pos[64], level[64];
      for (int k = 0;; ++k) {
        m->cur_block_x = 4 * (k & 3);
        m->cur_block_y = 4 * ((k >> 2) & 3);
        read(readMbType_I_CABAC, m);
        read(readMbType_B_CABAC, m);
        read(readSubMbType_B_CABAC, m);
        const int r = read(readRefIdx_CABAC, m, k & 1);
        if (r < 0 || r > slice_->num_ref_idx_active[k & 1]) exit(3);
        read(readMvDifference_CABAC, m, k & 3);
        const int q = read(readDeltaQp_CABAC, m);
        if (q < -27 || q > 27) exit(3);
        read(readCodedBlockPattern_CABAC, m);
        const int t = k % 22;
        const int n = read_block_cabac(m, engine(), t == 3 || t == 4 || t == 9 ? 5 : t, pos, level);
        if (n < 0 || n > 64) exit(3);
      }
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(500 & 255), "runs past the end");
  }
}

}  // namespace
