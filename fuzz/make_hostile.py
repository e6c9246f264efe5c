#!/usr/bin/env python3
"""Writes the hand-made hostile streams of tests/regression/files/ (each under 1 KB,
the PNG for the tool's reader under 9 KB).

They declare the largest geometry the format allows, absurd scan counts or
malformed segments, and carry almost no data; the decoder must refuse them or
stop at the end of the data within small time and memory.
Usage: fuzz/make_hostile.py [OUTDIR]   (default: tests/regression/files)
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def seg(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def dqt(tid=0):
    return seg(0xDB, bytes([tid]) + bytes([1] * 64))


def dht(tclass, tid, counts, values):
    c = list(counts) + [0] * (16 - len(counts))
    return seg(0xC4, bytes([tclass << 4 | tid]) + bytes(c) + bytes(values))


# One-bit tables: DC "0" -> size 0, AC "0" -> EOB. Zero bytes then decode as
# empty blocks at two bits each.
TABLES = dht(0, 0, [1], [0]) + dht(1, 0, [1], [0])


def sof(marker, width, height, comps):
    body = struct.pack(">BHHB", 8, height, width, len(comps))
    for cid, hv, tq in comps:
        body += bytes([cid, hv, tq])
    return seg(marker, body)


def sos(ids, ss=0, se=63, ah=0, al=0):
    body = bytes([len(ids)])
    for cid in ids:
        body += bytes([cid, 0x00])
    return seg(0xDA, body + bytes([ss, se, ah << 4 | al]))


SOI, EOI = b"\xff\xd8", b"\xff\xd9"


def entropy(bits, nbytes):
    """An entropy-coded segment of about nbytes repeating bits, with 0xFF stuffed."""
    stream = (bits * (nbytes * 8 // len(bits) + 1))[:nbytes * 8]
    out = b""
    for i in range(0, len(stream), 8):
        b = int(stream[i:i + 8], 2)
        out += bytes([b]) + (b"\x00" if b == 0xFF else b"")
    return out


def files():
    out = {}
    comps4 = [(i + 1, 0x44, 0) for i in range(4)]
    out["hostile-huge-4x4-cmyk.jpg"] = (SOI + dqt() + TABLES + sof(0xC0, 65535, 65535, comps4)
                                        + sos([1, 2, 3, 4]) + bytes(700) + EOI)
    comps8 = [(i + 1, 0x44, 0) for i in range(8)]
    out["hostile-huge-8comp.jpg"] = (SOI + dqt() + TABLES + sof(0xC1, 65535, 65535, comps8)
                                     + b"".join(sos([i + 1]) + bytes(60) for i in range(8)) + EOI)
    # Frame factors that do not divide each other, at full width.
    odd = [(1, 0x43, 0), (2, 0x32, 0), (3, 0x14, 0)]
    out["hostile-huge-odd-sampling.jpg"] = (SOI + dqt() + TABLES + sof(0xC0, 65535, 65535, odd)
                                            + sos([1, 2, 3]) + bytes(600) + EOI)
    # The same DC scan over and over: refused at the second by the progression check.
    one = [(1, 0x11, 0)]
    out["hostile-repeated-scans.jpg"] = (SOI + dqt() + TABLES + sof(0xC2, 16, 16, one)
                                         + (sos([1], 0, 0) + bytes(4)) * 60 + EOI)
    # Every coefficient sent once and refined down to Al = 0 would need 896
    # scans; this file spends its kilobyte on the first 80 of them.
    scans = sos([1], 0, 0, 0, 13) + bytes(2)
    for al in range(12, -1, -1):
        scans += sos([1], 0, 0, al + 1, al) + bytes(2)
    k = 1
    while len(scans) < 850:
        scans += sos([1], k, k, 0, 13) + bytes(2)
        k += 1
    out["hostile-many-scans.jpg"] = (SOI + dqt() + TABLES + dht(1, 0, [1], [0])
                                     + sof(0xC2, 64, 64, one) + scans + EOI)
    out["hostile-zero-sampling.jpg"] = (SOI + dqt() + TABLES
                                        + sof(0xC0, 8, 8, [(1, 0x11, 0), (2, 0x01, 0), (3, 0x10, 0)])
                                        + sos([1, 2, 3]) + bytes(8) + EOI)
    # Restart interval 65535 over a wide frame: the first marker is never due.
    out["hostile-restart-65535.jpg"] = (SOI + dqt() + TABLES + seg(0xDD, struct.pack(">H", 65535))
                                        + sof(0xC0, 65535, 16, one) + sos([1]) + bytes(500) + EOI)
    # Counts that describe more codes than 16 bits allow.
    out["hostile-overfull-dht.jpg"] = (SOI + dqt() + dht(0, 0, [2, 4, 8], list(range(14)))
                                       + sof(0xC0, 8, 8, one) + sos([1]) + bytes(8) + EOI)
    # An end-of-band run of 32767 blocks in an AC scan of a huge progressive frame.
    eob14 = dht(1, 1, [1], [0xE0])
    ac = seg(0xDA, bytes([1, 1, 0x01, 1, 63, 0]))
    out["hostile-eobrun.jpg"] = (SOI + dqt() + TABLES + eob14 + sof(0xC2, 65535, 65535, one)
                                 + sos([1], 0, 0) + bytes(300) + ac
                                 + entropy("0" + "1" * 14, 150) + EOI)
    # Threads and options (each file tolerant-decodable). A restart interval
    # per MCU row, each interval one zero byte: every band has a little data,
    # so the bands in flight of a threaded decoder all fill.
    dri = seg(0xDD, struct.pack(">H", 2048))
    rows = b"".join(b"\x00" + (b"\xff" + bytes([0xD0 + i % 8]) if i < 39 else b"")
                    for i in range(40))
    out["hostile-restart-rows-8comp.jpg"] = (SOI + dqt() + TABLES + dri
                                             + sof(0xC1, 65535, 1280, comps8)
                                             + sos([1, 2, 3, 4]) + rows
                                             + sos([5, 6, 7, 8]) + rows + EOI)
    out["hostile-restart-rows-4comp.jpg"] = (SOI + dqt() + TABLES + dri
                                             + sof(0xC0, 65535, 1280, comps4)
                                             + sos([1, 2, 3, 4]) + rows + EOI)
    # Eight bytes of data for a 65535 x 65535 frame of eight 4 x 4 components.
    out["hostile-huge-8comp-8bytes.jpg"] = (SOI + dqt() + TABLES + sof(0xC1, 65535, 65535, comps8)
                                            + sos([1, 2, 3, 4]) + bytes(4)
                                            + sos([5, 6, 7, 8]) + bytes(4) + EOI)
    # Gray 65535 x 65535 cut right after the scan header.
    out["hostile-huge-gray-cut.jpg"] = (SOI + dqt() + TABLES + sof(0xC0, 65535, 65535, one)
                                        + sos([1]) + bytes(2))
    # Cut inside the first scan of eight components (for the transformer).
    out["hostile-huge-8comp-cut.jpg"] = (SOI + dqt() + TABLES + sof(0xC1, 65535, 65535, comps8)
                                         + sos([1, 2, 3, 4]) + bytes(8))
    # Values only damaged data makes, which a lossless transform must carry:
    # quantizer 1, an 8 x 8 gray block of DC difference +2047 (jpegtran copies
    # it); two blocks of +2047 each, so that a mirror needs a DC step of 4094;
    # an AC value of 11 bits.
    dc11 = dht(0, 0, [1], [11])
    out["transform-dc-2047.jpg"] = (SOI + dqt() + dc11 + dht(1, 0, [1], [0])
                                    + sof(0xC0, 8, 8, one) + sos([1]) + b"\x7f\xf7" + EOI)
    # "0" + 11 ones, "0" (EOB), twice: 26 bits, padded with ones.
    out["transform-dc-drift.jpg"] = (SOI + dqt() + dc11 + dht(1, 0, [1], [0])
                                     + sof(0xC0, 16, 8, one) + sos([1])
                                     + entropy("0" + "1" * 11 + "0" + "0" + "1" * 11 + "0"
                                               + "111111", 4) + EOI)
    # DC size 0, then AC run 0 size 11 (+2047), then EOB: codes "0", "0", "1".
    out["transform-ac-11bits.jpg"] = (SOI + dqt() + dht(0, 0, [1], [0])
                                      + dht(1, 0, [0, 2], [0x0B, 0x00])
                                      + sof(0xC0, 8, 8, one) + sos([1])
                                      + entropy("0" + "00" + "1" * 11 + "01" + "1111", 2) + EOI)
    return out


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_files():
    # A 65535 x 65535 1-bit gray Adam7 image whose data holds the first
    # pass only (8192 rows of 1024 bytes, 8.4 MB inflated from 8 KB), then
    # IEND: a reader that gives each of those rows a row of 8-bit samples
    # takes 537 MB for them.
    ihdr = struct.pack(">IIBBBBB", 65535, 65535, 1, 0, 0, 0, 1)
    z = zlib.compressobj(9)
    data = z.compress(bytes(8192 * 1025)) + z.flush(zlib.Z_SYNC_FLUSH)
    png = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", data)
           + png_chunk(b"IEND", b""))
    return {"hostile-interlaced-1bit.png": png}


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "tests", "regression", "files")
    os.makedirs(outdir, exist_ok=True)
    made = files()
    for name, data in made.items():
        assert len(data) <= 1024, name
    pngs = png_files()
    for name, data in pngs.items():
        assert len(data) <= 9 * 1024, name
    made.update(pngs)
    for name, data in made.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
    print("wrote %d files to %s" % (len(made), outdir))


if __name__ == "__main__":
    main()
