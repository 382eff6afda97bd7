// A plain bit-serial CABAC arithmetic encoder as H.264 9.3.4 states it
// (EncodeDecision, EncodeBypass, EncodeTerminate, EncodeFlush with PutBit
// and outstanding bits), with contexts addressed by the standard's ctxIdx,
// for checking decoders against bins written independently of them.
#pragma once

#include <cstdint>
#include <vector>

#include "cabac_tables.h"

namespace cabactest {

struct RefContext {
  uint8_t state = 0;
  uint8_t mps = 0;
};

class BitserialCabacEncoder {
 public:
  BitserialCabacEncoder() { start(); }

  // Initialisation (9.3.4.1); also after I_PCM samples.
  void start() {
    low_ = 0;
    range_ = 510;
    first_bit_ = true;
    outstanding_ = 0;
  }

  void encode(RefContext& c, int bin) {
    const uint32_t lps = cabac_range_lps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != c.mps) {
      low_ += range_;
      range_ = lps;
      if (c.state == 0) c.mps = (uint8_t)(1 - c.mps);
      c.state = cabac_next_state_lps[c.state];
    } else {
      c.state = cabac_next_state_mps[c.state];
    }
    renorm();
  }

  void bypass(int bin) {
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

  // A terminating bin; 1 flushes (end of slice or I_PCM).
  void terminate(int bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      renorm();
      put_bit((low_ >> 9) & 1);
      write_bits(((low_ >> 7) & 3) | 1, 2);
    } else {
      renorm();
    }
  }

  // Raw bits after a flush (alignment, I_PCM samples).
  void write_bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
  }
  void align_zero() {
    while (bits_.size() % 8) bits_.push_back(0);
  }

  size_t bit_count() const { return bits_.size(); }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    return out;
  }

 private:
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
    if (first_bit_)
      first_bit_ = false;
    else
      bits_.push_back((uint8_t)b);
    for (; outstanding_ > 0; --outstanding_) bits_.push_back((uint8_t)(1 - b));
  }

  uint32_t low_ = 0, range_ = 510;
  bool first_bit_ = true;
  int outstanding_ = 0;
  std::vector<uint8_t> bits_;
};

// Contexts of every ctxIdx initialised for a slice as H.264 9.3.1.1 does.
struct RefContexts {
  RefContext ctx[CABAC_NUM_CTXIDX];
  void init(int column, int qp) {
    for (int i = 0; i < CABAC_NUM_CTXIDX; ++i) {
      const CabacContextState s = cabac_initial_state(qp, cabac_init_pairs[column][i]);
      ctx[i].state = s.state;
      ctx[i].mps = s.mps;
    }
  }
  RefContext& operator[](int i) { return ctx[i]; }
};

}  // namespace cabactest
