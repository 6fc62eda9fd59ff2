# Threads: the bytes never depend on them, and Python threads really run
# side by side while the module works.
import os
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import gleamix


def sky(seed, h=120, w=160):
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 50, (h, w, 3), dtype=np.uint8)
    n = h * w // 200
    p[rng.integers(0, h, n), rng.integers(0, w, n)] = rng.integers(150, 256, (n, 3), dtype=np.uint8)
    return p


@pytest.mark.parametrize("threads", [1, 2, 3, 8, None])
def test_thread_counts_give_the_same_bytes(threads):
    p = sky(1)
    np.testing.assert_array_equal(gleamix.add_flares(p, 0.01, threads=threads), gleamix.add_flares(p, 0.01, threads=1))
    # threads is also the seventh positional parameter, after the settings
    np.testing.assert_array_equal(gleamix.add_flares(p, 0.01, 20, 0.5, 6, 15, threads), gleamix.add_flares(p, 0.01))


def test_python_threads_at_once_give_each_its_own_bytes():
    pictures = [sky(seed) for seed in range(8)]
    alone = [gleamix.render(p, 0.01, spikes=4 + k % 3) for k, p in enumerate(pictures)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda k: gleamix.render(pictures[k], 0.01, spikes=4 + k % 3, threads=2),
                                 range(len(pictures))))
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a.pixels, b.pixels)
        assert (a.level, a.darkest, a.brightest, a.flares) == (b.level, b.darkest, b.brightest, b.flares)


def test_python_runs_while_a_render_works():
    # A render of a hundred thousand flares on one thread.  Were the GIL held,
    # this thread could run only in the moments the switch interval forces
    # before and after the call, microseconds each, not the second the render takes.
    big = sky(2, 1200, 1600)
    started, finished = threading.Event(), threading.Event()

    def work():
        started.set()
        gleamix.render(big, 0.05, threads=1)
        finished.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        spins = 0
        while not finished.is_set():
            spins += 1
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert spins > 200000, f"only {spins} iterations ran beside the render"


def test_ctrl_c_stops_a_render_and_writes_nothing(tmp_path):
    # A render of a second or more, interrupted early: the output file keeps
    # its old bytes, which it would not had the render run to its end.
    source, target = tmp_path / "sky.tga", tmp_path / "out.tga"
    gleamix.write(sky(3, 1200, 1600), str(source))
    target.write_bytes(b"old")
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            gleamix.flare_file(str(source), str(target), 0.05, threads=1)
    finally:
        timer.cancel()
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["out.tga", "sky.tga"], "a temporary file was left behind"
    # The module is still fine afterwards.
    np.testing.assert_array_equal(gleamix.add_flares(sky(4), 0.01), gleamix.add_flares(sky(4), 0.01, threads=1))


def test_ctrl_c_stops_a_render_on_every_core_within_a_moment():
    # Spikes so long that the whole render would take minutes: each of the
    # pass's bands would take seconds, and a cancel waited for the bands
    # under way.  The bound is loose, to tell a stop from a render that goes
    # on; the stop itself takes milliseconds.
    picture = sky(5, 1500, 2000)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            gleamix.render(picture, 0.02, 3000)
        stopped = time.monotonic()
    finally:
        timer.cancel()
    assert sent, "the render ended before it was interrupted"
    assert stopped - sent[0] < 1.0, f"stopped {stopped - sent[0]:.2f} s after Ctrl-C"
