# The Dask example on a local cluster of worker processes: every output must be
# the command line's file for the same input and settings.
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import gleamix
from conftest import SOURCE_DIR

pytest.importorskip("dask.distributed")


def make_folder(in_dir):
    rng = np.random.default_rng(3)
    in_dir.mkdir()
    names = ["a.png", "b.tga", "c.jpg", "d.tif", "e.webp", "f.ppm"]
    for k, name in enumerate(names):
        p = rng.integers(0, 60, (40 + 7 * k, 50 + 5 * k, 3), dtype=np.uint8)
        p[rng.integers(0, p.shape[0], 12), rng.integers(0, p.shape[1], 12)] = 250
        gleamix.write(p, str(in_dir / name))
    # Deep files come back at their depth, as the command line writes them.
    deep = ["g.png", "h.tif", "i.fits", "j.pfm"]
    for k, name in enumerate(deep):
        p = rng.integers(0, 60 * 257, (30 + 5 * k, 40 + 3 * k, 3))
        p[rng.integers(0, p.shape[0], 12), rng.integers(0, p.shape[1], 12)] = 64000 + k
        p = p.astype(np.uint16) if k % 2 == 0 else (p / 65535).astype(np.float32)
        gleamix.write(p, str(in_dir / name))
    (in_dir / "notes.txt").write_text("not a picture")
    return names + deep


def run_example(in_dir, out_dir, *where):
    done = subprocess.run(
        [sys.executable, str(SOURCE_DIR / "examples" / "dask_folder.py"), str(in_dir), str(out_dir), *where,
         "--threshold", "0.01", "--spikes", "5", "--length", "12"],
        capture_output=True, text=True, timeout=240, env=os.environ)
    assert done.returncode == 0, done.stderr
    return done.stdout


def check_outputs(cli, in_dir, out_dir, names, report):
    assert sorted(os.listdir(out_dir)) == names
    for name in names:
        _, expected = cli.run(in_dir / name, {"threshold": 0.01, "length": 12, "intensity": 0.5, "spikes": 5},
                              suffix=os.path.splitext(name)[1])
        assert (out_dir / name).read_bytes() == expected, name
    client_pid = int(re.search(r"this process is (\d+)", report).group(1))
    workers = [int(p) for p in re.findall(r"\(worker process (\d+)\)", report)]
    assert len(workers) == len(names)
    assert client_pid not in workers, "the pictures were not flared by the worker processes"
    return set(workers)


def test_a_folder_flared_on_a_local_cluster_matches_the_command_line(cli, tmp_path):
    names = make_folder(tmp_path / "in")
    report = run_example(tmp_path / "in", tmp_path / "out", "--workers", "3")
    check_outputs(cli, tmp_path / "in", tmp_path / "out", names, report)


def test_a_folder_flared_through_a_running_scheduler_matches_the_command_line(cli, tmp_path):
    # A scheduler and two workers started as on separate machines, on loopback.
    names = make_folder(tmp_path / "in")
    address_file = tmp_path / "scheduler.json"
    dask = [sys.executable, "-m"]
    started = [subprocess.Popen(dask + ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                        "--no-dashboard", "--scheduler-file", str(address_file)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        for _ in range(2):
            started.append(subprocess.Popen(
                dask + ["distributed.cli.dask_worker", "--scheduler-file", str(address_file), "--nthreads", "1",
                        "--no-dashboard", "--host", "127.0.0.1"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        from distributed import Client
        with Client(scheduler_file=str(address_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            address = client.scheduler.address
        report = run_example(tmp_path / "in", tmp_path / "out", "--scheduler", address)
        workers = check_outputs(cli, tmp_path / "in", tmp_path / "out", names, report)
        assert started[0].pid not in workers, "the scheduler flared pictures itself"
    finally:
        for p in reversed(started):
            p.terminate()
        for p in started:
            p.wait(timeout=30)
