# The module under a memory limit: a render that cannot fit is refused with
# the command line's allocation message before its arrays are made.
import os
import subprocess
import sys

import pytest

import gleamix

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

# Made in a child whose address space is what it holds once numpy and the
# source array are in, and a little more: room for the render's copy of the
# picture, not for that and the result's array and map besides.
CHILD = r"""
import resource, sys
import numpy as np
import gleamix
pixels = np.full((6000, 6000, 3), 40, np.uint8)
pixels[::500, ::500] = 255
with open("/proc/self/status") as f:
    used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
limit = used + (150 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
print(gleamix.memory_available() <= (150 << 20))
try:
    gleamix.render(pixels, threads=2)
    print("rendered")
except gleamix.Error as e:
    print(str(e).strip())
"""


def test_memory_available_is_what_the_process_may_still_take():
    assert isinstance(gleamix.memory_available(), int)
    assert gleamix.memory_available() > 16 << 20


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_a_render_that_cannot_fit_is_refused_before_its_arrays_are_made():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=os.environ, timeout=120)
    assert done.returncode == 0, done.stderr
    fits, message = done.stdout.splitlines()
    assert fits == "True"
    assert message.startswith("Could not allocate ") and message.endswith(" bytes for image."), message
