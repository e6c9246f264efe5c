#!/usr/bin/python3
"""damage_oracle: damaged copies of JPEG files, decoded by vrjpeg and by djpeg.

Makes five JPEG variants of source images (baseline, progressive, restart
intervals, 4:4:4, gray) with cjpeg and jpegtran, then seeded damaged copies of
each: bits flipped in 1 to 20 bytes, 1 to 20 consecutive bytes XOR-ed, a cut,
junk inserted. Each copy is decoded by `vrjpeg decode` and by djpeg, and:

  - every copy djpeg warns about (exit 2) must be reported by vrjpeg (exit 2;
    a refusal, exit 1, is counted apart);
  - no intact copy may be reported: one that djpeg decodes silently to the
    same pixels as the undamaged file;
  - every tenth copy is decoded again with one thread: the warning (its kind,
    position and count) and the exit status must be the same.

  damage_oracle.py --tool PATH --photos DIR [--copies N]   the full run (5 photos)
  damage_oracle.py --tool PATH --synthetic [--copies N]    small made-up images
  damage_oracle.py --tool PATH --intact FILE...            no false alarm on these

Prints the figures; exits 1 on a miss, a false alarm, a thread mismatch, a
crash or a hang.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import subprocess
import sys
import tempfile

TIMEOUT = 60


def run(cmd, stdin=None):
    try:
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def djpeg(path):
    """Exit status and the hash of the pixels (None when nothing usable came out)."""
    rc, out, _ = run(["djpeg", path])
    return rc, hashlib.sha1(out).hexdigest() if rc in (0, 2) and out else None


def ours(tool, path, out, threads):
    rc, _, err = run([tool, "decode", "--threads", str(threads), path, out])
    return rc, err.decode(errors="replace")


# ---- sources --------------------------------------------------------------------

def synthetic_ppm(w, h, seed):
    """Smooth gradients, edges and noise: a small image with photo-like detail."""
    r = random.Random(seed)
    px = bytearray()
    for y in range(h):
        for x in range(w):
            base = (x * 255 // w, y * 255 // h, ((x ^ y) & 31) * 8)
            edge = 60 if (x // 13 + y // 11) % 2 else 0
            for c in range(3):
                v = base[c] + edge + r.randint(-20, 20)
                px.append(max(0, min(255, v)))
    return b"P6\n%d %d\n255\n" % (w, h) + bytes(px)


def make_variants(sources, workdir):
    """sources: five PPM paths, one per variant; returns [(name, jpeg path)]."""
    recipes = [
        ("baseline", ["cjpeg", "-quality", "90"]),
        ("progressive", None),  # jpegtran -progressive of the baseline file
        ("restart", ["cjpeg", "-quality", "90", "-restart", "1"]),
        ("444", ["cjpeg", "-quality", "90", "-sample", "1x1"]),
        ("gray", ["cjpeg", "-quality", "90", "-grayscale"]),
    ]
    out = []
    for (name, cmd), src in zip(recipes, sources):
        path = os.path.join(workdir, name + ".jpg")
        if cmd is None:
            base = os.path.join(workdir, "progressive-source.jpg")
            subprocess.run(["cjpeg", "-quality", "90", "-outfile", base, src], check=True)
            subprocess.run(["jpegtran", "-progressive", "-outfile", path, base], check=True)
        else:
            subprocess.run(cmd + ["-outfile", path, src], check=True)
        out.append((name, path))
    return out


# ---- damage ---------------------------------------------------------------------

def damage(data, rng):
    d = bytearray(data)
    kind = rng.choice(["flip", "xor", "cut", "junk"])
    if kind == "flip":  # one bit in each of 1 to 20 bytes at seeded offsets
        for _ in range(rng.randint(1, 20)):
            d[rng.randrange(2, len(d))] ^= 1 << rng.randrange(8)
    elif kind == "xor":  # 1 to 20 consecutive bytes XOR-ed with non-zero values
        n = rng.randint(1, 20)
        at = rng.randrange(2, len(d) - n)
        for i in range(n):
            d[at + i] ^= rng.randint(1, 255)
    elif kind == "cut":
        del d[rng.randrange(2, len(d)):]
    else:  # 1 to 300 random bytes inserted
        at = rng.randrange(2, len(d))
        d[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300)))
    return kind, bytes(d)


def check_copy(tool, name, index, data, intact_hash, workdir, seed_threads):
    path = os.path.join(workdir, "%s-%05d.jpg" % (name, index))
    with open(path, "wb") as f:
        f.write(data)
    out = path + ".ppm"
    d_rc, d_hash = djpeg(path)
    v_rc, v_err = ours(tool, path, out, 2)
    same = None
    if seed_threads:
        one_rc, one_err = ours(tool, path, out, 1)
        same = (one_rc, one_err) == (v_rc, v_err)
    for p in (path, out):
        if os.path.exists(p):
            os.remove(p)
    intact = d_rc == 0 and d_hash == intact_hash
    return d_rc, v_rc, intact, same, v_err.strip()


def reason(err):
    """The kind in a warning, or the message of an error, without the file name."""
    if "damaged or incomplete (" in err:
        return err.split("damaged or incomplete (", 1)[1].split(" at byte")[0]
    return err.split(": ", 2)[-1].split(" (")[0]


def oracle(tool, variants, copies, seed, jobs, workdir):
    failures = 0
    why = {"refused": {}, "extra reports": {}}
    total = {"copies": 0, "djpeg warns": 0, "reported": 0, "refused": 0, "missed": 0,
             "intact": 0, "false alarms": 0, "extra reports": 0, "thread checks": 0,
             "thread mismatches": 0, "crashes": 0}
    print("%-12s %6s %6s %8s %7s %6s %6s %6s %6s %6s" %
          ("variant", "copies", "djpeg2", "reported", "refused", "missed", "intact", "false",
           "extra", "thr"))
    for vi, (name, path) in enumerate(variants):
        data = open(path, "rb").read()
        d_rc, intact_hash = djpeg(path)
        v_rc, v_err = ours(tool, path, path + ".ppm", 2)
        if os.path.exists(path + ".ppm"):
            os.remove(path + ".ppm")
        if d_rc != 0 or v_rc != 0:
            print("%s: the undamaged file: djpeg %s, vrjpeg %s %s" % (name, d_rc, v_rc, v_err))
            failures += 1
        rng = random.Random(seed * 1000003 + vi)
        work = []
        for i in range(copies):
            kind, bad = damage(data, rng)
            work.append((i, kind, bad))
        row = dict.fromkeys(total, 0)
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(check_copy, tool, name, i, bad, intact_hash, workdir, i % 10 == 0)
                       for i, kind, bad in work]
            for (i, kind, bad), fut in zip(work, futures):
                d_rc, v_rc, intact, same, err = fut.result()
                row["copies"] += 1
                if v_rc not in (0, 1, 2):
                    row["crashes"] += 1
                    print("  %s copy %d (%s): vrjpeg exit %s %s" % (name, i, kind, v_rc, err))
                if d_rc == 2:
                    row["djpeg warns"] += 1
                    if v_rc == 2:
                        row["reported"] += 1
                    elif v_rc == 1:
                        row["refused"] += 1
                        r = reason(err)
                        why["refused"][r] = why["refused"].get(r, 0) + 1
                    elif v_rc == 0:
                        row["missed"] += 1
                        print("  %s copy %d (%s): djpeg warns, vrjpeg silent" % (name, i, kind))
                if intact:
                    row["intact"] += 1
                    if v_rc != 0:
                        row["false alarms"] += 1
                        print("  %s copy %d (%s): intact, vrjpeg exit %s: %s" %
                              (name, i, kind, v_rc, err))
                elif d_rc == 0 and v_rc == 2:
                    row["extra reports"] += 1
                    r = reason(err)
                    why["extra reports"][r] = why["extra reports"].get(r, 0) + 1
                if same is not None:
                    row["thread checks"] += 1
                    if not same:
                        row["thread mismatches"] += 1
                        print("  %s copy %d (%s): 2 threads and 1 thread differ" % (name, i, kind))
        print("%-12s %6d %6d %8d %7d %6d %6d %6d %6d %6d" %
              (name, row["copies"], row["djpeg warns"], row["reported"], row["refused"],
               row["missed"], row["intact"], row["false alarms"], row["extra reports"],
               row["thread mismatches"]))
        for k in total:
            total[k] += row[k]
    print("total: " + ", ".join("%s %d" % kv for kv in total.items()))
    for what, counts in why.items():
        if counts:
            print("%s: %s" % (what, ", ".join("%s %d" % kv for kv in
                                             sorted(counts.items(), key=lambda kv: -kv[1]))))
    failures += total["missed"] + total["false alarms"] + total["thread mismatches"] + total["crashes"]
    return failures


def check_intact(tool, files, workdir):
    """Files djpeg reads without a warning must raise no problem here (a file
    this library refuses outright, exit 1, is listed apart)."""
    failures = checked = refused = 0
    for path in files:
        d_rc, _ = djpeg(path)
        if d_rc != 0:
            continue
        checked += 1
        out = os.path.join(workdir, "intact.ppm")
        v_rc, v_err = ours(tool, path, out, 2)
        if v_rc == 1:
            refused += 1
            print("refused: %s: %s" % (path, v_err.strip()))
            continue
        rc, info, _ = run([tool, "info", "--json", path])
        if v_rc != 0 or b'"complete":true' not in info:
            failures += 1
            print("false alarm: %s: exit %s %s" % (path, v_rc, v_err.strip()))
    print("intact files djpeg reads silently: %d, false alarms: %d, refused: %d" %
          (checked, failures, refused))
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tool", required=True)
    ap.add_argument("--photos", help="a folder of .jpg photos (at least five)")
    ap.add_argument("--synthetic", action="store_true", help="small made-up images")
    ap.add_argument("--intact", nargs="*", default=None)
    ap.add_argument("--copies", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="damage_oracle.") as work:
        failures = 0
        if a.intact is not None:
            failures += check_intact(a.tool, a.intact, work)
        if a.photos or a.synthetic:
            sources = []
            if a.photos:
                photos = sorted(f for f in os.listdir(a.photos) if f.lower().endswith(".jpg"))
                # Five different photos, one per variant.
                for i, f in enumerate(photos[:5]):
                    ppm = os.path.join(work, "source%d.ppm" % i)
                    with open(ppm, "wb") as out:
                        subprocess.run(["djpeg", os.path.join(a.photos, f)], stdout=out, check=True)
                    sources.append(ppm)
                print("photos: " + ", ".join(photos[:5]))
            else:
                for i in range(5):
                    ppm = os.path.join(work, "source%d.ppm" % i)
                    with open(ppm, "wb") as out:
                        out.write(synthetic_ppm(72 + 8 * i, 56 + 4 * i, i))
                    sources.append(ppm)
            failures += oracle(a.tool, make_variants(sources, work), a.copies, a.seed, a.jobs, work)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
