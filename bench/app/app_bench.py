#!/usr/bin/python3
"""Start-up and idle figures of the real program on its own Xvfb display.

1. Time from start to the first painted window and resident memory when idle.
2. CPU of the idle main screen (a registered user) over 60 s, per thread, side by side with
   a minimal JUCE window built with the same library and settings, once without a sound
   server and once with a PulseAudio server playing into a null sink (started here when
   pulseaudio is installed; the sound server's own share is printed too).

    /usr/bin/python3 bench/app/app_bench.py build/run/Kolvex [runs]
        [--reference build/bench/app/MinimalWindow] [--seconds 60]
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("program")
parser.add_argument("runs", nargs="?", type=int, default=5)
parser.add_argument("--reference", help="the minimal window (default: bench/app/MinimalWindow of the same build)")
parser.add_argument("--seconds", type=float, default=60.0, help="length of each idle measurement")
arguments = parser.parse_args()

program = os.path.abspath(arguments.program)
reference = os.path.abspath(arguments.reference or os.path.join(
    os.path.dirname(os.path.dirname(program)), "bench", "app", "MinimalWindow"))
ticks = os.sysconf("SC_CLK_TCK")


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "2800x1000x24", "-nolisten", "tcp"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        number += os.read(read_end, 16)
    os.close(read_end)
    return server, ":" + number.decode().strip()


def window_of(environment, name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], env=environment,
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def painted(environment, name):
    """True once the window is mapped and its content shows the dark background."""
    window = window_of(environment, name)
    if window is None:
        return False
    geometry = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], env=environment, capture_output=True, text=True).stdout.split())
    if "X" not in geometry:
        return False
    x, y = int(geometry["X"]) + 600, int(geometry["Y"]) + 700
    pixel = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "rgb:-"],
                           env=environment, capture_output=True).stdout
    return pixel[:3] == bytes([0x18, 0x18, 0x18])


def wait_painted(environment, name, begin, limit=30):
    while not painted(environment, name):
        if time.monotonic() - begin > limit:
            raise SystemExit("no %s window within %d s" % (name, limit))
        time.sleep(0.01)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def thread_cpu_seconds(pid):
    """CPU seconds per thread, from the scheduler's nanosecond counts. Threads are named by
    their name and id; the main thread is "main"."""
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                name = comm.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as schedstat:
                seconds = int(schedstat.read().split()[0]) / 1e9
        except OSError:
            continue
        result["main" if int(tid) == pid else "%s [%s]" % (name, tid)] = seconds
    return result


def resident_megabytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0


def start_sound_server(folder):
    """A PulseAudio server of our own with a null sink; None when pulseaudio is not installed."""
    if shutil.which("pulseaudio") is None:
        return None
    socket = os.path.join(folder, "native")
    environment = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=folder)
    server = subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                               "--use-pid-file=no", "--disable-shm=no", "--log-target=stderr",
                               "--load=module-null-sink sink_name=bench",
                               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket],
                              env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    begin = time.monotonic()
    while not os.path.exists(socket):
        if server.poll() is not None or time.monotonic() - begin > 20:
            server.kill()
            raise SystemExit("the sound server did not start")
        time.sleep(0.05)
    return server


def registered_home():
    home = tempfile.mkdtemp(prefix="kolvex-bench-")
    data = os.path.join(home, ".config", "PrynTrigger", "Kolvex")
    os.makedirs(data)
    with open(os.path.join(data, "configuration.json"), "w") as configuration:
        json.dump({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"}, configuration)
    return home


def print_threads(title, share):
    print("    %s: %.2f %% of one core" % (title, sum(share.values())))
    for name, value in sorted(share.items(), key=lambda item: -item[1]):
        if value >= 0.005:
            print("        thread %-24s %.2f %%" % (name, value))


def case_name(sound_server):
    return "PulseAudio null sink" if sound_server else "no sound server"


def idle_side_by_side(display, sound_folder, sound_server):
    """CPU of the idle main screen and of the minimal window, run at the same time."""
    home = registered_home()
    runtime = sound_folder if sound_server else tempfile.mkdtemp(prefix="kolvex-bench-runtime-")
    environment = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_RUNTIME_DIR=runtime, KOLVEX_PORTS_FOLDER_ONLY="1")
    environment.pop("PULSE_SERVER", None)
    if sound_server:
        environment["PULSE_SERVER"] = "unix:" + os.path.join(sound_folder, "native")
    processes = {}
    try:
        begin = time.monotonic()
        # Both on one core, so that both meet the same caches and clock speed.
        core = ["taskset", "-c", str(max(os.sched_getaffinity(0)))]
        processes["Kolvex"] = subprocess.Popen(core + [program], cwd=os.path.dirname(program), env=environment,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes["MinimalWindow"] = subprocess.Popen(core + [reference], env=environment,
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in processes:
            wait_painted(environment, name, begin)
        # Side by side, the pointer on neither.
        for name, x in (("Kolvex", 0), ("MinimalWindow", 1400)):
            subprocess.run(["xdotool", "windowmove", window_of(environment, name), str(x), "0"], env=environment)
        subprocess.run(["xdotool", "mousemove", "2790", "990"], env=environment)
        time.sleep(8)  # the main screen's fades, the first monitor passes

        watched = dict((name, process.pid) for name, process in processes.items())
        if sound_server:
            watched["sound server"] = sound_server.pid
        before = dict((name, thread_cpu_seconds(pid)) for name, pid in watched.items())
        time.sleep(arguments.seconds)
        after = dict((name, thread_cpu_seconds(pid)) for name, pid in watched.items())
        print("resident memory of the idle main screen (%s, after %.0f s): %.1f MB"
              % (case_name(sound_server), arguments.seconds + 8, resident_megabytes(processes["Kolvex"].pid)))
        shares = {}
        for name in watched:
            shares[name] = dict((thread, (seconds - before[name].get(thread, 0.0)) / arguments.seconds * 100.0)
                                for thread, seconds in after[name].items())
        return shares
    finally:
        for process in processes.values():
            process.terminate()
            process.wait()
        shutil.rmtree(home, ignore_errors=True)
        if not sound_server:
            shutil.rmtree(runtime, ignore_errors=True)


server, display = start_xvfb()
starts, memory = [], []
try:
    for run in range(arguments.runs):
        home = tempfile.mkdtemp(prefix="kolvex-bench-")
        environment = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                           KOLVEX_PORTS_FOLDER_ONLY="1")
        begin = time.monotonic()
        process = subprocess.Popen([program], cwd=os.path.dirname(program), env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_painted(environment, "Kolvex", begin)
        starts.append(time.monotonic() - begin)
        if run == 0:
            time.sleep(5)
            memory.append(resident_megabytes(process.pid))
        process.terminate()
        process.wait()
        shutil.rmtree(home, ignore_errors=True)

    starts.sort()
    print("start to first painted window: median %.0f ms (min %.0f, max %.0f, %d runs)"
          % (starts[len(starts) // 2] * 1000, starts[0] * 1000, starts[-1] * 1000, len(starts)))
    print("resident memory when idle (after 5 s): %.1f MB" % memory[0])

    for with_server in (False, True):
        case = "PulseAudio null sink" if with_server else "no sound server"
        sound_folder = tempfile.mkdtemp(prefix="kolvex-bench-sound-")
        sound_server = None
        try:
            if with_server:
                sound_server = start_sound_server(sound_folder)
                if sound_server is None:
                    print("idle main screen, %s: skipped (pulseaudio is not installed)" % case)
                    continue
            shares = idle_side_by_side(display, sound_folder, sound_server)
        finally:
            if sound_server:
                sound_server.terminate()
                sound_server.wait()
            shutil.rmtree(sound_folder, ignore_errors=True)
        kolvex, minimal = sum(shares["Kolvex"].values()), sum(shares["MinimalWindow"].values())
        print("idle main screen over %.0f s, %s: Kolvex %.2f %%, minimal window %.2f %%, difference %+.2f points "
              "(goal at most +0.10)" % (arguments.seconds, case, kolvex, minimal, kolvex - minimal))
        for name in sorted(shares):
            print_threads(name, shares[name])
finally:
    server.terminate()
