// Test-side writers of CAVLC syntax: a bit string builder and an
// independent writer of residual blocks in the standard's terms (levelCode,
// suffixLength growth by 3 << (suffixLength - 1)), from the shared code tables.
#pragma once

#include <cstdint>
#include <vector>

#include "vlc_tables.h"
#include "zartypes.h"

namespace cavlctest {

// Bits written most significant first.
struct Bits {
  std::vector<int> bits;
  Bits& u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((int)((v >> i) & 1));
    return *this;
  }
  // "0101 1" style strings; blanks are ignored.
  Bits& s(const char* text) {
    for (; *text; ++text)
      if (*text == '0' || *text == '1') bits.push_back(*text - '0');
    return *this;
  }
  Bits& code(const VlcCode& c) { return u(c.length, c.code); }
  Bits& zeros(int n) { return u(n, 0); }
  Bits& ue(uint64_t v) {
    int k = 0;
    while ((v + 1) >> (k + 1)) ++k;
    u(k, 0);
    return u(k + 1, v + 1);
  }
  Bits& se(int64_t v) { return ue(v > 0 ? 2 * (uint64_t)v - 1 : (uint64_t)(-2 * v)); }
  Bits& append(const Bits& other) {
    bits.insert(bits.end(), other.bits.begin(), other.bits.end());
    return *this;
  }
  int size() const { return (int)bits.size(); }
  // With the stop bit and 16 zero bytes after the data; length() bytes of data.
  std::vector<byte> bytes(bool stop_bit = true) const {
    std::vector<int> b = bits;
    if (stop_bit) b.push_back(1);
    while (b.size() % 8) b.push_back(0);
    std::vector<byte> out(b.size() / 8 + 16, 0);
    for (size_t i = 0; i < b.size(); ++i) out[i / 8] |= (byte)(b[i] << (7 - i % 8));
    return out;
  }
  int length(bool stop_bit = true) const { return (int)((bits.size() + (stop_bit ? 8 : 7)) / 8); }
};

// One residual block. token_table: 0..3 by nC, 4 chroma DC 4:2:0, 5 chroma
// DC 4:2:2; coefficients in scan order, max_coeff of them.
struct BlockWriter {
  int token_table;
  int max_coeff;

  static int table_for_nc(int nc) { return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3; }

  void level(Bits& b, int level_code, int suffix_length) const {
    if (suffix_length == 0 && level_code < 14) {
      b.zeros(level_code).s("1");
    } else if (suffix_length == 0 && level_code < 30) {
      b.zeros(14).s("1").u(4, level_code - 14);
    } else if (suffix_length > 0 && level_code < (15 << suffix_length)) {
      b.zeros(level_code >> suffix_length)
          .s("1")
          .u(suffix_length, level_code & ((1 << suffix_length) - 1));
    } else {
      const int base = suffix_length == 0 ? 30 : 15 << suffix_length;
      int rest = level_code - base;
      int prefix = 15;
      while (rest >= (1 << (prefix - 3))) {
        rest -= (1 << (prefix - 3));
        ++prefix;
      }
      b.zeros(prefix).s("1").u(prefix - 3, rest);
    }
  }

  Bits write(const std::vector<int>& coeffs) const {
    Bits b;
    append(b, coeffs);
    return b;
  }

  void append(Bits& b, const std::vector<int>& coeffs) const {
    std::vector<int> pos;
    for (int k = 0; k < max_coeff; ++k)
      if (coeffs[k]) pos.push_back(k);
    const int total = (int)pos.size();
    int trailing = 0;
    for (int k = total - 1; k >= 0 && trailing < 3; --k) {
      if (coeffs[pos[k]] != 1 && coeffs[pos[k]] != -1) break;
      ++trailing;
    }
    if (token_table < 3) b.code(coeff_token_codes[token_table][trailing][total]);
    if (token_table == 3) b.u(6, coeff_token_fixed_code(total, trailing));
    if (token_table == 4) b.code(coeff_token_chroma_dc_420[trailing][total]);
    if (token_table == 5) b.code(coeff_token_chroma_dc_422[trailing][total]);
    if (!total) return;
    for (int k = total - 1; k >= total - trailing; --k) b.u(1, coeffs[pos[k]] < 0);
    int suffix_length = total > 10 && trailing < 3 ? 1 : 0;
    for (int k = total - trailing - 1; k >= 0; --k) {
      const int value = coeffs[pos[k]];
      int coded = value;
      if (k == total - trailing - 1 && trailing < 3) coded += value > 0 ? -1 : 1;
      const int level_code = coded > 0 ? 2 * coded - 2 : -2 * coded - 1;
      level(b, level_code, suffix_length);
      if (suffix_length == 0) suffix_length = 1;
      const int magnitude = value < 0 ? -value : value;
      if (magnitude > (3 << (suffix_length - 1)) && suffix_length < 6) ++suffix_length;
    }
    int zeros_left = pos[total - 1] + 1 - total;
    if (total < max_coeff) {
      if (token_table < 4) b.code(total_zeros_codes[total - 1][zeros_left]);
      if (token_table == 4) b.code(total_zeros_chroma_dc_420[total - 1][zeros_left]);
      if (token_table == 5) b.code(total_zeros_chroma_dc_422[total - 1][zeros_left]);
    }
    for (int k = total - 1; k > 0 && zeros_left > 0; --k) {
      const int run = pos[k] - pos[k - 1] - 1;
      b.code(run_before_codes[(zeros_left < 7 ? zeros_left : 7) - 1][run]);
      zeros_left -= run;
    }
  }
};

}  // namespace cavlctest
