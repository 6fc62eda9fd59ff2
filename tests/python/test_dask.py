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


def test_a_folder_flared_on_a_local_cluster_matches_the_command_line(cli, tmp_path):
    rng = np.random.default_rng(3)
    in_dir, out_dir = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    names = ["a.png", "b.tga", "c.jpg", "d.png", "e.tga", "f.png"]
    for k, name in enumerate(names):
        p = rng.integers(0, 60, (40 + 7 * k, 50 + 5 * k, 3), dtype=np.uint8)
        p[rng.integers(0, p.shape[0], 12), rng.integers(0, p.shape[1], 12)] = 250
        gleamix.write(p, str(in_dir / name))
    (in_dir / "notes.txt").write_text("not a picture")

    done = subprocess.run(
        [sys.executable, str(SOURCE_DIR / "examples" / "dask_folder.py"), str(in_dir), str(out_dir),
         "--workers", "3", "--threshold", "0.01", "--spikes", "5", "--length", "12"],
        capture_output=True, text=True, timeout=240, env=os.environ)
    assert done.returncode == 0, done.stderr

    assert sorted(os.listdir(out_dir)) == names
    for name in names:
        _, expected = cli.run(in_dir / name, {"threshold": 0.01, "length": 12, "intensity": 0.5, "spikes": 5},
                              suffix=os.path.splitext(name)[1])
        assert (out_dir / name).read_bytes() == expected, name

    client_pid = int(re.search(r"this process is (\d+)", done.stdout).group(1))
    workers = [int(p) for p in re.findall(r"\(worker process (\d+)\)", done.stdout)]
    assert len(workers) == len(names)
    assert client_pid not in workers, "the pictures were not flared by the worker processes"
