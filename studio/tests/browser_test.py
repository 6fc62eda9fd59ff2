#!/usr/bin/python3
"""The studio in a real browser: headless Chromium driven by Selenium.

Loads the page on the bundled sample, moves settings, waits for the preview,
and holds the pixels the page shows, at 1:1 and fitted to the window, to
those of the file the command line writes for the command line the page
shows, and the render the page names to that file's bytes; pans, saves,
uploads, and keeps a screenshot.
Skips (status 77) only when Chromium, chromedriver or Selenium is missing and
this is not CI."""

import argparse
import base64
import io
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip_or_fail(why):
    if os.environ.get("CI"):
        print(f"browser test cannot run in CI: {why}", file=sys.stderr)
        sys.exit(1)
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


try:
    import numpy
    from PIL import Image
except ImportError:
    skip_or_fail("NumPy and Pillow for /usr/bin/python3 are not installed (python3-numpy, python3-pil)")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip_or_fail("Selenium for /usr/bin/python3 is not installed (python3-selenium)")


def find_program(setting, names):
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        path = shutil.which(name) or (f"/usr/bin/{name}" if os.path.exists(f"/usr/bin/{name}") else None)
        if path:
            return path
    return None


class Studio:
    """gleamix-studio on a free loopback port, in its own directory."""

    def __init__(self, exe, picture, cwd):
        self.process = subprocess.Popen([exe, picture], cwd=cwd, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("gleamix studio: http://127.0.0.1:"):
            raise AssertionError(f"unexpected first line {line!r}")
        self.address = line.split(": ", 1)[1].strip()

    def close(self):
        self.process.terminate()
        if self.process.wait(timeout=30) != 0:
            raise AssertionError(f"gleamix-studio ended with status {self.process.returncode}")


def start_browser(chromium, chromedriver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    # A container's /dev/shm may be too small for the renderer's shared memory.
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1400,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)


def shown_view(driver, name="after"):
    """The view a canvas shows: its region (left, top, width, height, view
    width, view height) and its pixels as rows of RGBA."""
    got = driver.execute_script("""
        const c = document.getElementById(arguments[0]), r = c.region;
        if (!r) return null;
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let s = '';
        for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode(...d.subarray(i, i + 0x8000));
        return [r.left, r.top, r.width, r.height, r.view_width, r.view_height, btoa(s)];""", name)
    assert got, f"the {name} canvas shows nothing"
    region = tuple(got[:6])
    pixels = numpy.frombuffer(base64.b64decode(got[6]), numpy.uint8).reshape(region[5], region[4], 4)
    return region, pixels


def expected_view(picture, region):
    """The view of `region` of a picture (a file's bytes, or a path): its own
    pixels at its own size, else the mean of each box, rounded half up."""
    rgb = numpy.asarray(Image.open(io.BytesIO(picture) if isinstance(picture, bytes) else picture).convert("RGB"))
    left, top, width, height, view_width, view_height = region
    part = rgb[top:top + height, left:left + width].astype(numpy.uint64)
    rows = [j * height // view_height for j in range(view_height + 1)]
    columns = [i * width // view_width for i in range(view_width + 1)]
    sums = numpy.add.reduceat(numpy.add.reduceat(part, rows[:-1], axis=0), columns[:-1], axis=1)
    counts = numpy.outer(numpy.diff(rows), numpy.diff(columns)).astype(numpy.uint64)[:, :, None]
    means = ((sums + counts // 2) // counts).astype(numpy.uint8)
    return numpy.dstack([means, numpy.full(means.shape[:2], 255, numpy.uint8)])


def check_view(driver, picture, what, name="after"):
    region, pixels = shown_view(driver, name)
    expected = expected_view(picture, region)
    if not numpy.array_equal(pixels, expected):
        wrong = numpy.argwhere((pixels != expected).any(axis=2))
        raise AssertionError(f"{what}: the {name} view of {region} differs from the command line's file in "
                             f"{len(wrong)} pixels, the first at row and column {tuple(wrong[0])}")
    return region


def render_bytes(driver):
    """The bytes of the whole render the page names for what it shows."""
    encoded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        call(document.body.dataset.rendered).then((r) => r.arrayBuffer()).then((b) => {
          let s = '';
          const bytes = new Uint8Array(b);
          for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          done(btoa(s));
        }, (e) => done('error: ' + e));""")
    assert not encoded.startswith("error"), encoded
    return base64.b64decode(encoded)


def wait_views(driver):
    """Until the views asked for last are shown (after a pan or a zoom)."""
    settled = "return renders.inFlight === 0 && !renders.pending && renders.shown === renders.sent && " \
              "befores.inFlight === 0 && !befores.pending"
    WebDriverWait(driver, 60, poll_frequency=0.02).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "ready" and
        d.execute_script(settled))


def wait_rendered(driver, *parts):
    """Until the page shows a finished render whose request holds every part.
    (A field passes through values that are no number while it is typed in,
    so an error on the way is no failure.)"""
    def ready(d):
        body = d.find_element(By.TAG_NAME, "body")
        rendered = body.get_attribute("data-rendered") or ""
        return body.get_attribute("data-state") == "ready" and all(p in rendered for p in parts)
    try:
        WebDriverWait(driver, 60, poll_frequency=0.02).until(ready)
    except Exception:
        body = driver.find_element(By.TAG_NAME, "body")
        raise AssertionError(f"no render of {parts}: the page is {body.get_attribute('data-state')!r}, "
                             f"shows {body.get_attribute('data-rendered')!r}, "
                             f"says {driver.find_element(By.ID, 'status').text!r}, "
                             f"counts {driver.execute_script('return JSON.stringify(renders)')}")
    return driver.find_element(By.TAG_NAME, "body").get_attribute("data-rendered")


def run_command_line(text, gleamix, cwd, output=None):
    """Runs the command line the page shows, with the gleamix of this build,
    writing `output` instead of the file it names when given."""
    words = shlex.split(text)
    assert words[0] == "gleamix", text
    if output:
        words[-1] = output
    result = subprocess.run([gleamix] + words[1:], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    with open(os.path.join(cwd, words[-1]), "rb") as f:
        return f.read(), result.stdout


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--studio", required=True)
    parser.add_argument("--gleamix", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--out", required=True, help="directory for the screenshot and the run's files")
    parser.add_argument("--screenshot-to", help="also write the screenshot here")
    args = parser.parse_args()

    chromium = find_program("GLEAMIX_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    chromedriver = find_program("GLEAMIX_CHROMEDRIVER", ["chromedriver"])
    if not chromium:
        skip_or_fail("no chromium on PATH (set GLEAMIX_CHROMIUM)")
    if not chromedriver:
        skip_or_fail("no chromedriver on PATH (set GLEAMIX_CHROMEDRIVER)")

    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=args.out) as work, tempfile.TemporaryDirectory(dir=args.out) as profile:
        shutil.copy(args.sample, os.path.join(work, "deep_field.tga"))
        run(args, chromium, chromedriver, work, profile)
    print("browser test passed")


def run(args, chromium, chromedriver, work, profile):
    studio = Studio(args.studio, "deep_field.tga", work)
    driver = None
    try:
        driver = start_browser(chromium, chromedriver, profile)
        driver.get(studio.address)
        wait_rendered(driver, "picture=")
        command = driver.find_element(By.ID, "command").get_attribute("value")
        check(command == "gleamix 0.001 20 0.5 6 15 deep_field.tga deep_field_flared.png", command)
        expected, report = run_command_line(command, args.gleamix, work)
        check_view(driver, expected, "the default preview")
        check(render_bytes(driver) == expected, "the render the page names differs from the command line's file")
        check(f"level = {driver.find_element(By.ID, 'level').text}\n" in report, report)

        # Move settings the way a user does: arrow keys on a slider, typing in a field.
        slider = driver.find_element(By.ID, "slider-length")
        slider.click()
        started = time.monotonic()
        keys = [Keys.HOME, Keys.PAGE_UP, Keys.PAGE_UP] + [Keys.ARROW_RIGHT] * 5
        for key in keys:
            slider.send_keys(key)
        field = driver.find_element(By.ID, "number-spikes")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("4")
        angle = driver.find_element(By.ID, "number-angle")
        angle.send_keys(Keys.CONTROL, "a")
        # Changes made while two renders were under way wait for one of them
        # to finish and are sent then: only once none waits does a count of
        # the sends show what the sign alone does.
        WebDriverWait(driver, 60, poll_frequency=0.02).until(
            lambda d: not d.execute_script("return renders.pending"))
        sent = driver.execute_script("return renders.sent")
        angle.send_keys("-")
        check(driver.execute_script("return renders.sent") == sent, "a lone sign was sent as a number")
        angle.send_keys("22.5")
        typed = time.monotonic()
        length = driver.find_element(By.ID, "number-length").get_attribute("value")
        rendered = wait_rendered(driver, f"length={length}&", "spikes=4&", "angle=-22.5")
        print(f"{rendered}: {len(keys) + 3} changes typed in {typed - started:.2f} s, the last shown "
              f"{time.monotonic() - typed:.2f} s after")
        command = driver.find_element(By.ID, "command").get_attribute("value")
        check(command == f"gleamix 0.001 {length} 0.5 4 -22.5 deep_field.tga deep_field_flared.png", command)
        expected, _ = run_command_line(command, args.gleamix, work)
        check_view(driver, expected, command)

        # One change on its own, timed from the key press to the picture shown.
        started = time.monotonic()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("5")
        wait_rendered(driver, "spikes=5&")
        print(f"one change shown in {time.monotonic() - started:.2f} s, as the page saw it: "
              f"{driver.find_element(By.ID, 'status').text}")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("4")
        wait_rendered(driver, "spikes=4&")

        # A bad number is shown as the server's message, and nothing changes.
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("4.5")
        WebDriverWait(driver, 30).until(
            lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "error")
        status = driver.find_element(By.ID, "status").text
        check(status.startswith("spikes must be a whole number"), status)
        check(field.get_attribute("aria-invalid") == "true", "the bad field is not marked")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("4")
        wait_rendered(driver, "spikes=4&")

        # The relative switch: the command line names --relative while it is on.
        driver.find_element(By.ID, "number-relative").click()
        wait_rendered(driver, "relative=1")
        command = driver.find_element(By.ID, "command").get_attribute("value")
        check(" --relative " in command, command)
        expected, _ = run_command_line(command, args.gleamix, work)
        check_view(driver, expected, command)
        driver.find_element(By.ID, "number-relative").click()
        wait_rendered(driver, "relative=0")

        # Save, in two formats, each the command line's file.
        for name in ("saved.png", "saved.jpg"):
            box = driver.find_element(By.ID, "save-name")
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys(name)
            driver.find_element(By.ID, "save").click()
            WebDriverWait(driver, 60).until(lambda d: d.find_element(By.ID, "save-status").text.startswith("Saved"))
            command = driver.find_element(By.ID, "command").get_attribute("value")
            check(command.endswith(" " + name), command)
            with open(os.path.join(work, name), "rb") as f:
                saved = f.read()
            os.rename(os.path.join(work, name), os.path.join(work, "page-" + name))
            expected, _ = run_command_line(command, args.gleamix, work)
            check(saved == expected, f"the saved {name} differs from the command line's file")

        for name, value in (("spikes", "6"), ("angle", "15")):
            box = driver.find_element(By.ID, "number-" + name)
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys(value)
        wait_rendered(driver, "spikes=6&", "angle=15&")

        # The view at 1:1 is the command line's pixels, also once panned; the
        # before/after split; back to fitting the window.
        # (Save named a JPEG last: the pixels are held to a PNG's.)
        expected, _ = run_command_line(driver.find_element(By.ID, "command").get_attribute("value"), args.gleamix,
                                       work, "check.png")
        after = driver.find_element(By.ID, "after")
        driver.find_element(By.ID, "actual").click()
        check(driver.find_element(By.ID, "zoom").text == "100%", driver.find_element(By.ID, "zoom").text)
        wait_views(driver)
        check_view(driver, expected, "at 1:1")
        placed = after.get_attribute("style")
        view = driver.find_element(By.ID, "view")
        ActionChains(driver).move_to_element(view).click_and_hold().move_by_offset(-400, -400).release().perform()
        check(after.get_attribute("style") != placed, "dragging the view did not pan it")
        check(driver.find_element(By.ID, "fit").get_attribute("aria-pressed") == "false", "still fitted after a pan")
        wait_views(driver)
        region = check_view(driver, expected, "at 1:1 once panned")
        check(region[0] > 0 and region[1] > 0, f"a pan past the picture's top left corner shows {region}")
        driver.find_element(By.ID, "fit").click()
        driver.find_element(By.ID, "compare").click()
        check(driver.find_element(By.ID, "split").is_displayed(), "no split after asking for before / after")
        wait_views(driver)
        check_view(driver, os.path.join(work, "deep_field.tga"), "the picture before", "before")
        clip = after.value_of_css_property("clip-path")
        check(clip.startswith("inset("), clip)
        ActionChains(driver).drag_and_drop_by_offset(driver.find_element(By.ID, "split"), -120, 0).perform()
        check(after.value_of_css_property("clip-path") != clip, "dragging the split did not move it")
        ActionChains(driver).drag_and_drop_by_offset(driver.find_element(By.ID, "split"), 120, 0).perform()
        screenshot = os.path.join(args.out, "studio.png")
        driver.save_screenshot(screenshot)
        if args.screenshot_to:
            shutil.copy(screenshot, args.screenshot_to)
        print(f"screenshot: {screenshot}")
        driver.find_element(By.ID, "compare").click()

        # A picture chosen with the file button is rendered like the file;
        # twice the sample's size, it is shown fitted to the window as the
        # mean of boxes of its pixels.
        upload = os.path.join(work, "tiled.png")
        saved = Image.open(os.path.join(work, "page-saved.png"))
        tiled = Image.new("RGB", (saved.width * 2, saved.height * 2))
        for x in (0, saved.width):
            for y in (0, saved.height):
                tiled.paste(saved, (x, y))
        tiled.save(upload)
        driver.find_element(By.ID, "file-input").send_keys(upload)
        WebDriverWait(driver, 60).until(
            lambda d: d.find_element(By.ID, "picture-name").text.startswith("tiled.png"))
        wait_rendered(driver, "spikes=6&")
        wait_views(driver)
        command = driver.find_element(By.ID, "command").get_attribute("value")
        check(" tiled.png tiled_flared.png" in command, command)
        expected, _ = run_command_line(command, args.gleamix, work)
        region = check_view(driver, expected, "the uploaded picture fitted to the window")
        check(region[4] < region[2], f"the uploaded picture is not shown smaller than it is: {region}")
    finally:
        if driver:
            driver.quit()
        studio.close()


if __name__ == "__main__":
    main()
