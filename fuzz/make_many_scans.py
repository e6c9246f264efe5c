#!/usr/bin/env python3
"""Writes the costliest progressive stream per input byte for a scan count:
one DC scan and SCANS - 1 AC scans that hold nothing but end-of-band runs.

Every band of the decoder reads every scan again, so the work is scans x
blocks, while an AC scan costs only 15 bits per 32767 blocks and the DC scan
one bit per block. At 883 scans (the most a gray frame allows without DC
refinement) every AC coefficient is sent alone at Al = 13 and refined down to
Al = 0: 63 x 14 scans.
Too big for tests/regression/files/ at the default size; used for the scan-limit
figures in README.md.

Usage: fuzz/make_many_scans.py OUT [SCANS [WIDTH HEIGHT]]
       (default 883 scans, 65496 x 8192 gray: about 1.6 MB)
"""
import struct
import sys


def seg(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = self.acc << 1 | (value >> i & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = self.n = 0

    def finish(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)


# AC table: the 15 end-of-band symbols, EOB14 (0xE0) with the 1-bit code 0,
# EOB0..EOB13 with 5-bit codes.
EOB_SYMBOLS = [0xE0] + [n << 4 for n in range(14)]
EOB_CODES = [(0, 1)] + [(0x10 | i, 5) for i in range(14)]


def eob_runs(blocks):
    """Entropy data of one AC scan that covers `blocks` empty blocks."""
    b = Bits()
    while blocks > 0:
        run = min(blocks, 32767)
        n = run.bit_length() - 1  # EOBn: 2^n + n extra bits
        b.put(*EOB_CODES[EOB_SYMBOLS.index(n << 4)])
        b.put(run - (1 << n), n)
        blocks -= run
    return b.finish()


def stream(scans, width, height):
    assert 2 <= scans <= 883 and 1 <= width <= 65535 and 1 <= height <= 65535
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    out = b"\xff\xd8" + seg(0xDB, bytes([0]) + bytes([1] * 64))
    out += seg(0xC4, bytes([0x00, 1] + [0] * 15 + [0]))  # DC: "0" -> size 0
    out += seg(0xC4, bytes([0x10, 1, 0, 0, 0, 14] + [0] * 11 + EOB_SYMBOLS))
    out += seg(0xC2, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))

    def sos(ss, se, ah, al):
        return seg(0xDA, bytes([1, 1, 0x00, ss, se, ah << 4 | al]))

    out += sos(0, 0, 0, 0) + bytes((blocks + 7) // 8)  # one zero bit per block
    ac = eob_runs(blocks)
    # A refinement scan costs the decoder about three times a first scan, so
    # the coefficients go in as few bands as leave room for the scans asked
    # for, each band sent at Al = 13 and refined as far as the count allows.
    bands = -(-(scans - 1) // 14)
    edges = [1 + 63 * i // bands for i in range(bands + 1)]
    spans = [(edges[i], edges[i + 1] - 1) for i in range(bands)]
    order = [(ss, se, 0, 13) for ss, se in spans]
    order += [(ss, se, al + 1, al) for al in range(12, -1, -1) for ss, se in spans]
    for ss, se, ah, al in order[:scans - 1]:
        out += sos(ss, se, ah, al) + ac
    return out + b"\xff\xd9"


def main():
    if len(sys.argv) not in (2, 3, 5):
        sys.exit(__doc__)
    scans = int(sys.argv[2]) if len(sys.argv) > 2 else 883
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 3 else (65496, 8192)
    data = stream(scans, width, height)
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    print("%s: %d scans, %d x %d, %d bytes" % (sys.argv[1], scans, width, height, len(data)))


if __name__ == "__main__":
    main()
