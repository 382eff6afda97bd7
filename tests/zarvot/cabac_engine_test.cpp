// The arithmetic coder against the bit-serial reference: the same bytes for
// random mixes of context, bypass and terminating bins (I_PCM flushes and
// restarts, carries through held-back 0xffff chunks, every flush length),
// the bins read back by the reference decoder, bin counting, usage counts,
// the bit measure, snapshots that restore the coder, and the buffer bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "biariencode.h"
#include "cabac_reference.h"
#include "global.h"
#include "test_util.h"

namespace {

using cabacref::RefCabacDecoder;
using cabacref::RefCabacEncoder;

enum OpKind { CONTEXT_BIN, BYPASS_BIN, TERMINATE_0, PCM_BREAK };
struct Op {
  OpKind kind;
  int bin;
  int ctx;
  std::vector<uint8_t> raw;  // PCM bytes
};

struct VidHolder {
  VideoParams* vid = static_cast<VideoParams*>(calloc(1, sizeof(VideoParams)));
  ~VidHolder() { free(vid); }
};

constexpr int kContexts = 8;

// A random sequence: contexts of skewed probabilities (long MPS runs make
// 0xffff chunks), runs of 1 bypass bins, occasional PCM breaks.
std::vector<Op> random_ops(uint32_t seed, int count) {
  zartest::Lcg rng(seed);
  std::vector<Op> ops;
  int mode = 0;
  for (int i = 0; i < count; ++i) {
    if (i % 64 == 0) mode = rng.next(0, 1 << 30) % 4;
    const int r = rng.next(0, 1 << 30) % 1000;
    Op op{CONTEXT_BIN, 0, 0, {}};
    if (r < 2) {
      op.kind = PCM_BREAK;
      const int n = 1 + rng.next(0, 1 << 30) % 5;
      for (int k = 0; k < n; ++k) op.raw.push_back(static_cast<uint8_t>(rng.next(0, 1 << 30)));
    } else if (r < 30) {
      op.kind = TERMINATE_0;
    } else if (r < (mode == 1 ? 700 : 250)) {
      op.kind = BYPASS_BIN;
      op.bin = mode == 1 ? (rng.next(0, 1 << 30) % 16 != 0) : rng.next(0, 1 << 30) & 1;
    } else {
      op.ctx = rng.next(0, 1 << 30) % kContexts;
      // contexts 0-3 nearly always 0, 4-5 nearly always 1, 6-7 fair
      const int p = op.ctx < 4 ? 2 : op.ctx < 6 ? 97 : 50;
      op.bin = (int)(rng.next(0, 1 << 30) % 100) < p;
    }
    ops.push_back(op);
  }
  return ops;
}

struct Coded {
  std::vector<uint8_t> bytes;
  int bins = 0;
  int bits_left_at_flush = 0;
};

// Codes ops with the encoder's coder; terminate 1 and a flush at the end.
Coded code_ops(VideoParams* vid, const std::vector<Op>& ops, int count_flag = 1,
               BinContextModel* contexts_out = nullptr) {
  std::vector<uint8_t> buffer(1 << 16);
  int32_t pos = 0;
  ArithEncodingEnvironment env{};
  env.p_Vid = vid;
  vid->cabac_count_flag = count_flag;
  BinContextModel ctx[kContexts] = {};
  for (int k = 0; k < kContexts; ++k) ctx[k] = {0, (uint8_t)(k * 7), (uint8_t)(k & 1)};
  start_arithmetic_encoding(&env, buffer.data(), &pos, (int)buffer.size());
  reset_encoded_bin_count(&env);
  Coded out;
  Macroblock mb{};
  for (const Op& op : ops) {
    ++out.bins;
    switch (op.kind) {
      case CONTEXT_BIN:
        encode_bin(&env, op.bin, &ctx[op.ctx]);
        break;
      case BYPASS_BIN:
        encode_bypass_bin(&env, op.bin);
        break;
      case TERMINATE_0:
        encode_terminate_bin(&env, 0);
        break;
      case PCM_BREAK:
        encode_terminate_bin(&env, 1);
        finish_arithmetic_encoding(&mb, &env);
        for (uint8_t b : op.raw) buffer[pos++] = b;
        start_arithmetic_encoding(&env, buffer.data(), &pos, (int)buffer.size());
        break;
    }
  }
  encode_terminate_bin(&env, 1);
  ++out.bins;
  out.bits_left_at_flush = env.bits_left;
  finish_arithmetic_encoding(&mb, &env);
  EXPECT_EQ(env.bin_count + 8 * env.bin_octets, out.bins);
  out.bytes.assign(buffer.begin(), buffer.begin() + pos);
  if (contexts_out)
    for (int k = 0; k < kContexts; ++k) contexts_out[k] = ctx[k];
  return out;
}

struct RefCoded {
  std::vector<uint8_t> bytes;
  int longest_carry_run = 0;
};

RefCoded reference_ops(const std::vector<Op>& ops) {
  RefCabacEncoder enc;
  cabacref::Context ctx[kContexts];
  for (int k = 0; k < kContexts; ++k) ctx[k] = {k * 7, k & 1};
  RefCoded out;
  for (const Op& op : ops) {
    switch (op.kind) {
      case CONTEXT_BIN:
        enc.encode_decision(ctx[op.ctx], op.bin);
        break;
      case BYPASS_BIN:
        enc.encode_bypass(op.bin);
        break;
      case TERMINATE_0:
        enc.encode_terminate(0);
        break;
      case PCM_BREAK:
        enc.encode_terminate(1);
        enc.align_with_zeros();
        for (uint8_t b : op.raw) enc.append_byte(b);
        if (enc.longest_carry_run > out.longest_carry_run) out.longest_carry_run = enc.longest_carry_run;
        enc.init();
        break;
    }
  }
  enc.encode_terminate(1);
  enc.align_with_zeros();
  out.bytes = enc.bytes;
  if (enc.longest_carry_run > out.longest_carry_run) out.longest_carry_run = enc.longest_carry_run;
  return out;
}

// Reads the ops back; false at the first bin that differs.
bool decode_ops(const std::vector<uint8_t>& bytes, const std::vector<Op>& ops) {
  RefCabacDecoder dec(bytes.data(), (int)bytes.size());
  cabacref::Context ctx[kContexts];
  for (int k = 0; k < kContexts; ++k) ctx[k] = {k * 7, k & 1};
  for (const Op& op : ops) {
    switch (op.kind) {
      case CONTEXT_BIN:
        if (dec.decode_decision(ctx[op.ctx]) != op.bin) return false;
        break;
      case BYPASS_BIN:
        if (dec.decode_bypass() != op.bin) return false;
        break;
      case TERMINATE_0:
        if (dec.decode_terminate() != 0) return false;
        break;
      case PCM_BREAK: {
        if (dec.decode_terminate() != 1) return false;
        const int at = dec.aligned_byte_position();
        for (size_t k = 0; k < op.raw.size(); ++k)
          if (at + (int)k >= (int)bytes.size() || bytes[at + k] != op.raw[k]) return false;
        dec.restart_at_byte(at + (int)op.raw.size());
        break;
      }
    }
  }
  return dec.decode_terminate() == 1 && dec.aligned_byte_position() == (int)bytes.size();
}

TEST(ArithmeticCoder, BytesEqualTheBitSerialCoderOverRandomMixes) {
  VidHolder h;
  std::set<int> flush_lengths;
  int longest_carry_run = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    const std::vector<Op> ops = random_ops(seed, 50 + (int)(seed * 37 % 3000));
    const Coded c = code_ops(h.vid, ops);
    const RefCoded r = reference_ops(ops);
    ASSERT_EQ(c.bytes, r.bytes) << "seed " << seed;
    ASSERT_TRUE(decode_ops(c.bytes, ops)) << "seed " << seed;
    flush_lengths.insert(c.bits_left_at_flush);
    if (r.longest_carry_run > longest_carry_run) longest_carry_run = r.longest_carry_run;
  }
  // Every length of the final flush (bits_left 1 to 16) occurred, and a
  // carry went through more than a held-back 16-bit chunk.
  EXPECT_EQ(flush_lengths.size(), 16u);
  EXPECT_GT(longest_carry_run, 16);
}

TEST(ArithmeticCoder, SliceOfTerminatingBinsEndsByteAligned) {
  VidHolder h;
  for (int zeros : {0, 1, 7, 200}) {
    std::vector<Op> ops(zeros, Op{TERMINATE_0, 0, 0, {}});
    const Coded c = code_ops(h.vid, ops);
    EXPECT_EQ(c.bytes, reference_ops(ops).bytes) << zeros;
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_NE(c.bytes.back(), 0) << "the stop bit is in the last byte";
  }
}

TEST(ArithmeticCoder, UsageCountsOnlyWhileWritingForGood) {
  VidHolder h;
  const std::vector<Op> ops = random_ops(7, 2000);
  BinContextModel counted[kContexts], trial[kContexts];
  const Coded a = code_ops(h.vid, ops, 1, counted);
  const Coded b = code_ops(h.vid, ops, 0, trial);
  EXPECT_EQ(a.bytes, b.bytes);
  int used[kContexts] = {};
  for (const Op& op : ops)
    if (op.kind == CONTEXT_BIN) ++used[op.ctx];
  for (int k = 0; k < kContexts; ++k) {
    EXPECT_EQ(counted[k].count, (uint32_t)used[k]);
    EXPECT_EQ(trial[k].count, 0u);
    EXPECT_EQ(trial[k].state, counted[k].state);
    EXPECT_EQ(trial[k].MPS, counted[k].MPS);
  }
}

// The bit measure grows by the bits each bin adds, up to the coder's
// look-ahead: over a long run it tracks the output length.
TEST(ArithmeticCoder, BitMeasureTracksTheOutput) {
  VidHolder h;
  h.vid->cabac_count_flag = 0;
  std::vector<uint8_t> buffer(1 << 16);
  int32_t pos = 0;
  ArithEncodingEnvironment env{};
  env.p_Vid = h.vid;
  start_arithmetic_encoding(&env, buffer.data(), &pos, (int)buffer.size());
  const int64_t start = arith_bits_so_far(&env);
  for (int i = 0; i < 8000; ++i) encode_bypass_bin(&env, i % 3 == 0);
  EXPECT_EQ(arith_bits_so_far(&env) - start, 8000);
  BinContextModel c{0, 0, 0};
  for (int i = 0; i < 100; ++i) encode_bin(&env, 0, &c);  // a cheap MPS run
  EXPECT_LT(arith_bits_so_far(&env) - start - 8000, 100);
  Macroblock mb{};
  encode_terminate_bin(&env, 1);
  const int64_t before_flush = arith_bits_so_far(&env);
  finish_arithmetic_encoding(&mb, &env);
  // The flush writes what is left, the stop bit and the alignment.
  // The flush writes what is left, the stop bit and the alignment: the
  // measure counts the output plus the 9 bits of the register at start.
  EXPECT_GT(arith_bits_so_far(&env), before_flush);
  EXPECT_EQ(8 * (int64_t)pos + 9, arith_bits_so_far(&env) - start);
}

// A snapshot of the coder with its byte position, restored after coding,
// codes on as if nothing had been coded in between.
TEST(ArithmeticCoder, RestoredSnapshotCodesOnUnchanged) {
  VidHolder h;
  h.vid->cabac_count_flag = 1;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    const std::vector<Op> head = random_ops(seed, 700), detour = random_ops(seed + 1000, 900),
                          tail = random_ops(seed + 2000, 500);
    auto run = [&](bool with_detour) {
      std::vector<uint8_t> buffer(1 << 16, 0xaa);
      int32_t pos = 0;
      ArithEncodingEnvironment env{};
      env.p_Vid = h.vid;
      BinContextModel ctx[kContexts] = {};
      start_arithmetic_encoding(&env, buffer.data(), &pos, (int)buffer.size());
      auto code = [&](const std::vector<Op>& ops) {
        for (const Op& op : ops) {
          if (op.kind == CONTEXT_BIN) encode_bin(&env, op.bin, &ctx[op.ctx]);
          if (op.kind == BYPASS_BIN) encode_bypass_bin(&env, op.bin);
          if (op.kind == TERMINATE_0) encode_terminate_bin(&env, 0);
        }
      };
      code(head);
      if (with_detour) {
        const ArithEncodingEnvironment saved = env;
        const int32_t saved_pos = pos;
        BinContextModel saved_ctx[kContexts];
        for (int k = 0; k < kContexts; ++k) saved_ctx[k] = ctx[k];
        code(detour);
        env = saved;
        pos = saved_pos;
        for (int k = 0; k < kContexts; ++k) ctx[k] = saved_ctx[k];
      }
      code(tail);
      Macroblock mb{};
      encode_terminate_bin(&env, 1);
      finish_arithmetic_encoding(&mb, &env);
      return std::vector<uint8_t>(buffer.begin(), buffer.begin() + pos);
    };
    ASSERT_EQ(run(true), run(false)) << seed;
  }
}

TEST(ArithmeticCoder, PictureBinCountSumsThePartitions) {
  VidHolder h;
  reset_picture_bin_count(h.vid);
  int total = 0;
  for (uint32_t seed : {3u, 4u, 5u}) {
    const std::vector<Op> ops = random_ops(seed, 1500);
    std::vector<uint8_t> buffer(1 << 15);
    int32_t pos = 0;
    ArithEncodingEnvironment env{};
    env.p_Vid = h.vid;
    start_arithmetic_encoding(&env, buffer.data(), &pos, (int)buffer.size());
    reset_encoded_bin_count(&env);
    for (int i = 0; i < 1500; ++i) encode_bypass_bin(&env, ops[i].bin);
    encode_terminate_bin(&env, 1);
    Macroblock mb{};
    finish_arithmetic_encoding(&mb, &env);
    accumulate_bin_count(h.vid, &env);
    total += 1501;
  }
  EXPECT_EQ(get_picture_bin_count(h.vid), total);
}

TEST(ArithmeticCoderDeath, FullBufferEndsTheRun) {
  VidHolder h;
  h.vid->cabac_count_flag = 0;
  EXPECT_EXIT(
      {
        std::vector<uint8_t> buffer(16);
        int32_t pos = 0;
        ArithEncodingEnvironment env{};
        env.p_Vid = h.vid;
        start_arithmetic_encoding(&env, buffer.data(), &pos, 16);
        for (int i = 0; i < 1000; ++i) encode_bypass_bin(&env, i & 1);
        encode_terminate_bin(&env, 1);
        Macroblock mb{};
        finish_arithmetic_encoding(&mb, &env);
        exit(0);
      },
      ::testing::ExitedWithCode(255), "Bitstream buffer of 16 bytes is too small for the coded data");
}

}  // namespace
