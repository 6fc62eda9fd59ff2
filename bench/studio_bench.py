#!/usr/bin/python3
"""The studio's speed, as its users meet it.

  load     a crowd of requests sent together to a studio serving a large
           picture: each request's wait, the order they are answered in, and
           the memory the studio holds afterwards; the crowd of other settings
           each, and the crowd of one setting
  latency  a slider moved in headless Chromium: from each change's input
           event to the frame that shows its picture, as the page measures it

Run through bench/studio.sh, which builds the programs and makes the
pictures; see there for the options."""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "studio-bench-0123456789abcdef"


class Studio:
    """gleamix-studio on a free port, under `prefix` (taskset)."""

    def __init__(self, exe, picture, prefix=(), memory=None):
        command = list(prefix) + [exe, picture, "--token", TOKEN]
        if memory:
            command += ["--memory", memory]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("gleamix studio: http://127.0.0.1:"):
            raise SystemExit(f"the studio did not start: {line!r}")
        self.address = line.split(": ", 1)[1].strip()
        self.port = int(self.address.split(":")[2].split("/")[0])

    def resident(self):
        """Resident and peak resident bytes."""
        figures = {}
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "VmHWM"):
                    figures[name] = int(value.split()[0]) * 1024
        return figures["VmRSS"], figures["VmHWM"]

    def cpu(self):
        """Seconds of CPU the studio has used, its own and the system's for it."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        c.request("GET", path, headers={"X-Gleamix-Token": TOKEN})
        res = c.getresponse()
        body = res.read()
        c.close()
        return res.status, body

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def crowd(studio, paths, gap):
    """Sends the requests `gap` seconds apart, each on its own connection;
    for each, in the order sent: its wait (from its own sending) and the
    place its answer came in."""
    results = [None] * len(paths)
    done = []
    lock = threading.Lock()

    def one(k):
        started = time.monotonic()
        status, _ = studio.get(paths[k])
        waited = time.monotonic() - started
        with lock:
            done.append(k)
            results[k] = (status, waited)

    threads = []
    for k in range(len(paths)):
        threads.append(threading.Thread(target=one, args=(k,)))
        threads[-1].start()
        time.sleep(gap)
    for t in threads:
        t.join()
    places = {k: place for place, k in enumerate(done)}
    return [(status, waited, places[k]) for k, (status, waited) in enumerate(results)]


def report_crowd(title, results, used):
    """Of the requests answered 200: the slowest, the median, and where the
    last one sent came among them; the CPU seconds the crowd took."""
    answered = [(w, place) for s, w, place in results if s == 200]
    statuses = {s: sum(1 for r in results if r[0] == s) for s in sorted({r[0] for r in results})}
    waits = [w for w, _ in answered] or [0]
    newest = results[-1]
    last = (f"the last sent answered {sum(1 for _, p in answered if p < newest[2]) + 1}. after {newest[1]:.2f} s"
            if newest[0] == 200 else f"the last sent answered {newest[0]}")
    print(f"  {title}: " + ", ".join(f"{n} answered {s}" for s, n in statuses.items()) +
          f"; of the 200s the slowest {max(waits):.2f} s, median {statistics.median(waits):.2f} s; {last}; "
          f"{used:.1f} s of CPU")
    print("    waits in the order sent: " + " ".join(f"{w:.2f}" + ("" if s == 200 else f"({s})") for s, w, _ in results))
    return {"slowest": max(waits), "median": statistics.median(waits), "statuses": statuses, "cpu": used,
            "newest_wait": newest[1], "newest_status": newest[0]}


def load(args):
    studio = Studio(args.studio, args.picture, prefix=args.prefix, memory=args.memory)
    try:
        status, body = studio.get("/pictures")
        picture = json.loads(body)["pictures"][0]
        width, height = picture["width"], picture["height"]
        before, _ = studio.resident()
        print(f"{args.picture}: {width} x {height}, {args.count} requests {args.gap * 1000:.0f} ms apart, "
              f"threshold {args.threshold}; the studio held {before / 2**20:.0f} MiB before")
        fit = f"view_width={min(width, 1280)}"
        figures = {}
        for kind, base in (("view", f"/view?{fit}&"), ("render", "/render?")):
            if kind not in args.kinds.split(","):
                continue
            for what in ("other settings", "the same settings"):
                # Angles not asked for before, so that nothing is kept yet.
                first = 1000 * len(figures)
                paths = [f"{base}threshold={args.threshold}&angle={first + (k if what == 'other settings' else 0)}"
                         for k in range(args.count)]
                used = studio.cpu()
                results = crowd(studio, paths, args.gap)
                used = studio.cpu() - used
                figures[f"{kind}, {what}"] = report_crowd(f"{kind}s of {what}", results, used)
        now, peak = studio.resident()
        print(f"  memory: {now / 2**20:.0f} MiB held afterwards, {peak / 2**20:.0f} MiB at the peak"
              + (f" (--memory {args.memory})" if args.memory else ""))
        figures["resident"] = now
        figures["peak"] = peak
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)
    finally:
        studio.close()


def latency(args):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        raise SystemExit("Selenium for /usr/bin/python3 is needed (python3-selenium)")
    studio = Studio(args.studio, args.picture, prefix=args.prefix)
    driver = None
    with tempfile.TemporaryDirectory() as profile:
        try:
            options = webdriver.ChromeOptions()
            options.binary_location = args.chromium
            for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         f"--user-data-dir={profile}", f"--window-size={args.window}"):
                options.add_argument(flag)
            if os.geteuid() == 0:
                options.add_argument("--no-sandbox")
            service = Service(executable_path=args.chromedriver)
            driver = webdriver.Chrome(service=service, options=options)
            driver.get(studio.address)
            ready = lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "ready"
            WebDriverWait(driver, 120, poll_frequency=0.01).until(ready)
            if args.threshold is not None:
                field = driver.find_element(By.ID, "number-threshold")
                field.send_keys(Keys.CONTROL, "a")
                field.send_keys(str(args.threshold))
                WebDriverWait(driver, 120, poll_frequency=0.01).until(
                    lambda d: ready(d) and f"threshold={args.threshold}&" in
                    d.find_element(By.TAG_NAME, "body").get_attribute("data-rendered"))
            view = driver.execute_script("const c = document.getElementById('after'); return [c.width, c.height]")
            # Focused, not clicked: a click would move it to the middle.
            slider = driver.find_element(By.ID, "slider-length")
            driver.execute_script("arguments[0].focus()", slider)
            # A page that does not measure itself (an older studio's) is
            # timed by Selenium alone, until it shows the new length.
            measures = driver.execute_script("return Array.isArray(renders.latencies)")
            seen = driver.execute_script("return renders.latencies.length") if measures else 0
            walls = []
            for k in range(args.changes):
                length = driver.find_element(By.ID, "number-length").get_attribute("value")
                started = time.monotonic()
                slider.send_keys(Keys.ARROW_RIGHT)  # a length not drawn before
                if measures:
                    WebDriverWait(driver, 120, poll_frequency=0.005).until(
                        lambda d: d.execute_script("return renders.latencies.length") > seen)
                else:
                    WebDriverWait(driver, 120, poll_frequency=0.005).until(
                        lambda d: ready(d) and f"length={length}&" not in
                        d.find_element(By.TAG_NAME, "body").get_attribute("data-rendered"))
                walls.append(time.monotonic() - started)
                seen += 1
                time.sleep(args.pause)
            page = [ms / 1000 for ms in driver.execute_script("return renders.latencies")[-args.changes:]] \
                if measures else walls
        finally:
            if driver:
                driver.quit()
            studio.close()
    print(f"{args.picture}: {args.changes} changes of the length slider from 20, views of {view[0]} x {view[1]} "
          f"pixels")
    if page is not walls:
        print(f"  from the input event to the frame painted (the page's measure): median "
              f"{statistics.median(page):.3f} s, slowest {max(page):.3f} s, fastest {min(page):.3f} s")
    print(f"  from the key sent to the page seen showing it (Selenium's, polling): median "
          f"{statistics.median(walls):.3f} s, slowest {max(walls):.3f} s")
    print("  each: " + " ".join(f"{t:.3f}" for t in page))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"page": page, "walls": walls, "view": view}, f, indent=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["load", "latency"])
    parser.add_argument("--studio", required=True)
    parser.add_argument("--picture", required=True)
    parser.add_argument("--cpus", help="CPUs for the studio (and the browser), as taskset takes them")
    parser.add_argument("--browser-cpus", help="CPUs for the browser, when not the studio's")
    parser.add_argument("--memory", help="the studio's --memory")
    parser.add_argument("--count", type=int, default=20, help="requests in a crowd")
    parser.add_argument("--kinds", default="view,render", help="the crowds' requests: view, render or both")
    parser.add_argument("--gap", type=float, default=0.002, help="seconds between the crowd's requests")
    parser.add_argument("--threshold", type=float, default=None)
    parser.add_argument("--changes", type=int, default=20, help="slider changes")
    parser.add_argument("--pause", type=float, default=0.3, help="seconds between slider changes")
    parser.add_argument("--window", default="1400,1000")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    args.prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    if args.what == "load":
        if args.threshold is None:
            args.threshold = 0.01
        load(args)
    else:
        browser = args.browser_cpus or args.cpus
        if browser:
            # The browser on the studio's CPUs unless told: a machine of that many cores.
            os.sched_setaffinity(0, {c for part in browser.split(",") for c in
                                     range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)})
        latency(args)


if __name__ == "__main__":
    main()
