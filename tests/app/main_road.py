#!/usr/bin/python3
"""The main road in the real window: first start, onboarding with a (simulated) device,
registration, a starter-pack sample dragged onto Pad 1, a synchronisation, and quitting
with everything saved; then a second start whose window is closed during a long
synchronisation, and a third whose window is closed while the directory chooser is open.
Runs the real Kolvex executable on its own Xvfb display, drives it with xdotool and keeps
a screenshot of every stage. Each start can also run alone (--part), from the configuration
the starts before it leave."""

import argparse
import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

from Xlib import X, display as xdisplay

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_driver  # noqa: E402
from window_driver import Failure, Window, fail, green, start_program, start_simulator, start_xvfb, write_silent_wav  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kolvex", required=True)
parser.add_argument("--simulator", required=True)
parser.add_argument("--run-dir", required=True)
parser.add_argument("--screenshots", required=True)
parser.add_argument("--icon", required=True)
parser.add_argument("--part", action="append", type=int, choices=[1, 2, 3],
                    help="run only these starts; a later start alone begins from the configuration the earlier leave")
options = parser.parse_args()
parts = options.part or [1, 2, 3]

WIDTH, HEIGHT = 1300, 800
processes = []
# Each look at a pixel starts ImageMagick: look four times a second.
wait_until = functools.partial(window_driver.wait_until, interval=0.25)


def screenshot(name):
    os.makedirs(options.screenshots, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(options.screenshots, name + ".png")],
                   env=environment, check=False)


# The version-4 look shades button colours a little, so colours are told apart broadly.
def grey(colour):
    r, g, b = colour
    return max(r, g, b) - min(r, g, b) < 10 and 130 <= r <= 175


def accent_red(colour):
    r, g, b = colour
    return r > 200 and g < 120 and b < 140


def type_into(x, y, text):
    window.click(x, y)
    window.xdotool("type", "--delay", "30", text)
    time.sleep(0.2)


def wav_frames_and_rate(path):
    with open(path, "rb") as wav:
        data = wav.read()
    position, rate, block_align, frames = 12, 0, 1, 0
    while position + 8 <= len(data):
        chunk, size = data[position:position + 4], int.from_bytes(data[position + 4:position + 8], "little")
        body = data[position + 8:position + 8 + size]
        if chunk == b"fmt ":
            rate = int.from_bytes(body[4:8], "little")
            block_align = int.from_bytes(body[12:14], "little")
        elif chunk == b"data":
            frames = size // block_align
        position += 8 + size + (size & 1)
    return frames, rate


def png_pixels(path):
    """The pixels of an 8-bit RGBA PNG without interlacing (as the program's icon is): its
    width, its height and its rows of bytes r, g, b, a."""
    with open(path, "rb") as picture:
        data = picture.read()
    position, compressed, width, height = 8, b"", 0, 0
    while position < len(data):
        length = int.from_bytes(data[position:position + 4], "big")
        kind, body = data[position + 4:position + 8], data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            if (body[8], body[9], body[12]) != (8, 6, 0):
                fail("%s is not an 8-bit RGBA PNG without interlacing" % path)
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    raw, stride, rows = zlib.decompress(compressed), width * 4, []
    previous, index = bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[index], bytearray(raw[index + 1:index + 1 + stride])
        index += 1 + stride
        for x in range(stride):
            a, b = (line[x - 4] if x >= 4 else 0), previous[x]
            c = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                nearest = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c
                line[x] = (line[x] + nearest) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def check_icon(window_id):
    """The native window carries the program's icon in _NET_WM_ICON: width, height, then
    one ARGB value a pixel."""
    connection = xdisplay.Display(environment["DISPLAY"])
    native = connection.create_resource_object("window", window_id)
    icon = native.get_full_property(connection.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
    connection.close()
    if icon is None:
        fail("the window has no _NET_WM_ICON")
    values = list(icon.value)
    width, height, rows = png_pixels(options.icon)
    if values[:2] != [width, height] or len(values) != 2 + width * height:
        fail("_NET_WM_ICON holds %s values for %s, expected %dx%d" % (len(values), values[:2], width, height))
    for y, row in enumerate(rows):
        for x in range(width):
            r, g, b, a = row[4 * x:4 * x + 4]
            value = values[2 + y * width + x]
            # Transparent parts lose some colour precision in the framework's premultiplied images.
            shown = ((value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255, value & 255)
            if shown[0] != a or (a == 255 and shown[1:] != (r, g, b)):
                fail("icon pixel (%d, %d) is %s, the picture has %s" % (x, y, shown, (a, r, g, b)))


def start_kolvex():
    program, lines = start_program(options.kolvex, options.run_dir, environment)
    processes.append(program)
    return program, lines


def visible_windows(program):
    return window.xdotool("search", "--onlyvisible", "--pid", program.pid).stdout.split()


def expect_clean_exit(program, lines, seconds, when):
    try:
        program.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        fail("the program did not quit within %d s %s" % (seconds, when))
    if program.returncode != 0:
        fail("the program ended with %d %s:\n%s" % (program.returncode, when, "".join(lines)[-3000:]))


workspace = tempfile.mkdtemp(prefix="kolvex-main-road-")
try:
    environment = dict(os.environ)
    environment["HOME"] = os.path.join(workspace, "home")
    environment["XDG_CONFIG_HOME"] = os.path.join(workspace, "config")
    # The simulator's ports/ link is the only serial port: the machine's own serial devices
    # get no probe.
    environment["KOLVEX_PORTS_FOLDER_ONLY"] = "1"
    os.makedirs(environment["HOME"])
    data_folder = os.path.join(environment["XDG_CONFIG_HOME"], "PrynTrigger", "Kolvex")
    # A stand-in native directory chooser: it logs that it has started and waits two
    # minutes for an answer that never comes.
    chooser_log = os.path.join(workspace, "chooser.log")
    os.makedirs(os.path.join(workspace, "bin"))
    with open(os.path.join(workspace, "bin", "zenity"), "w") as chooser:
        chooser.write("#!/bin/sh\necho \"started $$\" >> '%s'\nsleep 120\necho answered >> '%s'\n"
                      % (chooser_log, chooser_log))
    os.chmod(os.path.join(workspace, "bin", "zenity"), 0o755)
    environment["PATH"] = os.path.join(workspace, "bin") + ":" + environment.get("PATH", "/usr/bin:/bin")
    server, environment["DISPLAY"] = start_xvfb()
    processes.append(server)
    window = Window(environment)

    simulator, events = start_simulator(options.simulator, data_folder, environment)
    processes.append(simulator)
    wait_until("the simulated device", lambda: any(e.get("event") == "plugged" for e in events), 10)

    # Where the starts click: the sync button, beside its text; the configuration they leave.
    sync = (WIDTH - 160 + 12, HEIGHT - 50 + 20)
    configuration_path = os.path.join(data_folder, "configuration.json")
    clap = os.path.join(options.run_dir, "SampleTracks", "Clap_01.wav")
    registered = {"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com", "deviceConnected": True}

    # First start: onboarding, registration, the first starter-pack sample dragged onto Pad 1
    # and a synchronisation; the quit saves everything.
    if 1 in parts:
        kolvex, output = start_kolvex()
        window.find()
        check_icon(window.id)

        # Started with SIGPIPE at its default (subprocess restores it), the program ignores it
        # from start-up on: a web service that resets a connection cannot end it.
        with open("/proc/%d/status" % kolvex.pid) as status:
            ignored = int(next(line for line in status if line.startswith("SigIgn:")).split()[1], 16)
        if not ignored & (1 << (signal.SIGPIPE - 1)):
            fail("SIGPIPE is not ignored")

        # The welcome fades in; the form follows once the device has been found.
        time.sleep(3)
        screenshot("1-welcome")
        left300 = (WIDTH - 300) // 2
        register = ((WIDTH - 200) // 2 + 15, 675)  # beside the button's text
        wait_until("the registration form", lambda: grey(window.pixel(*register)), 40)
        screenshot("2-form")

        type_into(left300 + 150, 315, "Ada")
        type_into(left300 + 150, 355, "Lovelace")
        type_into(left300 + 150, 395, "ada@example.com")
        screenshot("3-typed")
        wait_until("a valid form", lambda: accent_red(window.pixel(*register)), 5)
        screenshot("3-form-filled")
        window.click(*register)

        wait_until("the main screen with the sync button", lambda: green(window.pixel(*sync)), 15)
        screenshot("4-main-screen")

        # The first starter-pack sample (sorted by path: Clap_01.wav) onto Pad 1 of scene 1.
        first_sample = (10 + 50 + 120, 100 + 50 + 50 + 25)
        strip_width = min((WIDTH - 320 - 30) // 3, 400)
        pad1 = (310 + 10 + strip_width // 2, 100 + 80 + (HEIGHT - 150 - 100) // 2)
        # The strip's title moves to its top once the strip holds the sample, above where the
        # drag image goes.
        title = (310 + 10 + 20, 100 + 80 + 30, strip_width - 40, 50)
        before = window.snapshot(*title)
        window.drag(first_sample, pad1)
        wait_until("the sample on Pad 1", lambda: window.snapshot(*title) != before, 20)
        screenshot("5-sample-on-pad-1")

        window.click(*sync)
        wait_until("the synchronisation dialog", lambda: len(visible_windows(kolvex)) > 1, 10)
        wait_until("twenty scene records", lambda: sum(1 for e in events if e.get("event") == "scene") >= 20, 120)
        screenshot("6-synchronised")
        wait_until("the dialog to close itself", lambda: len(visible_windows(kolvex)) == 1, 10)
        time.sleep(0.5)
        screenshot("7-dialog-closed")

        window.close()
        expect_clean_exit(kolvex, output, 30, "after its window was closed")

        tracks = {e["id"]: e for e in events if e.get("event") == "track"}
        scenes = [e for e in events if e.get("event") == "scene"]
        if len(scenes) != 20 or len(tracks) != 60:
            fail("the device holds %d scenes and %d tracks" % (len(scenes), len(tracks)))
        pad1_track = tracks[1]
        frames, rate = wav_frames_and_rate(clap)
        expected = int(frames / (rate / 48820.0))
        if pad1_track["frameCount"] != expected or not pad1_track["crcMatches"]:
            fail("Pad 1 track: %s (expected %d frames)" % (json.dumps(pad1_track)[:300], expected))

        with open(os.path.join(data_folder, "configuration.json")) as stored:
            configuration = json.load(stored)
        if (configuration["firstName"], configuration["lastName"], configuration["email"]) != ("Ada", "Lovelace", "ada@example.com"):
            fail("stored user: %s" % configuration)
        if configuration["deviceConnected"] is not True:
            fail("deviceConnected not stored")
        pad1_channel = configuration["scene1"].get("channelPad1", {})
        if os.path.realpath(pad1_channel.get("filePath", "")) != os.path.realpath(clap):
            fail("scene1.channelPad1: %s" % pad1_channel)

    # Second start, registered: the window is closed (twice) during a synchronisation. The
    # quit waits for the transfer, the dialog keeps showing its progress meanwhile, and then
    # the program ends as for any quit. Every channel but scene 1's Pad 1 gets a long
    # sample, so that the transfer takes a while.
    if 2 in parts:
        if 1 not in parts:
            # As the first start leaves it.
            os.makedirs(data_folder, exist_ok=True)
            configuration = dict(registered, scene1={"name": "", "channelPad1": {
                "filePath": clap, "name": "Clap_01", "volume": 100.0, "threshold": 10, "sensitivity": 20, "gain": 1.0}})
        long_sample = os.path.join(workspace, "Long.wav")
        write_silent_wav(long_sample, 20)
        for number in range(1, 21):
            scene = configuration.setdefault("scene%d" % number, {"name": ""})
            for key in ("channelPad1", "channelPad2", "channelSensor"):
                if (number, key) != (1, "channelPad1"):
                    scene[key] = {"filePath": long_sample, "name": "Long", "volume": 100.0,
                                  "threshold": 10, "sensitivity": 20, "gain": 1.0}
        with open(configuration_path, "w") as stored:
            json.dump(configuration, stored)

        kolvex, output = start_kolvex()
        window.find()
        wait_until("the main screen with the sync button", lambda: green(window.pixel(*sync)), 20)
        scenes_before = sum(1 for e in events if e.get("event") == "scene")
        tracks_before = sum(1 for e in events if e.get("event") == "track")

        def scenes_sent():
            return sum(1 for e in events if e.get("event") == "scene") - scenes_before

        window.click(*sync)
        dialogs = wait_until("the synchronisation dialog",
                             lambda: [w for w in visible_windows(kolvex) if int(w) != window.id], 10)
        wait_until("the first scene record", lambda: scenes_sent() >= 1, 60)
        window.close()
        window.close()
        closed_at = time.time()
        # Once the requests have been handled, the dialog still shows new progress. The window
        # is made larger after them: the program handles the display's events in order, so
        # the new layout on the screen shows that the requests are behind it.
        window.xdotool("windowsize", window.id, WIDTH + 100, HEIGHT + 60)
        wait_until("the layout of the larger window after the close requests",
                   lambda: kolvex.poll() is not None or green(window.pixel(sync[0] + 100, sync[1] + 60)), 20)
        if kolvex.poll() is not None:
            fail("the program quit at the close requests")
        x, y, width, height = window.geometry(dialogs[0])
        dialog_area = (x - window.origin[0], y - window.origin[1], width, height)
        shown = window.area(*dialog_area)
        screenshot("8-closed-during-sync")
        wait_until("new progress in the dialog after the close request", lambda: window.area(*dialog_area) != shown, 30)
        if scenes_sent() >= 20:
            fail("the transfer ended before the dialog was seen to change")
        if kolvex.poll() is not None:
            fail("the program quit during the transfer")
        wait_until("twenty more scene records", lambda: scenes_sent() >= 20, 180)
        expect_clean_exit(kolvex, output, 30, "after the transfer during which its window was closed")

        transferred = [e for e in events if e.get("event") == "track"][tracks_before:]
        if scenes_sent() != 20 or len(transferred) != 60 or not all(e["crcMatches"] for e in transferred):
            fail("the second transfer: %d scenes, %d tracks" % (scenes_sent(), len(transferred)))
        # The run changed nothing, so its quit writes nothing (another copy of the program may
        # have written the file since): the file still holds every channel it started with.
        with open(configuration_path) as stored:
            text = stored.read()
        kept = json.loads(text)
        for number in range(1, 21):
            for key, channel in configuration["scene%d" % number].items():
                if key != "name" and kept["scene%d" % number].get(key, {}).get("filePath") != channel["filePath"]:
                    fail("the configuration lost scene%d.%s:\n%s" % (number, key, text[:500]))

    # Third start: the directory chooser is opened from the library. While it is open the
    # window takes no input (the firmware button does nothing), and closing the window
    # quits at once, without waiting for the chooser's answer.
    if 3 in parts:
        if 1 not in parts and 2 not in parts:
            os.makedirs(data_folder, exist_ok=True)
            with open(configuration_path, "w") as stored:
                json.dump(registered, stored)
        kolvex, output = start_kolvex()
        window.find()
        wait_until("the main screen with the sync button", lambda: green(window.pixel(*sync)), 20)
        buttons_y = 100 + (HEIGHT - 110) - 50 + 25
        window.click(10 + 300 - 60 + 25, buttons_y)  # add a folder

        def chooser_lines():
            if not os.path.exists(chooser_log):
                return []
            with open(chooser_log) as logged:
                return logged.read().split("\n")

        started = wait_until("the directory chooser", lambda: [l for l in chooser_lines() if l.startswith("started ")], 15)
        window.click(10 + 25, buttons_y)  # the firmware button
        # Then the window is made larger: the program handles the display's events in order,
        # so once the sync button shows at its new place, the click has been handled too, and
        # a dialog it opened would be there.
        window.xdotool("windowsize", window.id, WIDTH + 100, HEIGHT + 60)
        wait_until("the layout of the larger window", lambda: green(window.pixel(sync[0] + 100, sync[1] + 60)), 20)
        screenshot("9-chooser-open")
        if len(visible_windows(kolvex)) != 1:
            fail("a window opened while the directory chooser was open")
        window.close()
        expect_clean_exit(kolvex, output, 15, "after its window was closed with the directory chooser open")
        chooser_process = started[0].split()[1]

        def chooser_stopped():
            try:
                with open("/proc/%s/stat" % chooser_process) as stat:
                    return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True

        wait_until("the chooser to be stopped", chooser_stopped, 10)
        if "answered" in chooser_lines():
            fail("the chooser was waited for")
    print("main road passed", flush=True)
except Failure as failure:
    print("FAILED: %s" % failure, flush=True)
    raise SystemExit(1)
finally:
    for process in reversed(processes):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
    shutil.rmtree(workspace, ignore_errors=True)
