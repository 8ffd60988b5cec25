#!/usr/bin/python3
"""A session that ends without the window being closed keeps its work: a sample dropped on
a pad reaches configuration.json within a few seconds without any quit, and survives
SIGTERM (a logout or shutdown), SIGHUP and the X server going away. SIGTERM during a
synchronisation waits for the transfer, as closing the window does. Runs the real program,
each case on an Xvfb display of its own."""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_driver import (WIDTH, HEIGHT, Failure, Window, fail, green, start_program, start_simulator,  # noqa: E402
                           start_xvfb, stop, wait_until, write_silent_wav)

parser = argparse.ArgumentParser()
parser.add_argument("--kolvex", required=True)
parser.add_argument("--simulator", required=True)
parser.add_argument("--run-dir", required=True)
parser.add_argument("--case", action="append", help="run only these cases")
options = parser.parse_args()

REGISTERED = {"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"}
SYNC = (WIDTH - 160 + 12, HEIGHT - 50 + 20)  # beside the sync button's text
FIRST_SAMPLE = (10 + 50 + 120, 100 + 50 + 50 + 25)  # the first starter-pack sample in the library
STRIP = min((WIDTH - 320 - 30) // 3, 400)
# The channel strips of the scene editor, left to right, and where a drop lands on them.
TARGETS = [("channelPad2", 310 + STRIP + 20), ("channelPad1", 310 + 10), ("channelSensor", 310 + 2 * STRIP + 30)]
DROP_Y = 100 + 80 + (HEIGHT - 150 - 100) // 2


def not_connected_red(colour):
    r, g, b = colour
    return r > 140 and g < 90 and b < 130


def stored_channel(path, key):
    """scene1's channel of that key as configuration.json holds it now, or None."""
    try:
        with open(path) as stored:
            return json.load(stored).get("scene1", {}).get(key)
    except (OSError, ValueError):
        return None


def case_environment(case, workspace, display):
    environment = dict(os.environ)
    environment["DISPLAY"] = display
    environment["HOME"] = os.path.join(workspace, case, "home")
    environment["XDG_CONFIG_HOME"] = os.path.join(workspace, case, "config")
    environment["KOLVEX_PORTS_FOLDER_ONLY"] = "1"
    os.makedirs(environment["HOME"])
    data_folder = os.path.join(environment["XDG_CONFIG_HOME"], "PrynTrigger", "Kolvex")
    os.makedirs(data_folder)
    return environment, data_folder


def run_case(case, workspace):
    if case == "SIGTERM during a synchronisation":
        return run_transfer_case(case, workspace)
    server, display = start_xvfb()
    environment, data_folder = case_environment(case, workspace, display)
    path = os.path.join(data_folder, "configuration.json")
    with open(path, "w") as stored:
        json.dump(REGISTERED, stored)

    program, output = start_program(options.kolvex, options.run_dir, environment)
    try:
        window = Window(environment)
        window.find()
        wait_until("the main screen", lambda: not_connected_red(window.pixel(*SYNC)), 30)

        for key, left in TARGETS:
            # The strip's title moves to its top once the strip holds a sample: the drag image,
            # which follows the pointer lower down, never covers that part.
            title = (left + 20, 100 + 80 + 30, STRIP - 40, 50)
            before = window.snapshot(*title)
            window.drag(FIRST_SAMPLE, (left + STRIP // 2, DROP_Y))
            wait_until("the sample on " + key, lambda: window.snapshot(*title) != before, 20, 0.01)

            if case == "no quit":
                wait_until("scene1.%s in configuration.json" % key, lambda: stored_channel(path, key), 60)
                if program.poll() is not None:
                    fail("the program ended (%s)" % program.returncode)
                return

            # Held still as soon as the sample shows: the program saves a change a second or
            # two after it, and the session is to end before that, however busy the machine.
            program.send_signal(signal.SIGSTOP)
            if stored_channel(path, key):
                # Saved on its own before the session could end: the end itself is not tried.
                program.send_signal(signal.SIGCONT)
                print("%s: %s was saved before the session ended; once more with the next channel" % (case, key))
                continue
            ended_at = time.monotonic()
            # The end comes while it is held; it meets the end first when it goes on.
            if case == "SIGTERM":
                program.send_signal(signal.SIGTERM)
            elif case == "SIGHUP":
                program.send_signal(signal.SIGHUP)
            else:
                server.terminate()
                server.wait()
            program.send_signal(signal.SIGCONT)
            wait_until("the program to end", lambda: program.poll() is not None, 60)
            print("%s: ended with %d after %.1f s" % (case, program.returncode, time.monotonic() - ended_at))
            if case in ("SIGTERM", "SIGHUP") and program.returncode != 0:
                fail("ended with %d, not through the quit" % program.returncode)
            if program.returncode < 0:
                fail("killed by signal %d" % -program.returncode)
            if not stored_channel(path, key):
                fail("configuration.json has no scene1.%s" % key)
            return
        fail("every change was saved before the session could end")
    except Failure:
        print("".join(output)[-3000:])
        raise
    finally:
        stop(program)
        stop(server)


def run_transfer_case(case, workspace):
    """Every channel holds a long sample; SIGTERM comes once the first scene has reached the
    device. The program goes on until the transfer has ended, then quits as for any quit."""
    server, display = start_xvfb()
    environment, data_folder = case_environment(case, workspace, display)
    simulator, events = start_simulator(options.simulator, data_folder, environment)
    program, output = None, []
    try:
        wait_until("the simulated device", lambda: any(e.get("event") == "plugged" for e in events), 20)
        long_sample = os.path.join(workspace, case, "Long.wav")
        write_silent_wav(long_sample, 20)
        configuration = dict(REGISTERED)
        for number in range(1, 21):
            configuration["scene%d" % number] = {
                key: {"filePath": long_sample, "name": "Long", "volume": 100.0, "threshold": 10, "sensitivity": 20,
                      "gain": 1.0} for key in ("channelPad1", "channelPad2", "channelSensor")}
        with open(os.path.join(data_folder, "configuration.json"), "w") as stored:
            json.dump(configuration, stored)

        program, output = start_program(options.kolvex, options.run_dir, environment)
        window = Window(environment)
        window.find()
        wait_until("the sync button", lambda: green(window.pixel(*SYNC)), 30)

        def scenes_sent():
            return sum(1 for e in events if e.get("event") == "scene")

        window.click(*SYNC)
        wait_until("the first scene record", lambda: scenes_sent() >= 1, 120)
        program.send_signal(signal.SIGTERM)
        at_signal = scenes_sent()
        wait_until("a scene record after SIGTERM", lambda: scenes_sent() > at_signal or program.poll() is not None, 120)
        if program.poll() is not None:
            fail("the program ended (%d) during the transfer" % program.returncode)
        if at_signal >= 20:
            fail("the transfer ended before SIGTERM")
        wait_until("twenty scene records", lambda: scenes_sent() >= 20 or program.poll() is not None, 300)
        wait_until("the program to end", lambda: program.poll() is not None, 60)
        if scenes_sent() != 20:
            fail("the device received %d scenes" % scenes_sent())
        if program.returncode != 0:
            fail("ended with %d" % program.returncode)
    except Failure:
        print("".join(output)[-3000:])
        raise
    finally:
        if program is not None:
            stop(program)
        stop(simulator)
        stop(server)


workspace = tempfile.mkdtemp(prefix="kolvex-session-end-")
failures = []
try:
    for case in options.case or ["no quit", "SIGTERM", "SIGHUP", "X server ended", "SIGTERM during a synchronisation"]:
        try:
            run_case(case, workspace)
            print("%s: passed" % case, flush=True)
        except Failure as failure:
            print("%s: FAILED: %s" % (case, failure), flush=True)
            failures.append(case)
finally:
    shutil.rmtree(workspace, ignore_errors=True)
if failures:
    print("FAILED: " + ", ".join(failures))
    raise SystemExit(1)
print("session end passed")
