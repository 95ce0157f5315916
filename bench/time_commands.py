# Times programs for the benchmark scripts: each command in turn, round after
# round, so that a machine that grows busier slows every command alike. The
# first round warms the page cache and is dropped. Returns the wall and the CPU
# (user + system) seconds of every kept round, by name; a command that fails
# ends the benchmark.
import os, subprocess, sys, time


def time_commands(commands, reps):
    times = {name: [] for name in commands}
    cpu = {name: [] for name in commands}
    for round_number in range(reps + 1):
        for name, command in commands.items():
            start = time.perf_counter()
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(process.pid, 0)
            if status != 0:
                sys.exit("%s failed" % name)
            if round_number > 0:
                times[name].append(time.perf_counter() - start)
                cpu[name].append(usage.ru_utime + usage.ru_stime)
    return times, cpu
