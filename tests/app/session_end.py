#!/usr/bin/python3
"""Every way a session ends keeps the user's work and the device's: a sample dropped on a pad
reaches configuration.json within a few seconds without any quit, and survives SIGTERM (a
logout or shutdown), SIGHUP and the X server going away. SIGTERM and the X server going
away during a transfer (a synchronisation, a firmware update) wait for it; a transfer that
fails while a quit waits is seen (in its dialog after a close, on the standard error after
SIGTERM); the X server going away while the program starts ends it without a crash; a save
that fails after start is shown once, and once more by a close with the change unsaved; a
change made to the file from outside survives a quit. Runs the real program, each case on
an Xvfb display of its own."""

import argparse
import ctypes
import errno
import json
import os
import shutil
import signal
import struct
import subprocess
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

SKIPPED = 77  # what CTest takes for a skip (SKIP_RETURN_CODE)
DISPLAY_LOST = 1  # the program's status when it ends for want of its display, as Xlib's own end
REGISTERED = {"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"}
SYNC = (WIDTH - 160 + 12, HEIGHT - 50 + 20)  # beside the sync button's text
FIRMWARE = (10 + 25, 100 + (HEIGHT - 110) - 50 + 25)  # the sidebar's firmware button
FIRST_SAMPLE = (10 + 50 + 120, 100 + 50 + 50 + 25)  # the first starter-pack sample in the library
STRIP = min((WIDTH - 320 - 30) // 3, 400)
# The channel strips of the scene editor, left to right, and where a drop lands on them.
TARGETS = [("channelPad2", 310 + STRIP + 20), ("channelPad1", 310 + 10), ("channelSensor", 310 + 2 * STRIP + 30)]
DROP_Y = 100 + 80 + (HEIGHT - 150 - 100) // 2
TOLD_FAILURE = "Kolvex: the synchronisation failed: "  # how a failure no dialog shows is told
LONG_CHANNEL = {"name": "Long", "volume": 100.0, "threshold": 10, "sensitivity": 20, "gain": 1.0}


class Skip(Exception):
    pass


def not_connected_red(colour):
    r, g, b = colour
    return r > 140 and g < 90 and b < 130


def stored(path):
    """configuration.json as it is now, or None."""
    try:
        with open(path) as configuration:
            return json.load(configuration)
    except (OSError, ValueError):
        return None


def stored_channel(path, key):
    """scene1's channel of that key as configuration.json holds it now, or None."""
    return (stored(path) or {}).get("scene1", {}).get(key)


def long_configuration(workspace, case, scenes):
    """Registered, with a long silent sample (written here) on every channel of those scenes:
    a synchronisation of them takes a while."""
    sample = os.path.join(workspace, case + ".wav")
    write_silent_wav(sample, 20)
    configuration = dict(REGISTERED)
    for number in scenes:
        configuration["scene%d" % number] = {
            key: dict(LONG_CHANNEL, filePath=sample) for key in ("channelPad1", "channelPad2", "channelSensor")}
    return configuration


class Session:
    """One case's display, folders and program (and device, when it has one)."""

    def __init__(self, case, workspace, configuration=REGISTERED):
        self.folder = os.path.join(workspace, case)
        self.server, display = start_xvfb()
        self.environment = dict(os.environ)
        self.environment["DISPLAY"] = display
        self.environment["HOME"] = os.path.join(self.folder, "home")
        self.environment["XDG_CONFIG_HOME"] = os.path.join(self.folder, "config")
        self.environment["KOLVEX_PORTS_FOLDER_ONLY"] = "1"
        os.makedirs(self.environment["HOME"])
        self.data_folder = os.path.join(self.environment["XDG_CONFIG_HOME"], "PrynTrigger", "Kolvex")
        os.makedirs(self.data_folder)
        self.path = os.path.join(self.data_folder, "configuration.json")
        if configuration is not None:
            with open(self.path, "w") as written:
                json.dump(configuration, written)
        self.program, self.output = None, []
        self.simulator, self.events = None, []
        self.window = Window(self.environment)

    def start_simulator(self, *arguments):
        self.simulator, self.events = start_simulator(options.simulator, self.data_folder, self.environment, *arguments)
        wait_until("the simulated device", lambda: any(e.get("event") == "plugged" for e in self.events), 20)

    def start(self, run_dir=None, wrapper=()):
        self.program, self.output = start_program(options.kolvex, run_dir or options.run_dir, self.environment, wrapper)

    def start_with_device(self, *simulator_arguments, run_dir=None):
        """The simulated device, then the program, up to its main screen showing the device."""
        self.start_simulator(*simulator_arguments)
        self.start(run_dir)
        self.main_screen(connected=True)

    def main_screen(self, connected=False):
        self.window.find()
        if connected:
            wait_until("the sync button", lambda: green(self.window.pixel(*SYNC)), 30)
        else:
            wait_until("the main screen", lambda: not_connected_red(self.window.pixel(*SYNC)), 30)

    def count(self, event, **fields):
        return sum(1 for e in self.events if e.get("event") == event and all(e.get(k) == v for k, v in fields.items()))

    def end_of_program(self, seconds, what="the program to end"):
        wait_until(what, lambda: self.program.poll() is not None, seconds)
        return self.program.returncode

    def text(self):
        return "".join(self.output)

    def close(self):
        for process in (self.program, self.simulator, self.server):
            if process is not None:
                stop(process)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is Failure:
            print(self.text()[-3000:])
        self.close()
        return False


def drop(session, key, left):
    """Drops the first starter-pack sample on a strip of scene 1 and waits until it shows
    there: the strip's title moves to its top, which the drag image, following the pointer
    lower down, never covers."""
    title = (left + 20, 100 + 80 + 30, STRIP - 40, 50)
    before = session.window.snapshot(*title)
    session.window.drag(FIRST_SAMPLE, (left + STRIP // 2, DROP_Y))
    wait_until("the sample on " + key, lambda: session.window.snapshot(*title) != before, 20, 0.01)


def expect_status(status, expected, when=""):
    if status != expected:
        fail("ended with %d, not %d%s" % (status, expected, when))


def drop_and_hold(session):
    """Drops the first starter-pack sample on a strip of scene 1 and holds the program still
    (SIGSTOP) as soon as the sample shows: the program saves a change a second or two after
    it, and what comes next is to meet the change unsaved, however busy the machine. Gives
    the channel's key, or None when every drop was saved before it could be held (the
    program then runs)."""
    for key, left in TARGETS:
        drop(session, key, left)
        session.program.send_signal(signal.SIGSTOP)
        if not stored_channel(session.path, key):
            return key
        session.program.send_signal(signal.SIGCONT)
        print("%s was saved before it could be held; once more with the next channel" % key)
    return None


def run_drop_case(case, workspace):
    """A sample dropped on a pad, then no end (the save a few seconds later), or an end that
    comes while the change is unsaved."""
    with Session(case, workspace) as session:
        session.start()
        session.main_screen()
        if case == "no quit":
            key = TARGETS[0][0]
            drop(session, *TARGETS[0])
            wait_until("scene1.%s in configuration.json" % key, lambda: stored_channel(session.path, key), 60)
            if session.program.poll() is not None:
                fail("the program ended (%s)" % session.program.returncode)
            return

        key = drop_and_hold(session)
        if key is None:
            fail("every change was saved before the session could end")
        ended_at = time.monotonic()
        # The end comes while it is held; it meets the end first when it goes on.
        if case == "SIGTERM":
            session.program.send_signal(signal.SIGTERM)
        elif case == "SIGHUP":
            session.program.send_signal(signal.SIGHUP)
        else:
            session.server.terminate()
            session.server.wait()
        session.program.send_signal(signal.SIGCONT)
        status = session.end_of_program(60)
        print("%s: ended with %d after %.1f s" % (case, status, time.monotonic() - ended_at))
        expect_status(status, 0 if case in ("SIGTERM", "SIGHUP") else DISPLAY_LOST)
        if not stored_channel(session.path, key):
            fail("configuration.json has no scene1.%s" % key)


def run_transfer_case(case, workspace):
    """Every channel of scenes 2 to 20 holds a long sample: the synchronisation takes a
    while. The end comes once the first scene has reached the device; the program goes on
    until the transfer has ended (after SIGTERM with its window at work), then ends as for
    any quit. The X server's end meets a change dropped on scene 1 unsaved; it is saved
    after the transfer."""
    with Session(case, workspace, long_configuration(workspace, case, range(2, 21))) as session:
        session.start_with_device()

        key = None
        if case == "X server ended during a synchronisation":
            key = drop_and_hold(session)
            if key is None:
                key = TARGETS[-1][0]
                session.program.send_signal(signal.SIGSTOP)
            # Taken in when it goes on: the synchronisation starts before the change is saved.
            session.window.click(*SYNC)
            session.program.send_signal(signal.SIGCONT)
        else:
            session.window.click(*SYNC)

        wait_until("the first scene record", lambda: session.count("scene") >= 1, 120)
        session.program.send_signal(signal.SIGSTOP)
        at_end = session.count("scene")
        if at_end >= 20:
            fail("the transfer ended before the session")
        if key is not None:
            print("%s: the change was %s when the X server ended" %
                  (case, "already saved" if stored_channel(session.path, key) else "unsaved"))
            session.server.terminate()
            session.server.wait()
        else:
            session.program.send_signal(signal.SIGTERM)
        session.program.send_signal(signal.SIGCONT)

        wait_until("a scene record after the end", lambda: session.count("scene") > at_end or session.program.poll() is not None, 120)
        if session.program.poll() is not None:
            fail("the program ended (%d) during the transfer" % session.program.returncode)
        if key is None:
            # SIGTERM leaves the window at work meanwhile: made larger now, it shows its new
            # layout (a program that quit at once and waited for the transfer in its end would not).
            session.window.xdotool("windowsize", session.window.id, WIDTH + 100, HEIGHT + 60)
            wait_until("the layout of the larger window", lambda: session.count("scene") >= 20 or
                       green(session.window.pixel(SYNC[0] + 100, SYNC[1] + 60)), 60)
            if session.count("scene") >= 20:
                fail("the transfer ended before the window was seen at work")
        status = session.end_of_program(300, "the transfer and the program to end")
        tracks = [e for e in session.events if e.get("event") == "track"]
        if session.count("scene") != 20 or len(tracks) != 60 or not all(t["crcMatches"] for t in tracks):
            fail("the device received %d scenes and %d tracks" % (session.count("scene"), len(tracks)))
        expect_status(status, DISPLAY_LOST if key is not None else 0)
        if TOLD_FAILURE in session.text():
            fail("a failure was told")
        if key is not None and not stored_channel(session.path, key):
            fail("configuration.json has no scene1.%s" % key)


def run_firmware_case(case, workspace):
    """The X server ends during a firmware update of twenty blocks: the device receives the
    whole image and starts it, and the change dropped before is saved."""
    with Session(case, workspace) as session:
        start_folder = os.path.join(session.folder, "start")
        os.makedirs(start_folder)
        os.symlink(os.path.join(os.path.abspath(options.run_dir), "SampleTracks"), os.path.join(start_folder, "SampleTracks"))
        image = bytes((i * 7) & 255 for i in range(20 * 8192))
        with open(os.path.join(start_folder, "firmware.bin"), "wb") as written:
            written.write(image)
        session.start_with_device("--version", "1.1", "--reboot-delay", "50", run_dir=start_folder)
        key = TARGETS[1][0]
        drop(session, *TARGETS[1])

        session.window.click(*FIRMWARE)
        info = wait_until("the firmware information dialog", lambda: session.window.others(session.program), 20)
        x, y, width, height = session.window.geometry(info[0])
        session.window.click(x - session.window.origin[0] + width - 115 + 52, y - session.window.origin[1] + height - 50 + 20)
        wait_until("the first firmware block", lambda: session.count("received", command="firmwareBlock") >= 1, 60)
        session.server.terminate()
        session.server.wait()
        at_end = session.count("received", command="firmwareBlock")
        if at_end >= 20:
            fail("the update ended before the X server")

        status = session.end_of_program(300, "the update and the program to end")
        transfers = [e for e in session.events if e.get("event") == "firmwareTransfer"]
        if len(transfers) != 1 or transfers[0]["blocks"] != 20 or not transfers[0]["imageChecksumMatches"]:
            fail("the device received %s" % transfers)
        if session.count("firmwareInstalled") != 1:
            fail("the device was not told to start the new firmware")
        expect_status(status, DISPLAY_LOST)
        if not stored_channel(session.path, key):
            fail("configuration.json has no scene1.%s" % key)


def run_failed_transfer_case(case, workspace):
    """The device goes away during a synchronisation for which a quit waits. Closed from the
    window, the program stays with the failure in its dialog until the user closes again;
    SIGTERM ends it, with the failure on the standard error."""
    with Session(case, workspace, long_configuration(workspace, case, range(1, 21))) as session:
        session.start_with_device()
        session.window.click(*SYNC)
        wait_until("the first scene record", lambda: session.count("scene") >= 1, 120)
        if case.startswith("closed"):
            session.window.close()
        else:
            session.program.send_signal(signal.SIGTERM)
        session.simulator.stdin.write("unplug\n")
        session.simulator.stdin.flush()

        if case.startswith("closed"):
            # The failing tick gives the port back to the device monitor, which then finds the
            # device gone: the main window turns its button red only while the program goes on.
            wait_until("the sync button to turn red after the failure",
                       lambda: session.program.poll() is not None or not_connected_red(session.window.pixel(*SYNC)), 60)
            if session.program.poll() is not None:
                fail("the program ended (%d) with the failure unseen" % session.program.returncode)
            if TOLD_FAILURE in session.text():
                fail("the failure went to the standard error, not the window")
            session.window.close()
            status = session.end_of_program(60, "the program to end at the second close")
            expect_status(status, 0)
        else:
            status = session.end_of_program(120)
            expect_status(status, 0)
            if TOLD_FAILURE + "Error " not in session.text():
                fail("the failure was not told on the standard error")
        if session.count("scene") >= 20:
            fail("the synchronisation did not fail")


def run_start_case(case, workspace):
    """The X server ends while the program starts (before it, while it opens the display,
    while it makes its window, just after): each time a clean end for want of the display,
    never a crash, and the settings as they were."""
    for delay in (0.0, 0.02, 0.05, 0.08, 0.11, 0.15, 0.2, 0.25, 0.3, 0.45, 0.7):
        with Session("%s %.2f" % (case, delay), workspace) as session:
            if delay == 0.0:
                session.server.terminate()
                session.server.wait()
            session.start()
            if delay > 0.0:
                time.sleep(delay)  # where the end falls, not a wait for anything
                session.server.terminate()
                session.server.wait()
            status = session.end_of_program(60)
            print("%s after %.2f s: ended with %d" % (case, delay, status))
            expect_status(status, DISPLAY_LOST, " after %.2f s" % delay)
            kept = stored(session.path) or {}
            if any(kept.get(k) != v for k, v in REGISTERED.items()):
                fail("the settings changed: %s" % kept)


class CreationWatch:
    """The names of the files made in a folder since the watch began (inotify)."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, os.fsencode(folder), 0x100) < 0:  # IN_CREATE
            fail("cannot watch %s: %s" % (folder, os.strerror(ctypes.get_errno())))
        self.names = []

    def created(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            data = b""
        while data:
            length = struct.unpack_from("iIII", data)[3]
            self.names.append(data[16:16 + length].rstrip(b"\0").decode())
            data = data[16 + length:]
        return self.names

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        os.close(self.fd)
        return False


def on_a_small_tmpfs(session, content):
    """The wrapper that starts the program in a mount namespace of its own, where the
    settings' folder is a small tmpfs holding `content` as configuration.json; as root, or
    as root of a user namespace. Skips the case where neither can be made."""
    original = os.path.join(session.folder, "original.json")
    with open(original, "w") as written:
        json.dump(content, written)
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    mount = 'mount -t tmpfs -o size=256k kolvex "$1"'
    probe = subprocess.run([*namespace, "sh", "-c", mount, "sh", session.data_folder], capture_output=True, text=True,
                           check=False)
    if probe.returncode != 0:
        raise Skip("no private mount namespace with a tmpfs here: " + probe.stderr.strip())
    return [*namespace, "sh", "-c", mount + ' && cp "$2" "$1/configuration.json" && exec "$3"', "sh",
            session.data_folder, original]


def fill(folder):
    filler = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        while True:
            os.write(filler, b"\0" * 4096)
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(filler)


def run_full_disk_case(case, workspace):
    """The settings' folder is a small file system, which fills after start: the first failed
    save of a change is shown in a message, the attempts after it are not; a close with the
    change unsaved shows it once more, and the program ends once the message is closed."""
    with Session(case, workspace, configuration=None) as session:
        session.start(wrapper=on_a_small_tmpfs(session, REGISTERED))
        session.main_screen()
        inside = "/proc/%d/root%s" % (session.program.pid, session.data_folder)  # as the program sees it
        with CreationWatch(inside) as watch:
            fill(inside)
            key = TARGETS[1][0]
            drop(session, *TARGETS[1])

            def message():
                return [w for w in session.window.others(session.program) if session.window.name(w) == "Settings"]

            first = wait_until("the message that the save failed", message, 30)
            if "No space left on device" not in session.text():
                fail("the reason was not told")
            session.window.press(first[0], "Return")
            wait_until("the message to close", lambda: not session.window.others(session.program), 20)

            # Every later attempt fails as well, silently: a message it showed would be up
            # before the attempt after it begins (each waits for a look on the message thread,
            # which shows a message posted before it first).
            def attempts():
                return [n for n in watch.created() if n.startswith("configuration.json.tmp-")]

            seen = len(attempts())
            wait_until("two more attempts to save", lambda: len(attempts()) >= seen + 2, 60)
            if session.window.others(session.program):
                fail("a later failed attempt was shown again")
            if session.program.poll() is not None:
                fail("the program ended (%d)" % session.program.returncode)

        session.window.close()
        again = wait_until("the message at the close", message, 30)
        kept = stored(os.path.join(inside, "configuration.json")) or {}
        if any(kept.get(k) != v for k, v in REGISTERED.items()) or stored_channel(os.path.join(inside, "configuration.json"), key):
            fail("the settings file holds %s" % kept)
        session.window.press(again[0], "Return")
        expect_status(session.end_of_program(60, "the program to end once the message is closed"), 0)


def run_outside_change_case(case, workspace):
    """The file is changed from outside while the program sits idle: a quit by SIGTERM and
    a close from the window both leave that change in the file. The file is the program's
    own from an earlier start, so that the program has nothing of its own to add."""
    for end in ("SIGTERM", "close"):
        with Session("%s %s" % (case, end), workspace) as session:
            session.start()
            session.main_screen()
            session.program.send_signal(signal.SIGTERM)
            if session.end_of_program(60) != 0 or "machineUuid" not in (stored(session.path) or {}):
                fail("the first start did not end with its settings written")

            session.start()
            session.main_screen()
            changed = dict(stored(session.path), scene1={"name": "Changed outside"})
            with open(session.path + ".new", "w") as written:
                json.dump(changed, written)
            os.replace(session.path + ".new", session.path)
            if end == "SIGTERM":
                session.program.send_signal(signal.SIGTERM)
            else:
                session.window.close()
            status = session.end_of_program(60)
            expect_status(status, 0, " after " + end)
            if stored(session.path) != changed:
                fail("after %s the file holds %s" % (end, stored(session.path)))


CASES = {
    "no quit": run_drop_case,
    "SIGTERM": run_drop_case,
    "SIGHUP": run_drop_case,
    "X server ended": run_drop_case,
    "SIGTERM during a synchronisation": run_transfer_case,
    "X server ended during a synchronisation": run_transfer_case,
    "X server ended during a firmware update": run_firmware_case,
    "closed during a synchronisation that fails": run_failed_transfer_case,
    "SIGTERM during a synchronisation that fails": run_failed_transfer_case,
    "X server ended at start": run_start_case,
    "a full disk after start": run_full_disk_case,
    "the file changed from outside": run_outside_change_case,
}

workspace = tempfile.mkdtemp(prefix="kolvex-session-end-")
failures, skipped = [], []
try:
    for case in options.case or CASES:
        try:
            CASES[case](case, workspace)
            print("%s: passed" % case, flush=True)
        except Skip as skip:
            print("%s: SKIPPED: %s" % (case, skip), flush=True)
            skipped.append(case)
        except Failure as failure:
            print("%s: FAILED: %s" % (case, failure), flush=True)
            failures.append(case)
finally:
    shutil.rmtree(workspace, ignore_errors=True)
if failures:
    print("FAILED: " + ", ".join(failures))
    raise SystemExit(1)
if skipped:
    raise SystemExit(SKIPPED)
print("session end passed")
