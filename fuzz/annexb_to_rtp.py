#!/usr/bin/env python3
"""annexb_to_rtp.py IN_DIR OUT_DIR: writes every Annex B stream of IN_DIR as
the decoder's RTP packet file (NAME.rtp): per NAL unit a little-endian packet
length and timestamp, a 12-byte RTP header, the unit."""
import os
import re
import struct
import sys


def nal_units(data):
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    for i, s in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        unit = data[s:end].rstrip(b"\x00") if i + 1 < len(starts) else data[s:end]
        if unit:
            yield unit


def convert(data):
    out = bytearray()
    for seq, unit in enumerate(nal_units(data)):
        ts = seq * 3000
        header = struct.pack(">BBHII", 0x80, 105, seq & 0xFFFF, ts, 0x12345678)
        packet = header + unit
        out += struct.pack("<iI", len(packet), ts) + packet
    return out


def main():
    src, dst = sys.argv[1], sys.argv[2]
    for name in sorted(os.listdir(src)):
        data = open(os.path.join(src, name), "rb").read()
        base = os.path.splitext(name)[0]
        open(os.path.join(dst, base + ".rtp"), "wb").write(convert(data))


if __name__ == "__main__":
    main()
