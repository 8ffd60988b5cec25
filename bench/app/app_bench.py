#!/usr/bin/python3
"""Start-up and idle figures of the real program on its own Xvfb display:
time from start to the first painted window, resident memory when idle, and the CPU time
the idle program uses over 30 s (the device monitor's passes and the 500 ms timer).

    /usr/bin/python3 bench/app/app_bench.py build/run/Kolvex [runs]
"""

import os
import subprocess
import sys
import tempfile
import time
import shutil

program = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ticks = os.sysconf("SC_CLK_TCK")


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        number += os.read(read_end, 16)
    os.close(read_end)
    return server, ":" + number.decode().strip()


def painted(environment):
    """True once the window is mapped and its content shows the dark background."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kolvex$"], env=environment,
                           capture_output=True, text=True).stdout.split()
    if not found:
        return False
    geometry = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", found[0]], env=environment, capture_output=True, text=True).stdout.split())
    if "X" not in geometry:
        return False
    x, y = int(geometry["X"]) + 600, int(geometry["Y"]) + 700
    pixel = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "rgb:-"],
                           env=environment, capture_output=True).stdout
    return pixel[:3] == bytes([0x18, 0x18, 0x18])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def thread_cpu_seconds(pid):
    """CPU seconds per thread name."""
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        result[name] = result.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / ticks
    return result


def resident_megabytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0


server, display = start_xvfb()
starts, memory, idle = [], [], []
try:
    for run in range(runs):
        home = tempfile.mkdtemp(prefix="kolvex-bench-")
        environment = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        begin = time.monotonic()
        process = subprocess.Popen([program], cwd=os.path.dirname(program), env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not painted(environment):
            if time.monotonic() - begin > 30:
                raise SystemExit("no window within 30 s")
            time.sleep(0.01)
        starts.append(time.monotonic() - begin)
        if run == 0:
            time.sleep(5)  # settle: onboarding fades, first monitor passes
            memory.append(resident_megabytes(process.pid))
            before = cpu_seconds(process.pid)
            threads_before = thread_cpu_seconds(process.pid)
            time.sleep(30)
            idle.append((cpu_seconds(process.pid) - before) / 30.0 * 100.0)
            threads_after = thread_cpu_seconds(process.pid)
            per_thread = {name: (threads_after[name] - threads_before.get(name, 0.0)) / 30.0 * 100.0
                          for name in threads_after}
            memory.append(resident_megabytes(process.pid))
        process.terminate()
        process.wait()
        shutil.rmtree(home, ignore_errors=True)
finally:
    server.terminate()

starts.sort()
print("start to first painted window: median %.0f ms (min %.0f, max %.0f, %d runs)"
      % (starts[len(starts) // 2] * 1000, starts[0] * 1000, starts[-1] * 1000, len(starts)))
print("resident memory when idle: %.1f MB (after 5 s), %.1f MB (after 35 s)" % (memory[0], memory[1]))
print("CPU of the idle program over 30 s: %.2f %% of one core" % idle[0])
for name, share in sorted(per_thread.items(), key=lambda item: -item[1]):
    print("    thread %-16s %.2f %%" % (name, share))
