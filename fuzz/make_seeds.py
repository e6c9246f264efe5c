#!/usr/bin/env python3
"""Generates the seed corpora of the fuzz targets into fuzz/corpus-*/.

JPEG seeds are made by the system's cjpeg and jpegtran (used as black boxes)
from small synthetic images: baseline, extended, progressive, custom scan
scripts, restart intervals, grayscale, RGB, odd sizes and sampling factors,
optimized tables and arithmetic coding (refused). CMYK and YCCK streams come
from a tiny helper compiled against the system libjpeg. Tables-only stream +
abbreviated image pairs exercise the decompressor's header constructor.
Compressor seeds are parameter blocks in the layout of fuzz_compress.cpp.

Usage: fuzz/make_seeds.py [OUTDIR]   (default: the fuzz/ directory)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CMYK_HELPER = r"""
#include <stdio.h>
#include <stdlib.h>
#include <jpeglib.h>
/* usage: helper out.jpg width height ycck(0/1) progressive(0/1) */
int main(int argc, char** argv) {
    if (argc < 6) return 2;
    int w = atoi(argv[2]), h = atoi(argv[3]);
    FILE* f = fopen(argv[1], "wb");
    if (!f) return 1;
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, atoi(argv[4]) ? JCS_YCCK : JCS_CMYK);
    jpeg_set_quality(&c, 80, TRUE);
    if (atoi(argv[5])) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    JSAMPLE* row = malloc((size_t)w * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * 4; ++x) row[x] = (JSAMPLE)(x * 5 + y * 3 + (x % 4) * 60);
        JSAMPROW r = row;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    free(row);
    fclose(f);
    return 0;
}
"""

# A progression that sends every AC coefficient of the luminance in its own
# scan, then refines them: many small scans (libjpeg writes at most 100).
MANY_SCANS = (
    "0,1,2: 0-0, 0, 1;\n"
    + "".join("0: %d-%d, 0, 1;\n" % (k, k) for k in range(1, 64))
    + "1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n0,1,2: 0-0, 1, 0;\n"
    + "0: 1-31, 1, 0;\n0: 32-63, 1, 0;\n"
)
# Non-interleaved sequential: one scan per component, in an unusual order.
SEQ_SPLIT = "2: 0-63, 0, 0;\n0: 0-63, 0, 0;\n1: 0-63, 0, 0;\n"
# Spectral selection and successive approximation mixed.
PRG_MIXED = (
    "0,1,2: 0-0, 0, 1;\n0: 1-5, 0, 2;\n2: 1-63, 0, 1;\n1: 1-63, 0, 1;\n"
    "0: 6-63, 0, 2;\n0: 1-63, 2, 1;\n0,1,2: 0-0, 1, 0;\n2: 1-63, 1, 0;\n"
    "1: 1-63, 1, 0;\n0: 1-63, 1, 0;\n"
)


def ppm(path, w, h, comps, seed):
    with open(path, "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (6 if comps == 3 else 5, w, h))
        data = bytearray()
        for y in range(h):
            for x in range(w):
                for c in range(comps):
                    v = (x * (3 + c) + y * (5 + seed) + ((x ^ y) & 7) * 9 + c * 70) & 255
                    if (x // 5 + y // 3) % 4 == 0:
                        v = 255 - v
                    data.append(v)
        f.write(bytes(data))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def segments(jpeg):
    """(marker, bytes) pairs up to and including the first SOS, then the rest."""
    out, i = [], 2
    while i + 4 <= len(jpeg):
        m = jpeg[i + 1]
        n = struct.unpack(">H", jpeg[i + 2:i + 4])[0]
        if m == 0xDA:
            out.append((m, jpeg[i:]))
            return out
        out.append((m, jpeg[i:i + 2 + n]))
        i += 2 + n
    return out


def abbreviated(jpeg):
    """A tables-only stream followed by the image stream without its tables."""
    segs = segments(jpeg)
    tables = b"\xff\xd8" + b"".join(s for m, s in segs if m in (0xC4, 0xDB)) + b"\xff\xd9"
    image = b"\xff\xd8" + b"".join(s for m, s in segs if m not in (0xC4, 0xDB))
    return tables + image


def compress_block(flags, cs, comps, ctype, width, height, restart, quality,
                   sampling=(0x11,) * 8, ids=(1, 2, 3, 4, 5, 6, 7, 8), misc=0, pixels=b""):
    b = bytes([flags, cs, comps, ctype]) + struct.pack(">H", width)
    b += bytes([height, restart, quality + 10]) + bytes(sampling) + bytes(ids) + bytes([misc])
    return b + pixels


def write_image_seeds(tmp, out):
    """PNG, PPM, PGM and PAM files as the tool reads them (ImageMagick and netpbm
    make the PNG variants)."""
    for w, h, s in ((1, 1, 1), (7, 5, 2), (16, 9, 3)):
        for comps in (1, 3):
            src = os.path.join(tmp, "img%d_%d.p%cm" % (s, comps, "gp"[comps == 3]))
            ppm(src, w, h, comps, s)
            shutil.copy(src, os.path.join(out, os.path.basename(src)))
            for name, extra in (("plain", []), ("interlace", ["-interlace", "PNG"]),
                                ("d16", ["-depth", "16"]), ("alpha", ["-alpha", "on"]),
                                ("pal", ["-type", "Palette"]), ("d1", ["-monochrome"])):
                dest = os.path.join(out, "img%d_%d_%s.png" % (s, comps, name))
                try:
                    run(["convert", src] + extra + [dest])
                except (OSError, subprocess.CalledProcessError):
                    pass
    pam = b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n" + bytes(range(24))
    with open(os.path.join(out, "cmyk.pam"), "wb") as f:
        f.write(pam)
    with open(os.path.join(out, "wide.pgm"), "wb") as f:
        f.write(b"P5\n3 2\n65535\n" + bytes(range(12)))
    with open(os.path.join(out, "ga.pam"), "wb") as f:
        f.write(b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                + bytes(range(8)))


def write_metadata_seeds(out):
    """EXIF IFDs in both byte orders with the orientation in several types,
    ICC chunks in and out of order, and an XMP packet."""
    def seg(marker, payload):
        return bytes([marker]) + struct.pack(">H", len(payload)) + payload

    for order in ("<", ">"):
        bo = b"II" if order == "<" else b"MM"
        for typ, count, value in ((3, 1, struct.pack(order + "HH", 6, 0)),
                                  (4, 1, struct.pack(order + "I", 8)),
                                  (3, 2, struct.pack(order + "HH", 3, 3))):
            ifd = struct.pack(order + "H", 2)
            ifd += struct.pack(order + "HHI", 0x0112, typ, count) + value
            ifd += struct.pack(order + "HHII", 0x8769, 4, 1, 38)
            ifd += struct.pack(order + "I", 0)
            sub = struct.pack(order + "H", 1) + struct.pack(order + "HHI", 0xA002, 4, 1) + \
                struct.pack(order + "I", 640) + struct.pack(order + "I", 0)
            tiff = bo + struct.pack(order + "HI", 42, 8) + ifd + sub
            with open(os.path.join(out, "exif_%s_%d_%d.bin" % ("le" if order == "<" else "be",
                                                                typ, count)), "wb") as f:
                f.write(seg(1, b"Exif\0\0" + tiff))
    profile = struct.pack(">I", 300) + bytes(range(256)) + bytes(40)
    chunks = [profile[:150], profile[150:]]
    icc = [b"ICC_PROFILE\0" + bytes([i + 1, 2]) + c for i, c in enumerate(chunks)]
    with open(os.path.join(out, "icc_two.bin"), "wb") as f:
        f.write(seg(2, icc[0]) + seg(2, icc[1]))
    with open(os.path.join(out, "icc_swapped.bin"), "wb") as f:
        f.write(seg(2, icc[1]) + seg(2, icc[0]))
    xmp = b"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    with open(os.path.join(out, "xmp.bin"), "wb") as f:
        f.write(seg(1, xmp) + seg(16, b"a comment"))


def main():
    outdir = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else HERE
    dirs = {k: os.path.join(outdir, "corpus-" + k)
            for k in ("header", "decompress", "compress", "transform", "threads", "imageio",
                      "metadata")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="vrjseeds")
    try:
        seeds = {}
        sizes = [(1, 1, 1), (8, 8, 2), (17, 13, 3), (33, 7, 4), (16, 40, 5), (61, 29, 6)]
        for w, h, s in sizes:
            rgb = os.path.join(tmp, "i%d.ppm" % s)
            gray = os.path.join(tmp, "i%d.pgm" % s)
            ppm(rgb, w, h, 3, s)
            ppm(gray, w, h, 1, s)
            variants = {
                "base": [],
                "q10ext": ["-quality", "10"],
                "prog": ["-progressive"],
                "opt": ["-optimize"],
                "rst": ["-restart", "1B"],
                "rstrow": ["-restart", "1", "-progressive"],
                "s22": ["-sample", "2x2,1x1,1x1"],
                "s41": ["-sample", "4x1,2x1,1x1", "-progressive"],
                "s14": ["-sample", "1x4,1x2,1x1"],
                "s31": ["-sample", "3x1,2x2,1x1"],
                "rgb": ["-rgb"],
                "arith": ["-arithmetic"],
            }
            for name, opts in variants.items():
                try:
                    seeds["%s_%d" % (name, s)] = run(["cjpeg"] + opts + [rgb]).stdout
                except subprocess.CalledProcessError:
                    pass
            seeds["gray_%d" % s] = run(["cjpeg", "-grayscale", gray]).stdout
            seeds["grayprog_%d" % s] = run(["cjpeg", "-progressive", gray]).stdout
            base = os.path.join(tmp, "b%d.jpg" % s)
            with open(base, "wb") as f:
                f.write(seeds["base_%d" % s])
            for name, script in (("many", MANY_SCANS), ("split", SEQ_SPLIT), ("mixed", PRG_MIXED)):
                sf = os.path.join(tmp, name + ".txt")
                with open(sf, "w") as f:
                    f.write(script)
                seeds["%s_%d" % (name, s)] = run(["jpegtran", "-scans", sf, base]).stdout

        helper = os.path.join(tmp, "cmyk")
        src = helper + ".c"
        with open(src, "w") as f:
            f.write(CMYK_HELPER)
        run(["cc", "-O1", "-o", helper, src, "-ljpeg"])
        for ycck in (0, 1):
            for prog in (0, 1):
                for w, h in ((9, 9), (24, 17)):
                    out = os.path.join(tmp, "c.jpg")
                    run([helper, out, str(w), str(h), str(ycck), str(prog)])
                    with open(out, "rb") as f:
                        seeds["%s%s_%dx%d" % ("ycck" if ycck else "cmyk", "prog" if prog else "",
                                               w, h)] = f.read()

        for name, data in list(seeds.items()):
            if data.startswith(b"\xff\xd8") and b"\xff\xc4" in data[:2000] and "arith" not in name:
                seeds["abbr_" + name] = abbreviated(data)

        for name, data in seeds.items():
            with open(os.path.join(dirs["decompress"], name + ".jpg"), "wb") as f:
                f.write(data)
            if not name.startswith("abbr_"):
                with open(os.path.join(dirs["header"], name + ".jpg"), "wb") as f:
                    f.write(data)

        # The transformer and threads targets take the JPEG seeds with their
        # choice bytes at the end (orientation seeds, crop shape; options, threads).
        for i, (name, data) in enumerate(sorted(seeds.items())):
            if name.startswith("abbr_"):
                continue
            for pick in (0x00, 0x44, 0xC8, 0x5D):
                with open(os.path.join(dirs["transform"], "%s_%02x.jpg" % (name, pick)), "wb") as f:
                    f.write(data + bytes([0x84, 0x21 + i, pick]))
            for pick in (0x00, 0x01, 0x2B, 0x5F, 0x73):
                with open(os.path.join(dirs["threads"], "%s_%02x.jpg" % (name, pick)), "wb") as f:
                    f.write(data + bytes([i, pick]))
            # The metadata target reads marker, length, payload triples.
            meta = b"".join(bytes([m - 0xE0 if m != 0xFE else 16]) + seg[2:]
                            for m, seg in segments(data) if 0xE0 <= m <= 0xEF or m == 0xFE)
            if meta:
                with open(os.path.join(dirs["metadata"], name + ".bin"), "wb") as f:
                    f.write(meta)
        write_image_seeds(tmp, dirs["imageio"])
        write_metadata_seeds(dirs["metadata"])

        pix = bytes((i * 37 + (i >> 3) * 11) & 255 for i in range(300))
        blocks = {}
        for ctor in range(4):
            for opt in (0, 4):
                for cs, comps in ((0, 2), (1, 1), (2, 3), (3, 3), (4, 4), (0, 8)):
                    for ctype in (0, 1, 2):
                        flags = ctor | opt | 8 | 16
                        blocks["c%d_o%d_cs%d_t%d" % (ctor, opt, cs, ctype)] = compress_block(
                            flags, cs, comps, ctype, 23, 19, 0, 75, pixels=pix)
        blocks["rst"] = compress_block(4 | 1, 2, 3, 2, 40, 33, 130, 90, pixels=pix)
        blocks["samp"] = compress_block(64 | 1, 3, 3, 2, 37, 21, 0, 60,
                                        sampling=(0x22, 0x12, 0x21) + (0x11,) * 5, pixels=pix)
        blocks["s44"] = compress_block(64 | 4 | 1, 4, 4, 2, 70, 40, 0, 60,
                                       sampling=(0x44, 0x22, 0x11, 0x41) + (0x11,) * 4, pixels=pix)
        blocks["ids"] = compress_block(128 | 1, 0, 5, 2, 11, 9, 0, 30,
                                       ids=(9, 200, 3, 77, 250, 1, 2, 3), pixels=pix)
        blocks["wide"] = compress_block(32 | 4 | 1, 1, 1, 2, 3, 0xFE, 0, 50, pixels=pix)
        blocks["early"] = compress_block(1, 2, 3, 0, 20, 20, 0, 50, misc=0xFD, pixels=pix)
        for name, data in blocks.items():
            with open(os.path.join(dirs["compress"], name + ".bin"), "wb") as f:
                f.write(data)
        print("seeds: %d JPEG, %d compressor" % (len(seeds), len(blocks)))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
