// Plain bit-serial CABAC for tests: the arithmetic encoder and decoder
// written bit by bit, with one renormalisation step per loop turn and no
// look-ahead, on the shared state tables. The encoder's byte-oriented coder
// must produce exactly the bytes of RefCabacEncoder; the syntax-element tests
// of both programs read bins back with RefCabacDecoder, and the decoder's
// tests decode bins RefCabacEncoder wrote independently of it.
#pragma once

#include <cstdint>
#include <vector>

#include "cabac_tables.h"

namespace cabacref {

struct Context {
  int state = 0;
  int mps = 0;
  static Context from_pair(int qp, CabacInitPair pair) {
    const CabacContextState s = cabac_initial_state(qp, pair);
    return {s.state, s.mps};
  }
};

// Contexts of every ctxIdx initialised for a slice of initialisation
// column `column` (cabac_init_column) at `qp`.
struct Contexts {
  Context ctx[CABAC_NUM_CTXIDX];
  void init(int column, int qp) {
    for (int i = 0; i < CABAC_NUM_CTXIDX; ++i) ctx[i] = Context::from_pair(qp, cabac_init_pairs[column][i]);
  }
  Context& operator[](int i) { return ctx[i]; }
};

// The encoder of the arithmetic coding, one output bit at a time.
class RefCabacEncoder {
 public:
  std::vector<uint8_t> bytes;  // complete bytes
  int bit_count = 0;           // bits written (including a started byte)
  int longest_carry_run = 0;   // longest run of outstanding bits resolved by a 1

  RefCabacEncoder() { init(); }

  void init() {
    low_ = 0;
    range_ = 510;
    first_bit_ = true;
    outstanding_ = 0;
  }

  void encode_decision(Context& c, int bin) {
    const int lps = cabac_range_lps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != c.mps) {
      low_ += range_;
      range_ = lps;
      if (c.state == 0) c.mps = 1 - c.mps;
      c.state = cabac_next_state_lps[c.state];
    } else {
      c.state = cabac_next_state_mps[c.state];
    }
    renorm();
  }

  void encode_bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      put_bit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      put_bit(0);
    } else {
      low_ -= 512;
      ++outstanding_;
    }
  }

  // A terminating bin; a 1 flushes (the last bit written is the stop bit).
  void encode_terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      renorm();
      put_bit((low_ >> 9) & 1);
      write_bit((low_ >> 8) & 1);
      write_bit(1);
    } else {
      renorm();
    }
  }

  // Zero bits up to the next byte boundary.
  int align_with_zeros() {
    int n = 0;
    while (bit_count % 8) {
      write_bit(0);
      ++n;
    }
    return n;
  }

  // Raw bits after a flush (I_PCM samples), most significant first.
  void write_bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) write_bit((value >> i) & 1);
  }
  void append_byte(uint8_t b) { write_bits(b, 8); }

 private:
  uint32_t low_ = 0, range_ = 510;
  bool first_bit_ = true;
  int outstanding_ = 0;

  void renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        put_bit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put_bit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }

  void put_bit(int b) {
    if (first_bit_) {
      first_bit_ = false;
    } else {
      write_bit(b);
    }
    if (b && outstanding_ > longest_carry_run) longest_carry_run = outstanding_;
    for (; outstanding_ > 0; --outstanding_) write_bit(1 - b);
  }

  void write_bit(int b) {
    if (bit_count % 8 == 0) bytes.push_back(0);
    if (b) bytes.back() = static_cast<uint8_t>(bytes.back() | (0x80 >> (bit_count % 8)));
    ++bit_count;
  }
};

// The decoder of the arithmetic coding, reading one bit at a time. Bits past
// the end read as 0 and count in `overrun`.
class RefCabacDecoder {
 public:
  RefCabacDecoder(const uint8_t* data, int size, int first_byte = 0)
      : data_(data), size_(size), pos_(8 * first_byte) {
    init();
  }

  void init() {
    range_ = 510;
    offset_ = read_bits(9);
  }

  int decode_decision(Context& c) {
    const int lps = cabac_range_lps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    int bin;
    if (offset_ >= range_) {
      bin = 1 - c.mps;
      offset_ -= range_;
      range_ = lps;
      if (c.state == 0) c.mps = 1 - c.mps;
      c.state = cabac_next_state_lps[c.state];
    } else {
      bin = c.mps;
      c.state = cabac_next_state_mps[c.state];
    }
    renorm();
    return bin;
  }

  int decode_bypass() {
    offset_ = (offset_ << 1) | read_bits(1);
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }

  int decode_terminate() {
    range_ -= 2;
    if (offset_ >= range_) return 1;
    renorm();
    return 0;
  }

  // After a terminating 1: the byte-aligned position of what follows.
  int aligned_byte_position() const { return (pos_ + 7) / 8; }
  // Continues at a byte (after I_PCM samples) with a fresh engine.
  void restart_at_byte(int byte) {
    pos_ = 8 * byte;
    init();
  }
  int bits_read() const { return pos_; }
  int overrun = 0;

 private:
  const uint8_t* data_;
  int size_;
  int pos_;
  uint32_t range_ = 510, offset_ = 0;

  uint32_t read_bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      int bit = 0;
      if (pos_ / 8 < size_)
        bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
      else
        ++overrun;
      v = (v << 1) | static_cast<uint32_t>(bit);
    }
    return v;
  }

  void renorm() {
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | read_bits(1);
    }
  }
};

}  // namespace cabacref
