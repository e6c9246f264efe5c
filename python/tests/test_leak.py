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
    for _ in range(500):  # warm up the allocator and the caches
        vrjpeg.decode(data)
    before = rss_kb()
    for i in range(10000):
        vrjpeg.decode(data, scale=1 + (i % 2))
    for _ in range(2000):
        try:
            vrjpeg.decode(data[:100])
        except vrjpeg.TruncatedError:
            pass
    for _ in range(1000):
        vrjpeg.encode(np.zeros((16, 16, 3), np.uint8))
    vrjpeg.decode_many([data] * 2000, threads=4)
    grown = rss_kb() - before
    assert grown < 5 * 1024, f"resident memory grew by {grown} KB"
