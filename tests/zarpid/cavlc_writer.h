// Test-side writers of coded syntax: a bit string builder, parameter sets
// and headers as named elements, NAL units with emulation prevention, and an
// independent writer of CAVLC residual blocks in the standard's terms
// (levelCode, suffixLength growth by 3 << (suffixLength - 1)), from the
// shared code tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "global.h"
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
  // The bits with the RBSP trailing bits, nothing after them.
  std::vector<uint8_t> rbsp() const {
    std::vector<uint8_t> out = bytes();
    out.resize((size_t)length());
    return out;
  }
};

// A bitstream of its own over written bits (zero bits to a whole byte, the
// readers' zero padding after them); `length` is the byte count of the bits.
struct BitBuffer {
  std::vector<byte> data;
  Bitstream bs{};
  explicit BitBuffer(const Bits& b, bool stop_bit = true) {
    data = b.bytes(stop_bit);
    bs.streamBuffer = data.data();
    bs.length = b.length(stop_bit);
  }
  // "0101" style bits without a stop bit; `length` overrides the byte count.
  explicit BitBuffer(const std::string& bits, int length = -1)
      : BitBuffer(Bits().s(bits.c_str()), false) {
    if (length >= 0) bs.length = length;
  }
};

// Elements with names, so that a case can damage one by name before the
// bits are made.
class Syntax {
 public:
  Syntax& u(const std::string& name, int bits, int64_t v) { return add(name, 'u', bits, v); }
  Syntax& ue(const std::string& name, int64_t v) { return add(name, 'e', 0, v); }
  Syntax& se(const std::string& name, int64_t v) { return add(name, 's', 0, v); }
  Syntax& append(const Syntax& o) {
    f_.insert(f_.end(), o.f_.begin(), o.f_.end());
    return *this;
  }
  // The k-th element called `name` gets value v.
  void set(const std::string& name, int64_t v, int k = 0) {
    for (Field& f : f_)
      if (f.name == name && k-- == 0) {
        f.value = v;
        return;
      }
    ADD_FAILURE() << "no element " << name;
  }
  // Bits of the elements, without the trailing bits.
  int bits() const {
    int n = 0;
    for (const Field& f : f_) n += f.kind == 'u' ? f.bits : 2 * len(code(f)) + 1;
    return n;
  }
  std::vector<uint8_t> rbsp(bool trailing = true) const {
    std::vector<uint8_t> out;
    int n = 0;
    auto put = [&](uint64_t v, int bits) {
      for (int i = bits - 1; i >= 0; --i) {
        if (n % 8 == 0) out.push_back(0);
        if ((v >> i) & 1) out.back() |= (uint8_t)(0x80 >> (n % 8));
        ++n;
      }
    };
    for (const Field& f : f_) {
      if (f.kind == 'u') {
        put((uint64_t)f.value, f.bits);
      } else {
        put(0, len(code(f)));
        put(code(f) + 1, len(code(f)) + 1);
      }
    }
    if (trailing) {
      put(1, 1);
      while (n % 8) put(0, 1);
    }
    return out;
  }

 private:
  struct Field {
    std::string name;
    char kind;
    int bits;
    int64_t value;
  };
  // codeNum of an ue or se element.
  static uint64_t code(const Field& f) {
    if (f.kind == 'e') return (uint64_t)f.value;
    return f.value > 0 ? 2 * (uint64_t)f.value - 1 : (uint64_t)(-2 * f.value);
  }
  // Leading zeros of the Exp-Golomb code of codeNum.
  static int len(uint64_t code) {
    int l = 0;
    while (((code + 1) >> (l + 1)) != 0) ++l;
    return l;
  }
  Syntax& add(const std::string& name, char kind, int bits, int64_t v) {
    f_.push_back({name, kind, bits, v});
    return *this;
  }
  std::vector<Field> f_;
};

// A NAL unit with a 4-byte start code and emulation prevention.
inline std::vector<uint8_t> nal_unit(int ref_idc, int type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = {0, 0, 0, 1, (uint8_t)((ref_idc << 5) | type)};
  int zeros = 0;
  for (uint8_t b : payload) {
    if (zeros == 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}
inline std::vector<uint8_t> nal_unit(int ref_idc, int type, const Bits& body) {
  return nal_unit(ref_idc, type, body.rbsp());
}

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
