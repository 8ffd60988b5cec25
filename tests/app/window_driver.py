"""Driving the real program in its window: its own Xvfb display, xdotool input, screen
pixels and its main window's place on the screen; the simulated device beside it, and a
long silent sample for a synchronisation that takes a while."""

import json
import os
import subprocess
import threading
import time

WIDTH, HEIGHT = 1300, 800


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def wait_until(what, predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    fail("timed out after %d s waiting for %s" % (timeout, what))


def start_xvfb():
    """A display of its own, with no window manager; gives the process and its name. The
    framework offers WM_DELETE_WINDOW only when its atoms exist before the program starts:
    they are made here, so that Window.close works."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-noreset", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(read_end)
    name = ":" + number.decode().strip()
    from Xlib import display as xdisplay
    connection = xdisplay.Display(name)
    connection.intern_atom("WM_PROTOCOLS")
    connection.intern_atom("WM_DELETE_WINDOW")
    connection.sync()
    connection.close()
    return server, name


def green(colour):
    """The sync button's green, told apart broadly: the look shades button colours a little."""
    r, g, b = colour
    return g > 150 and r < 120 and b < 140


class Window:
    """The program's main window on a display."""

    def __init__(self, environment):
        self.environment = environment
        self.id, self.origin = None, (0, 0)
        self.connection = None

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=self.environment, capture_output=True, text=True,
                              check=False)

    def area(self, x, y, width, height):
        """The raw pixels of a part of the window's content."""
        return subprocess.run(["import", "-window", "root", "-crop",
                               "%dx%d+%d+%d" % (width, height, self.origin[0] + x, self.origin[1] + y),
                               "-depth", "8", "rgb:-"], env=self.environment, capture_output=True, check=False).stdout

    def snapshot(self, x, y, width, height):
        """The pixels of a part of the window's content straight from the X server, in the
        server's own format: far quicker than a screenshot, to see a change as soon as it is
        drawn."""
        from Xlib import X, display as xdisplay
        if self.connection is None:
            self.connection = xdisplay.Display(self.environment["DISPLAY"])
        root = self.connection.screen().root
        return root.get_image(self.origin[0] + x, self.origin[1] + y, width, height, X.ZPixmap, 0xffffffff).data

    def pixel(self, x, y):
        data = self.area(x, y, 1, 1)
        return tuple(data[:3]) if len(data) >= 3 else (0, 0, 0)

    def find(self):
        """Waits for the main window: while it is built, the framework maps it for a moment at
        another size and may replace it; the one to drive stays mapped at its content size."""
        seen = {}

        def main_window():
            for candidate in self.xdotool("search", "--onlyvisible", "--name", "^Kolvex$").stdout.split():
                shape = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", candidate).stdout.split())
                if "WIDTH" in shape:
                    seen["size"] = (int(shape["WIDTH"]), int(shape["HEIGHT"]))
                    if seen["size"] == (WIDTH, HEIGHT):
                        return int(candidate), (int(shape["X"]), int(shape["Y"]))
            return None

        deadline = time.monotonic() + 30
        found, previous = None, None
        while time.monotonic() < deadline:
            found = main_window()
            if found is not None and found == previous:
                break
            previous = found
            time.sleep(0.25)
        if found is None or found != previous:
            fail("no window of %dx%d; last seen %s" % (WIDTH, HEIGHT, seen.get("size")))
        self.id, self.origin = found
        self.xdotool("windowfocus", "--sync", self.id)

    def close(self):
        """Asks the window to close, as its title bar's close button does."""
        from Xlib import X, display as xdisplay, protocol
        connection = xdisplay.Display(self.environment["DISPLAY"])
        target = connection.create_resource_object("window", self.id)
        protocols = connection.intern_atom("WM_PROTOCOLS")
        delete = connection.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=target, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        target.send_event(event, event_mask=X.NoEventMask)
        # A round trip, not just a flush: closed right after a flush, the connection lost its
        # request now and then on a loaded machine.
        connection.sync()
        connection.close()

    def others(self, program):
        """The program's visible windows but this one (its dialogs and messages), by id."""
        found = self.xdotool("search", "--onlyvisible", "--pid", program.pid).stdout.split()
        return [int(w) for w in found if int(w) != self.id]

    def name(self, window_id):
        return self.xdotool("getwindowname", window_id).stdout.strip()

    def press(self, window_id, key):
        """A key pressed in a window of the program, which takes the focus for it."""
        self.xdotool("windowfocus", "--sync", window_id)
        self.xdotool("key", key)

    def geometry(self, window_id):
        """Where a window of the display is, as x, y, width and height of the screen."""
        shape = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", window_id).stdout.split())
        return int(shape["X"]), int(shape["Y"]), int(shape["WIDTH"]), int(shape["HEIGHT"])

    def click(self, x, y):
        self.xdotool("mousemove", self.origin[0] + x, self.origin[1] + y)
        time.sleep(0.1)
        self.xdotool("click", 1)

    def drag(self, start, end, steps=12):
        """The framework's own drag and drop: press, move in steps, release."""
        self.xdotool("mousemove", self.origin[0] + start[0], self.origin[1] + start[1])
        time.sleep(0.2)
        self.xdotool("mousedown", 1)
        time.sleep(0.2)
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i // steps
            y = start[1] + (end[1] - start[1]) * i // steps
            self.xdotool("mousemove", self.origin[0] + x, self.origin[1] + y)
            time.sleep(0.05)
        time.sleep(0.3)
        self.xdotool("mouseup", 1)


def start_program(executable, run_dir, environment, wrapper=()):
    """Starts the program from its run folder, through a wrapper command when one is given
    (which execs it); gives it and the list its output goes to."""
    program = subprocess.Popen([*wrapper, os.path.abspath(executable)], cwd=run_dir, env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(program.stdout), daemon=True).start()
    return program, lines


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_simulator(executable, data_folder, environment, *arguments):
    """Starts the device simulator on COM3, with further options when given; gives it and the
    list its JSON events go to."""
    simulator = subprocess.Popen([executable, "--data-folder", data_folder, "--com", "3", *arguments],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env=environment, text=True)
    events = []

    def read_simulator():
        for line in simulator.stdout:
            try:
                events.append(json.loads(line))
            except ValueError:
                pass

    threading.Thread(target=read_simulator, daemon=True).start()
    return simulator, events


def write_silent_wav(path, seconds):
    """A 44.1 kHz 16-bit stereo WAV file: long enough, it makes a synchronisation take a while."""
    frames = int(44100 * seconds)
    data = b"\x01\x00\xff\xff" * frames
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
    header += (1).to_bytes(2, "little") + (2).to_bytes(2, "little") + (44100).to_bytes(4, "little")
    header += (44100 * 4).to_bytes(4, "little") + (4).to_bytes(2, "little") + (16).to_bytes(2, "little")
    with open(path, "wb") as wav:
        wav.write(header + b"data" + len(data).to_bytes(4, "little") + data)
