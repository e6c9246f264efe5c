# decode_many against a loop of decode, its errors, and decode from several
# Python threads at once.
import threading

import numpy as np
import pytest

import vrjpeg
from conftest import cjpeg, photo


@pytest.fixture(scope="module")
def inputs():
    made = []
    for i in range(12):
        a = photo(90 + 7 * i, 60 + 5 * i, seed=i)
        made.append(cjpeg(a, "-quality", str(60 + 3 * i), *(["-progressive"] if i % 3 == 0 else [])))
    return made


@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("options", [{}, {"scale": 2, "mode": "L"}, {"fast": True}])
def test_decode_many_equals_a_loop(inputs, threads, options):
    got = vrjpeg.decode_many(inputs, threads=threads, **options)
    assert len(got) == len(inputs)
    for a, data in zip(got, inputs):
        assert np.array_equal(a, vrjpeg.decode(data, **options))


def test_decode_many_takes_any_iterable(inputs, tmp_path):
    p = tmp_path / "x.jpg"
    p.write_bytes(inputs[1])
    got = vrjpeg.decode_many(iter([inputs[0], bytearray(inputs[1]), p]))
    assert [a.shape for a in got] == [vrjpeg.decode(x).shape for x in inputs[:2] + [inputs[1]]]
    assert vrjpeg.decode_many([]) == []


def test_decode_many_names_the_first_failure(inputs):
    bad = list(inputs)
    bad[9] = b"junk"
    bad[4] = inputs[4][:200]
    for threads in (1, 4):
        with pytest.raises(vrjpeg.Error) as e:
            vrjpeg.decode_many(bad, threads=threads)
        assert e.value.index == 4 and str(e.value).startswith("input 4: ")
        assert isinstance(e.value, vrjpeg.TruncatedError)
    missing = list(inputs[:3]) + ["/nonexistent.jpg"]
    with pytest.raises(FileNotFoundError) as e:
        vrjpeg.decode_many(missing)
    assert e.value.index == 3


def test_decode_many_tolerant_warns_per_input(inputs):
    bad = list(inputs[:4])
    bad[2] = inputs[2][: len(inputs[2]) // 2]
    with pytest.warns(vrjpeg.DamagedImageWarning) as w:
        got = vrjpeg.decode_many(bad, strict=False)
    assert len(w) == 1 and str(w[0].message).startswith("input 2: ")
    assert got[2].shape == vrjpeg.decode(inputs[2]).shape


def test_concurrent_python_threads():
    data = [cjpeg(photo(640, 480, seed=s), "-quality", "85") for s in range(4)]
    want = [vrjpeg.decode(d) for d in data]
    results = {}
    errors = []

    def work(k):
        try:
            for r in range(6):
                i = (k + r) % len(data)
                results[(k, r)] = np.array_equal(vrjpeg.decode(data[i], threads=1 + r % 2), want[i])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 36 and all(results.values())
