# No leak: many decodes, failures and encodes of a small file leave the
# process's resident memory where it was.
import numpy as np

import vrjpeg
from conftest import cjpeg, photo


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_ten_thousand_decodes():
    data = cjpeg(photo(48, 32), "-quality", "80")

    def rounds(decodes):
        for i in range(decodes):
            vrjpeg.decode(data, scale=1 + (i % 2))
        for _ in range(decodes // 5):
            try:
                vrjpeg.decode(data[:100])
            except vrjpeg.TruncatedError:
                pass
        for _ in range(decodes // 10):
            vrjpeg.encode(np.zeros((16, 16, 3), np.uint8))
            vrjpeg.transform(data, rotate=90)
            vrjpeg.read_header(data)
        # The pool's threads get malloc arenas of their own on first use.
        vrjpeg.decode_many([data] * (decodes // 5), threads=4)

    rounds(10000)  # warm up the allocator, its arenas (as large) and the caches
    before = rss_kb()
    rounds(10000)
    grown = rss_kb() - before
    assert grown < 5 * 1024, f"resident memory grew by {grown} KB"
