# Times the programs of the unpacking benchmarks (extract, install, journal):
# each program in turn, round after round, into one output folder emptied
# before every run and synced before the timed command, so that no run finds
# the last one's files or pays for another's writes. Wall time and CPU time
# (user + system, from wait4) are taken the same way for every program.
import os, shutil, statistics, subprocess, sys, time, zipfile


def run(who, name, command):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("%s: %s failed" % (who, name))
    return wall, usage.ru_utime + usage.ru_stime


def time_unpacking(who, tools, reps, out, make_out=False):
    """tools: name -> command, or name -> (a command run untimed first, the timed command).
    Returns name -> [(wall, cpu) of each run]."""
    times = {name: [] for name in tools}
    for _ in range(reps):
        for name, commands in tools.items():
            before, timed = commands if isinstance(commands, tuple) else (None, commands)
            shutil.rmtree(out, ignore_errors=True)
            if make_out:
                os.makedirs(out)
            if before:
                run(who, name, before)
            os.sync()
            times[name].append(run(who, name, timed))
    shutil.rmtree(out, ignore_errors=True)
    return times


def describe_archive(archive, reps):
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
    files = sum(1 for i in infos if not i.is_dir())
    size = sum(i.file_size for i in infos)
    print("archive: %d files, %.0f MB unpacked, %.0f MB packed, %d runs each"
          % (files, size / 1e6, os.path.getsize(archive) / 1e6, reps))


def print_medians(times):
    """Prints the median wall and CPU time of each program; returns name -> (wall, cpu)."""
    width = max(len(name) for name in times) + 1
    median = {}
    for name, runs in times.items():
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        median[name] = (wall, cpu)
        print("%-*s: median %.3f s wall, %.3f s CPU  (wall: %s)"
              % (width, name, wall, cpu, " ".join("%.3f" % r[0] for r in runs)))
    return median
