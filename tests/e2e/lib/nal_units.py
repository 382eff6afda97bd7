#!/usr/bin/env python3
"""Annex B stream surgery for the end-to-end tests.

nal_units.py alternate-pps IN OUT: copies a stream whose pictures all use
PPS 0, adding a copy of that PPS as PPS 1 and moving every second picture
to it (a picture starts at a slice with first_mb_in_slice 0 and colour plane
0). Only CAVLC slice headers are rewritten; the rest of each slice's bits is
kept.

nal_units.py sets-first OUT IN...: the parameter sets of every input first,
then the other units of each input in turn.

nal_units.py base-units IN OUT: copies the units of the base texture view
and every SEI unit of a multiview or 3D-video stream: SPS, the first PPS,
SEI, delimiters and plain slices (types 7, 8, 6, 9, 1, 5).

nal_units.py entropy-mode IN: prints "cabac" when a picture parameter set of
the stream selects CABAC (entropy_coding_mode_flag 1), "cavlc" otherwise.

nal_units.py switch FROM TO N OUT: the units of FROM up to the end of its
picture N (0-based, pictures starting at slices with first_mb_in_slice 0),
then the picture units of TO after its picture N (single-plane streams).

nal_units.py pictures IN: one line per picture in decoding order, its
nal_ref_idc and slice type (0 P, 1 B, 2 I).

nal_units.py drop-pictures IN OUT N...: copies the stream without the slices
of the pictures numbered N (0 first, in decoding order)."""
import sys


def units(data):
    starts, i = [], 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        while e > s and data[e - 1] == 0:
            e -= 1
        yield data[s:e]


def to_rbsp(ebsp):
    out, zeros = bytearray(), 0
    for b in ebsp:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def to_ebsp(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def bits_of(rbsp):
    bits = "".join(f"{b:08b}" for b in rbsp)
    return bits[: bits.rindex("1")]  # without the stop bit and its padding


def bytes_of(bits):
    bits += "1"
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i : i + 8], 2) for i in range(0, len(bits), 8))


def read_ue(bits, pos):
    zeros = 0
    while bits[pos + zeros] == "0":
        zeros += 1
    value = int(bits[pos + zeros : pos + 2 * zeros + 1], 2) - 1
    return value, pos + 2 * zeros + 1


def ue(v):
    b = f"{v + 1:b}"
    return "0" * (len(b) - 1) + b


def with_first_ue(header, body, index, value):
    """The unit with its index-th ue element (0-based) set to value."""
    bits, pos, fields = bits_of(to_rbsp(body)), 0, []
    for _ in range(index + 1):
        v, end = read_ue(bits, pos)
        fields.append((pos, end))
        pos = end
    start, end = fields[index]
    return header + to_ebsp(bytes_of(bits[:start] + ue(value) + bits[end:]))


def write_units(path, out):
    with open(path, "wb") as f:
        for u in out:
            f.write(b"\x00\x00\x00\x01" + u)


def sets_first(out_path, paths):
    streams = [list(units(open(p, "rb").read())) for p in paths]
    sets = [u for s in streams for u in s if u[0] & 31 in (7, 8)]
    rest = [u for s in streams for u in s if u[0] & 31 not in (7, 8)]
    write_units(out_path, sets + rest)


def alternate_pps(in_path, out_path):
    data = open(in_path, "rb").read()
    sps_plane = False
    out, picture = [], -1
    for u in units(data):
        kind = u[0] & 31
        if kind == 7:
            # separate_colour_plane_flag sits after the High profile fields;
            # the caller's streams are High 4:4:4 with chroma_format_idc 3.
            bits = bits_of(to_rbsp(u[1:]))
            pos = 24
            _, pos = read_ue(bits, pos)  # seq_parameter_set_id
            fmt, pos = read_ue(bits, pos)
            sps_plane = fmt == 3 and bits[pos] == "1"
            out.append(u)
        elif kind == 8:
            out.append(u)
            out.append(with_first_ue(u[:1], u[1:], 0, 1))
        elif kind in (1, 5):
            bits = bits_of(to_rbsp(u[1:]))
            first_mb, pos = read_ue(bits, 0)
            _, pos = read_ue(bits, pos)  # slice_type
            _, pos = read_ue(bits, pos)  # pic_parameter_set_id
            plane = int(bits[pos : pos + 2], 2) if sps_plane else 0
            if first_mb == 0 and plane == 0:
                picture += 1
            out.append(with_first_ue(u[:1], u[1:], 2, 1) if picture % 2 else u)
        else:
            out.append(u)
    write_units(out_path, out)


def base_units(in_path, out_path):
    out, pps_seen = [], False
    for u in units(open(in_path, "rb").read()):
        kind = u[0] & 31
        if kind == 8:
            if not pps_seen:
                out.append(u)
            pps_seen = True
        elif kind in (1, 5, 6, 7, 9):
            out.append(u)
    write_units(out_path, out)


def entropy_mode(path):
    cabac = False
    for u in units(open(path, "rb").read()):
        if not u or u[0] & 31 != 8:
            continue
        try:
            bits = bits_of(to_rbsp(u[1:]))
            _, pos = read_ue(bits, 0)  # pic_parameter_set_id
            _, pos = read_ue(bits, pos)  # seq_parameter_set_id
            cabac = cabac or bits[pos] == "1"
        except (ValueError, IndexError):
            pass
    print("cabac" if cabac else "cavlc")


def picture_units(path):
    """(picture index, unit) of a stream; units before the first slice get -1."""
    picture = -1
    for u in units(open(path, "rb").read()):
        if u[0] & 31 in (1, 5):
            first_mb, _ = read_ue(bits_of(to_rbsp(u[1:])), 0)
            if first_mb == 0:
                picture += 1
        yield picture, u


def switch(from_path, to_path, n, out_path):
    out = [u for p, u in picture_units(from_path) if p <= n]
    out += [u for p, u in picture_units(to_path) if p > n]
    write_units(out_path, out)


def list_pictures(path):
    """nal_ref_idc and slice type of each picture of a stream of frames with
    one colour plane, in decoding order."""
    for u in units(open(path, "rb").read()):
        if u and u[0] & 31 in (1, 5):
            bits = bits_of(to_rbsp(u[1:]))
            first_mb, pos = read_ue(bits, 0)
            slice_type, pos = read_ue(bits, pos)
            if first_mb == 0:
                print(u[0] >> 5, slice_type % 5)


def drop_pictures(in_path, out_path, numbers):
    drop = {int(n) for n in numbers}
    out = [u for p, u in picture_units(in_path) if p not in drop or u[0] & 31 not in (1, 5)]
    write_units(out_path, out)


if sys.argv[1] == "alternate-pps":
    alternate_pps(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "sets-first":
    sets_first(sys.argv[2], sys.argv[3:])
elif sys.argv[1] == "base-units":
    base_units(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "entropy-mode":
    entropy_mode(sys.argv[2])
elif sys.argv[1] == "switch":
    switch(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
elif sys.argv[1] == "pictures":
    list_pictures(sys.argv[2])
elif sys.argv[1] == "drop-pictures":
    drop_pictures(sys.argv[2], sys.argv[3], sys.argv[4:])
else:
    sys.exit("nal_units.py: alternate-pps IN OUT | sets-first OUT IN... | base-units IN OUT | "
             "entropy-mode IN | switch FROM TO N OUT | pictures IN | drop-pictures IN OUT N...")
