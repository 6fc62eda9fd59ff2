"""Every example of the README, run as it is written, against the installed
package: shell lines with the installed commands first on PATH, Python with a
Python where pip installed gleamix, C++ and CMake as the files of a project
that a shell block then builds.  readme_blocks.py says how a block asks for
what it needs (a picture, a checkout, a running studio, ...); unless it asks
otherwise a block runs in a directory of its own that holds in.png, in.jpg,
in.tga, in.tif, photos/ and frames/, and examples/ and build/ as a checkout
built by the Quick start has them.  Any curl there fails on an HTTP error
unless the block is marked http-errors."""
import os
import pathlib
import queue
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse

import pytest

import readme_blocks
from conftest import GLEAMIX_EXE, SAMPLE, SOURCE_DIR, run

README = SOURCE_DIR / "README.md"
BLOCKS = readme_blocks.blocks(README.read_text(), "README.md")
# Generous: a cold build of the library and the module on two cores is about a minute.
BLOCK_TIMEOUT = 900
START_TIMEOUT = 60
MAX_PICTURE_BYTES = 300_000


def fixtures(directory):
    """The pictures the examples name, each the bundled sample in that format."""
    directory.mkdir(parents=True)
    names = ["in.png", "in.jpg", "in.tga", "in.tif", "photos/a.jpg", "photos/b.jpg", "photos/c.jpg",
             "frames/a.png", "frames/b.jpg", "frames/c.tga"]
    for name in names:
        (directory / name).parent.mkdir(exist_ok=True)
        run([GLEAMIX_EXE, "-q", "-n", "0", SAMPLE, directory / name])
    return directory


class Lines:
    """A process's output, read as it comes, so that a line can be waited for."""

    def __init__(self, process):
        self.process, self.seen, self.lines = process, [], queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.seen.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                break
            if m := re.search(pattern, line):
                return m
        pytest.fail(f"no line matching {pattern!r} within {timeout} s; it printed:\n{''.join(self.seen)}",
                    pytrace=False)


def stop(process, sig=signal.SIGTERM, group=False):
    if process.poll() is None:
        (os.killpg if group else os.kill)(process.pid, sig)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            (os.killpg if group else os.kill)(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode


class Docs:
    def __init__(self, package, work):
        self.package, self.work = package, work
        self.fixtures = fixtures(work / "fixtures")
        self.projects = work / "projects"
        for block in BLOCKS:
            if "file" in block.options:
                path = self.projects / block.options["file"]
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(block.text)
        self.scratches = 0
        # curl fails on an HTTP error, as a command does on an error of its own.
        self.curl_home = work / "curl"
        self.curl_home.mkdir()
        (self.curl_home / ".curlrc").write_text("fail-with-body\nno-progress-meter\n")

    def place(self, block):
        """The working directory of a block, with the pictures it may name."""
        if block.options.get("checkout"):
            where = self.package.checkout
        elif "cwd" in block.options:
            where = self.projects / block.options["cwd"]
        else:
            self.scratches += 1
            where = self.work / f"scratch-{self.scratches}"
            where.mkdir()
            (where / "examples").symlink_to(self.package.checkout / "examples")
            (where / "build").symlink_to(self.package.checkout / "build")
        shutil.copytree(self.fixtures, where, dirs_exist_ok=True)
        return where

    def python_bin(self, block):
        if block.options.get("venv"):
            return self.package.venv(f"venv-line{block.line}") / "bin"
        return self.package.installed() / "bin"

    def start_studio(self, cwd, env, services):
        exe = self.package.prefix / "bin" / "gleamix-studio"
        command = [str(exe), str(SAMPLE)]
        token = secrets.token_urlsafe(24)
        if "--token" in subprocess.run([exe, "--help"], capture_output=True, text=True, env=env).stdout:
            command += ["--token", token]
        else:
            token = ""
        studio = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        services.append(studio)
        address = urllib.parse.urlsplit(Lines(studio).wait_for(r"gleamix studio: (\S+)").group(1))
        token = urllib.parse.parse_qs(address.query).get("token", [token])[0]
        return {"port": str(address.port), "token": token, "url": f"{address.scheme}://{address.netloc}"}

    def start_scheduler(self, cwd, env, python, services):
        # As on separate machines: a scheduler and two workers of their own, on loopback.
        address_file = cwd / "scheduler.json"
        services.append(subprocess.Popen([python, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                          "--port", "0", "--no-dashboard", "--scheduler-file", address_file],
                                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(2):
            services.append(subprocess.Popen([python, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                              address_file, "--nthreads", "1", "--no-dashboard", "--host",
                                              "127.0.0.1"],
                                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        from distributed import Client
        with Client(scheduler_file=str(address_file), timeout=START_TIMEOUT) as client:
            client.wait_for_workers(2, timeout=START_TIMEOUT)
            address = client.scheduler.address
        return {"scheduler": address}

    def run(self, block):
        o = block.options
        if (o.get("studio") or "gleamix-studio" in block.text) and \
                not (self.package.prefix / "bin" / "gleamix-studio").exists():
            pytest.skip("gleamix-studio is not built here")
        cwd = self.place(block)
        python_bin = self.python_bin(block)
        env = self.package.environment(python_bin)
        env.pop("XDG_CONFIG_HOME", None)
        if not o.get("http-errors"):
            env["CURL_HOME"] = str(self.curl_home)
        services, values = [], {}
        try:
            if o.get("studio"):
                values.update(self.start_studio(cwd, env, services))
            if o.get("scheduler"):
                values.update(self.start_scheduler(cwd, env, python_bin / "python", services))
            for name, value in block.environment.items():
                env[name] = value.format(**values)
            check = CHECKS.get(o.get("id"))
            if check and check.before:
                check.before(self, cwd)
            self.execute(block, cwd, env, python_bin)
            if check:
                check.after(self, cwd, python_bin)
        finally:
            for service in reversed(services):
                stop(service, signal.SIGINT)

    def execute(self, block, cwd, env, python_bin):
        script = self.work / f"{block.name}.{'py' if block.language == 'python' else 'sh'}"
        script.write_text(block.text)
        if block.language == "python":
            command = [python_bin / "python", script]
        else:
            command = ["bash", "-e", "-o", "pipefail", script]
        if "serves" in block.options:
            server = subprocess.Popen([str(c) for c in command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, start_new_session=True)
            try:
                Lines(server).wait_for(block.options["serves"])
            finally:
                status = stop(server, signal.SIGINT, group=True)
            assert status in (0, -signal.SIGINT, 128 + signal.SIGINT), f"the server ended with status {status}"
            return
        run(command, timeout=BLOCK_TIMEOUT, cwd=cwd, env=env)


class Check:
    def __init__(self, after, before=None):
        self.after, self.before = after, before


def flared_in_png(docs, cwd, python_bin):
    """The README's C++ program: in.png flared at threshold 0.002 into out.png, as the command does."""
    assert (cwd / "out.png").read_bytes() == docs.package.cli_output(["0.002"], cwd / "in.png", ".png")


def found_in_prefix_and_flared_in_png(docs, cwd, python_bin):
    cache = (cwd / "build" / "CMakeCache.txt").read_text()
    found = pathlib.Path(re.search(r"^gleamix_DIR:PATH=(.*)$", cache, re.M).group(1))
    assert found.resolve().is_relative_to(docs.package.prefix.resolve()), f"CMake found gleamix in {found}"
    flared_in_png(docs, cwd, python_bin)


def remove_out_png(docs, cwd):
    (cwd / "out.png").unlink(missing_ok=True)


def installed_in_its_environment(docs, cwd, python_bin):
    docs.package.check_install(python_bin.parent)


def installed_in_dot_venv(docs, cwd, python_bin):
    docs.package.check_install(cwd / ".venv")


def wheel_installed_in_a_second_environment(docs, cwd, python_bin):
    wheels = list((cwd / "dist").glob("gleamix-*.whl"))
    assert len(wheels) == 1, wheels
    assert re.fullmatch(r"gleamix-[^-]+-cp3\d+-cp3\d+-linux_\w+\.whl", wheels[0].name), wheels[0].name
    assert python_bin.parent != docs.package.installed()
    docs.package.check_install(python_bin.parent)
    # Debian's own packages, which the environment sees, may lack some of theirs.
    broken = subprocess.run([python_bin / "python", "-m", "pip", "check"], capture_output=True, text=True,
                            env=docs.package.environment(python_bin)).stdout
    assert not [line for line in broken.splitlines() if line.startswith("gleamix ")], broken


def studio_render(docs, cwd, python_bin):
    expected = docs.package.cli_output(["0.002", "40", "0.5", "6", "15"], SAMPLE, ".png")
    assert (cwd / "preview.png").read_bytes() == expected


CHECKS = {
    "cmake-consumer": Check(found_in_prefix_and_flared_in_png, remove_out_png),
    "pkg-config-consumer": Check(flared_in_png, remove_out_png),
    "pip-install": Check(installed_in_its_environment),
    "offline-install": Check(installed_in_dot_venv),
    "wheel": Check(wheel_installed_in_a_second_environment),
    "studio-render": Check(studio_render),
}


@pytest.fixture(scope="session")
def docs(package, tmp_path_factory):
    return Docs(package, tmp_path_factory.mktemp("docs"))


def runnable(block):
    return block.language in ("shell", "python") and not {"skip", "file", "syntax-only"} & set(block.options)


@pytest.mark.parametrize("block", [b for b in BLOCKS if runnable(b)], ids=lambda b: b.name)
def test_the_example_runs_as_written(docs, block):
    docs.run(block)


@pytest.mark.parametrize("block", [b for b in BLOCKS if "syntax-only" in b.options], ids=lambda b: b.name)
def test_an_example_too_long_to_run_parses_and_names_scripts_that_are_there(docs, block):
    run(["bash", "-n", "-c", block.text])
    for line in block.text.splitlines():
        for word in shlex.split(line, comments=True):
            if "/" in word and "=" not in word and not word.startswith(("/", "$", "-")):
                assert os.access(docs.package.checkout / word, os.X_OK), f"{word} is no script of the checkout"


@pytest.mark.parametrize("block", [b for b in BLOCKS if "output-of" in b.options], ids=lambda b: b.name)
def test_a_report_shown_is_what_the_command_prints(docs, block):
    cwd = docs.place(readme_blocks.Block(block.line, "shell", "", {}, {}))
    done = run(["bash", "-c", block.options["output-of"]], cwd=cwd, env=docs.package.environment())
    assert done.stdout.rstrip("\n") == block.text.rstrip("\n")


def test_every_project_is_built_and_every_check_has_its_block():
    projects = {b.options["file"].split("/")[0] for b in BLOCKS if "file" in b.options}
    built = {b.options["cwd"] for b in BLOCKS if "cwd" in b.options and runnable(b)}
    assert projects <= built, f"projects no block builds: {projects - built}"
    ids = {b.options["id"] for b in BLOCKS if "id" in b.options}
    assert ids == set(CHECKS), f"checks without blocks: {set(CHECKS) - ids}; ids without checks: {ids - set(CHECKS)}"
    skipped = [b for b in BLOCKS if "skip" in b.options]
    assert all(b.options["skip"] for b in skipped), "a skipped block must say why"


def test_the_pictures_shown_are_there_and_small():
    shown = re.findall(r"!\[[^\]]*\]\(([^)\s]+)\)", README.read_text())
    assert shown
    for name in shown:
        assert (SOURCE_DIR / name).is_file(), f"the README shows {name}, which is not there"
    for picture in sorted((SOURCE_DIR / "docs").iterdir()):
        if picture.suffix.lower() in (".png", ".jpg", ".jpeg", ".webp", ".gif"):
            size = picture.stat().st_size
            assert size < MAX_PICTURE_BYTES, f"{picture.name} is {size} bytes, more than {MAX_PICTURE_BYTES}"
