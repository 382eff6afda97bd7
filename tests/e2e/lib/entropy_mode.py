#!/usr/bin/env python3
"""Prints "cabac" when a picture parameter set of an Annex B stream selects
CABAC (entropy_coding_mode_flag = 1), "cavlc" otherwise."""
import sys


def units(data):
    i, n = 0, len(data)
    starts = []
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        yield data[s:end]


def rbsp(unit):
    out, zeros = bytearray(), 0
    for b in unit:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def bit(self):
        if self.pos >= 8 * len(self.data):
            raise EOFError
        b = (self.data[self.pos >> 3] >> (7 - (self.pos & 7))) & 1
        self.pos += 1
        return b

    def ue(self):
        zeros = 0
        while self.bit() == 0:
            zeros += 1
            if zeros > 31:
                raise EOFError
        value = 0
        for _ in range(zeros):
            value = 2 * value + self.bit()
        return (1 << zeros) - 1 + value


def main(path):
    cabac = False
    for unit in units(open(path, "rb").read()):
        if not unit or unit[0] & 0x1F != 8:
            continue
        try:
            b = Bits(rbsp(unit[1:]))
            b.ue()  # pic_parameter_set_id
            b.ue()  # seq_parameter_set_id
            cabac = cabac or b.bit() == 1
        except EOFError:
            pass
    print("cabac" if cabac else "cavlc")


if __name__ == "__main__":
    main(sys.argv[1])
