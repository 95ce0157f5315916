#!/usr/bin/env python3
# The figures of bench_fleet.sh's runs: reads each run's files in OUT (the
# simulation's clock, events, what each launcher saw and its per-second counts,
# varnishncsa's log of the edge and nginx's of the origin), prints the table and
# the goals as verdicts, and draws OUT/bench_fleet.png with gnuplot.
#   bench_fleet.py OUT RUN...
# Every time and rate is in the launchers' (scaled) seconds.
import math
import os
import shutil
import subprocess
import sys


def read_info(path):
    info = {}
    for line in open(path):
        parts = line.split()
        if parts:
            info.setdefault(parts[0], parts[1:])
    return info


def version_tuple(text):
    try:
        return tuple(int(p) for p in text.split('.'))
    except ValueError:
        return (0,)


class Run:
    def __init__(self, out, name):
        self.name = name
        self.info = read_info(os.path.join(out, name + '.info'))
        self.n = int(self.info['launchers'][0])
        self.max_age = self.info['max_age'][0]
        epoch, scale = open(os.path.join(out, name + '.clock')).read().split()
        self.epoch, self.scale = float(epoch), float(scale)
        self.wall = float(self.info['wall'][0])
        self.end = float(self.info['end'][0])
        self.edge_time = float(self.info['edge_time'][0])
        self.edge = self.read_log(os.path.join(out, name + '.edge'), 1.0)
        self.origin = self.read_log(os.path.join(out, name + '.origin'), 1.0)
        self.events = {}
        for line in open(os.path.join(out, name + '.events')):
            began, action, ended, status = line.split()
            self.events[action] = (float(began), float(ended), int(status))
        # When each published record was in place (the file's time), which the
        # release tool's own run time must not be counted against the fleet.
        self.published = {}
        path = os.path.join(out, name + '.published')
        if os.path.exists(path):
            for line in open(path):
                version, epoch = line.split()
                self.published[version] = (float(epoch) - self.epoch) * self.scale
        self.seen = []
        for line in open(os.path.join(out, name + '.seen')):
            t, index, version, offered = line.split()
            self.seen.append((float(t), int(index), version_tuple(version), offered == '1'))
        self.bins = []
        for line in open(os.path.join(out, name + '.bins')):
            if not line.startswith('#'):
                self.bins.append([float(v) for v in line.split()])

    # (scaled time, status, bytes, path) of each request logged.
    def read_log(self, path, _):
        rows = []
        if not os.path.exists(path):
            return rows
        for line in open(path):
            parts = line.split()
            if len(parts) < 4:
                continue
            try:
                t = (float(parts[0]) - self.epoch) * self.scale
                rows.append((t, int(parts[1]), int(parts[2]) if parts[2] != '-' else 0, parts[3]))
            except ValueError:
                continue
        return rows

    @staticmethod
    def rate(rows, a, b):
        picked = [r for r in rows if a <= r[0] < b]
        return len(picked) / (b - a), sum(r[2] for r in picked) / (b - a)

    def window(self, key):
        return float(self.info[key][0]), float(self.info[key][1])

    # Seconds after the publish until each launcher's check knew the version.
    def propagation(self, action, version):
        if action not in self.events:
            return None, []
        # From the moment its record was in place (the release tool's own time
        # is not the fleet's), else from the start of the publish.
        began = self.events[action][0]
        published = max(began, self.published.get(version, began))
        target = version_tuple(version)
        first = {}
        for t, index, known, _ in self.seen:
            if t >= began and known >= target and index not in first:
                first[index] = max(0.0, t - published)
        return published, sorted(first.values())

    def percentile(self, delays, share):
        needed = int(math.ceil(share * self.n))
        return delays[needed - 1] if len(delays) >= needed else None

    # The highest rate over windows of `width` s lying within a .. b.
    @staticmethod
    def peak(rows, a, b, width):
        times = sorted(r[0] for r in rows if a <= r[0] < b)
        best, j = 0, 0
        for i, t in enumerate(times):
            if t > b - width:
                break
            while j < len(times) and times[j] < t + width:
                j += 1
            best = max(best, j - i)
        return best / width

    # The lowest rate over windows of `width` s lying within a .. b.
    @staticmethod
    def trough(rows, a, b, width):
        times = sorted(r[0] for r in rows if a <= r[0] < b)
        worst, i, j, start = None, 0, 0, a
        while start + width <= b:
            while i < len(times) and times[i] < start:
                i += 1
            while j < len(times) and times[j] < start + width:
                j += 1
            worst = j - i if worst is None else min(worst, j - i)
            start += 1.0
        return (worst or 0) / width

    # The two minutes after the origin is back, or up to the storm.
    def after_outage(self):
        up = self.window('outage')[1]
        return up, min(up + 120, self.window('storm')[0])

    # The origin is asked about once per edge time for each object: a window
    # shorter than two of them would count single requests.
    def peak_window(self):
        return max(10.0, 2 * self.edge_time)

    # The mean and the longest lag of the checks that started from a to b.
    def lag(self, a=0.0, b=float('inf')):
        picked = [row for row in self.bins if a <= row[0] < b]
        worst = max((row[6] for row in picked), default=0.0) / 1000.0 * self.scale
        checks = sum(row[1] for row in picked)
        mean = sum(row[1] * row[5] for row in picked) / checks / 1000.0 * self.scale if checks else 0.0
        return mean, worst

    # The start, steady state, and each event with the time after it.
    def phases(self):
        steady = self.window('steady')
        published = float(self.info['publish'][0])
        spans = [(0.0, steady[0]), steady]
        if 'outage' in self.info:
            down = self.window('outage')[0]
            storm = self.window('storm')[0]
            rollout = float(self.info['rollout'][0])
            spans += [(published, down), (down, storm), (storm, rollout), (rollout, self.end)]
        else:
            spans += [(published, self.end), (0, 0), (0, 0), (0, 0)]
        return spans


LAG_LIMIT = 0.25
# The storm's Retry-After, as bench_fleet.sh sends it (launcher seconds).
RETRY_AFTER = float(os.environ.get('FLEET_RETRY_AFTER', '120'))


def fmt(value, digits=1):
    if value is None:
        return 'n/a'
    return '%.*f' % (digits, value)


def main():
    out = sys.argv[1]
    runs = [Run(out, name) for name in sys.argv[2:]]
    fleet = [r for r in runs if r.max_age != 'none']
    once = [r for r in runs if r.max_age == 'none']
    lines = []
    say = lines.append

    say('Fleet simulation: launchers running the update job\'s check against Varnish (shipped VCL) -> nginx '
        '(shipped site)')
    say('All times and rates in the launchers\' seconds (the run\'s clock scaled; "scale" = launcher s per wall s).')
    say('')
    say('%-22s %6s %7s %6s %8s | %9s %11s %9s | %9s %11s | %12s' %
        ('run', 'N', 'max-age', 'scale', 'wall s', 'edge r/s', 'edge B/s', 'r/L-hour', 'origin r/s', 'origin B/s',
         'lag mean/max'))
    steady = {}
    for r in runs:
        a, b = r.window('steady')
        edge_rps, edge_bps = r.rate(r.edge, a, b)
        origin_rps, origin_bps = r.rate(r.origin, a, b)
        steady[r.name] = (edge_rps, origin_rps)
        mean, worst = r.lag()
        say('%-22s %6d %7s %6g %8.1f | %9.1f %11.0f %9.1f | %9.2f %11.0f | %5.2f/%5.2f s' %
            (r.name, r.n, r.max_age, r.scale, r.wall, edge_rps, edge_bps, edge_rps / r.n * 3600, origin_rps,
             origin_bps, mean, worst))
    say('')
    say('How late the checks started against their schedule, mean by phase (s); over %.2f s the machine did not keep'
        % LAG_LIMIT)
    say('up with the fleet, and that phase\'s rates understate it (lower FLEET_CHECKS_PER_SECOND):')
    say('%-22s %9s %9s %9s %9s %9s %9s' % ('run', 'start', 'steady', 'publish', 'outage', 'storm', 'rollout'))
    for r in runs:
        cells = []
        for a, b in r.phases():
            mean = r.lag(a, b)[0] if b > a else None
            cells.append('n/a' if mean is None else '%.2f%s' % (mean, '' if mean <= LAG_LIMIT else ' !'))
        say('%-22s %9s %9s %9s %9s %9s %9s' % tuple([r.name] + cells))
    say('')
    say('Publish of 1.1.0: seconds until the share of the fleet whose check names it')
    say('%-22s %8s %8s %8s %8s' % ('run', '50 %', '95 %', '99 %', 'bound'))
    for r in runs:
        _, delays = r.propagation('publish-1.1.0', '1.1.0')
        bound = r.edge_time + (float(r.max_age) if r.max_age != 'none' else 1.0) + 5
        say('%-22s %8s %8s %8s %8.1f' % (r.name, fmt(r.percentile(delays, 0.5)), fmt(r.percentile(delays, 0.95)),
                                          fmt(r.percentile(delays, 0.99)), bound))
    say('')
    say('Origin down for 60 s and back: request rates (peaks over windows of 10 s, or twice the edge\'s time when '
        'longer, in the 2 min after it is back, or up to the storm)')
    say('%-22s %10s %10s %11s %10s %8s %11s' % ('run', 'edge down', 'edge peak', 'origin peak', 'origin st.', 'ratio',
                                               'edge ratio'))
    for r in fleet:
        down, up = r.window('outage')
        edge_down, _ = r.rate(r.edge, down, up)
        edge_peak = r.peak(r.edge, *r.after_outage(), r.peak_window())
        origin_peak = r.peak(r.origin, *r.after_outage(), r.peak_window())
        edge_rps, origin_rps = steady[r.name]
        origin_ratio = origin_peak / origin_rps if origin_rps else None
        edge_ratio = edge_peak / edge_rps if edge_rps else None
        say('%-22s %10.1f %10.1f %11.2f %10.2f %8s %11s' % (r.name, edge_down, edge_peak, origin_peak, origin_rps,
                                                            fmt(origin_ratio, 2), fmt(edge_ratio, 2)))
    say('')
    say('503 storm with Retry-After for 60 s: edge requests during it and in the 2 min after')
    say('%-22s %10s %12s %13s %12s %12s' % ('run', 'edge r/s', 'vs steady', 'per launcher', 'after r/s',
                                            'origin r/s'))
    for r in fleet:
        a, b = r.window('storm')
        edge_rps, _ = r.rate(r.edge, a, b)
        after_rps, _ = r.rate(r.edge, b, b + 120)
        origin_rps, _ = r.rate(r.origin, a, b)
        count = sum(1 for e in r.edge if a <= e[0] < b)
        say('%-22s %10.1f %12s %13.2f %12.1f %12.2f' %
            (r.name, edge_rps, fmt(edge_rps / steady[r.name][0] if steady[r.name][0] else None, 2), count / r.n,
             after_rps, origin_rps))
    say('')
    say('After the storm: the edge\'s version checks in their busiest and quietest 10 s against steady state, while the')
    say('fleet comes back (the storm\'s end + %g s, its Retry-After and a fifth) and from then to the end of the run'
        % (1.2 * RETRY_AFTER))
    say('(a fleet that came back together and stays together shows a wave every max-age: a high peak, a deep trough)')
    say('%-22s %12s %14s %14s %14s' % ('run', 'back r/s', 'back peak', 'later peak', 'later trough'))
    for r in fleet:
        a, b = r.window('storm')
        back = b + 1.2 * RETRY_AFTER
        checks = [e for e in r.edge if '/api/' in e[3]]
        edge_rps = steady[r.name][0]
        back_rps, _ = r.rate(checks, b, back)
        back_peak = r.peak(checks, b, back, 10.0)
        later_peak = r.peak(checks, back, r.end, 10.0)
        later_trough = r.trough(checks, back, r.end, 10.0)
        ratio = (lambda v: fmt(v / edge_rps, 2) + ' x' if edge_rps else 'n/a')
        say('%-22s %12.1f %14s %14s %14s' % (r.name, back_rps, ratio(back_peak), ratio(later_peak),
                                              ratio(later_trough)))
    say('')
    say('10 % staged rollout of 1.2.0: share of the fleet by the end of the run')
    say('%-22s %10s %10s %11s %10s %14s' % ('run', 'knows it', 'offered', 'downloaded', 'failed', 'archive GETs'))
    for r in fleet:
        at = float(r.info['rollout'][0])
        knows, offered = set(), set()
        for t, index, version, is_offered in r.seen:
            if t >= at and version >= (1, 2, 0):
                knows.add(index)
                if is_offered:
                    offered.add(index)
        downloads = sum(b[7] for b in r.bins)
        failures = sum(b[8] for b in r.bins)
        gets = sum(1 for e in r.edge if e[0] >= at and '/releases/' in e[3])
        say('%-22s %9.1f%% %9.1f%% %10.1f%% %10d %14d' %
            (r.name, 100.0 * len(knows) / r.n, 100.0 * len(offered) / r.n, 100.0 * downloads / r.n, failures, gets))
    say('')
    say('Goals')
    verdicts = []
    if fleet:
        big = max(fleet, key=lambda r: r.n)
        small = min(fleet, key=lambda r: r.n)
        edge_rps, origin_rps = steady[big.name]
        per_hour = edge_rps / big.n * 3600
        # One check per max-age, and one more for the hour's edge.
        hourly = 3600 / float(big.max_age) + 1
        verdicts.append(('edge requests per launcher-hour, N=%d, max-age=%s' % (big.n, big.max_age),
                         '%.1f' % per_hour, '<= %g' % hourly, per_hour <= hourly))
        small_origin = steady[small.name][1]
        if small is not big and small_origin > 0:
            ratio = origin_rps / small_origin
            verdicts.append(('origin requests/s, N=%d against N=%d' % (big.n, small.n), '%.2f x' % ratio,
                             '0.90 .. 1.10', 0.9 <= ratio <= 1.1))
        for r in fleet:
            _, delays = r.propagation('publish-1.1.0', '1.1.0')
            p99 = r.percentile(delays, 0.99)
            bound = r.edge_time + float(r.max_age) + 5
            verdicts.append(('99 %% see a publish, N=%d' % r.n, fmt(p99) + ' s', '<= %.0f s (edge %g + max-age %s + 5)'
                             % (bound, r.edge_time, r.max_age), p99 is not None and p99 <= bound))
        for r in fleet:
            down, up = r.window('outage')
            origin_rps = steady[r.name][1]
            peak = r.peak(r.origin, *r.after_outage(), r.peak_window())
            ratio = peak / origin_rps if origin_rps else float('inf')
            verdicts.append(('origin peak after a 60 s outage, N=%d' % r.n, '%.2f x steady' % ratio, '<= 1.5 x',
                             ratio <= 1.5))
    for what, value, goal, ok in verdicts:
        say('  %-52s %-18s goal %-30s %s' % (what, value, goal, 'met' if ok else 'NOT MET'))
    say('')
    say('Wall time of the runs: %.0f s' % sum(r.wall for r in runs))
    print('\n'.join(lines))
    plot(out, fleet, once)


def plot(out, fleet, once):
    if not shutil.which('gnuplot') or not fleet:
        print('(no plot: gnuplot is not installed)' if fleet else '')
        return
    series = []
    for r in fleet + once:
        # Bins long enough to hold the origin's one request per edge time.
        width = max(5.0, 2 * r.edge_time)
        path = os.path.join(out, r.name + '.rates')
        with open(path, 'w') as f:
            buckets = int(r.end // width) + 1
            edge, origin = [0] * buckets, [0] * buckets
            for e in r.edge:
                if 0 <= e[0] < r.end:
                    edge[int(e[0] // width)] += 1
            for o in r.origin:
                if 0 <= o[0] < r.end:
                    origin[int(o[0] // width)] += 1
            for i in range(buckets):
                f.write('%g %g %g\n' % (i * width, edge[i] / width / r.n * 3600, origin[i] / width))
        series.append((r, path))
        _, delays = r.propagation('publish-1.1.0', '1.1.0')
        with open(os.path.join(out, r.name + '.spread'), 'w') as f:
            for i, d in enumerate(delays):
                f.write('%g %g\n' % (d, 100.0 * (i + 1) / r.n))
    script = ['set terminal pngcairo size 1400,%d font ",10"' % (320 * (len(fleet) + 1)),
              'set output "%s"' % os.path.join(out, 'bench_fleet.png'),
              'set multiplot layout %d,1' % (len(fleet) + 1),
              'set logscale y', 'set grid', 'set key outside right']
    for r, path in series:
        if r.max_age == 'none':
            continue
        script.append('unset arrow')
        for action, (began, _, _) in r.events.items():
            script.append('set arrow from %g, graph 0 to %g, graph 1 nohead dt 2 lc "gray"' % (began, began))
            script.append('set label "%s" at %g, graph 0.95 rotate by 90 right font ",8"' % (action, began + 2))
        script.append('set title "N = %d, max-age %s: edge requests per launcher-hour and origin requests per s '
                      '(%g s bins)"' % (r.n, r.max_age, max(5.0, 2 * r.edge_time)))
        script.append('set xlabel "launcher seconds"')
        script.append('plot "%s" using 1:($2>0?$2:1/0) with steps title "edge per launcher-hour", '
                      '"%s" using 1:($3>0?$3:1/0) with steps title "origin r/s"' % (path, path))
        script.append('unset label')
    script.append('unset arrow')
    script.append('unset logscale y')
    script.append('set title "Share of the fleet that knows a new publish, against seconds after it"')
    script.append('set xlabel "seconds after the publish"')
    script.append('set ylabel "% of the fleet"')
    script.append('set xrange [0:%g]' % max(r.edge_time + (float(r.max_age) if r.max_age != 'none' else 1.0) + 35
                                            for r in fleet + once))
    plots = ['"%s" using 1:2 with steps title "%s"' % (os.path.join(out, r.name + '.spread'), r.name)
             for r in fleet + once]
    script.append('plot ' + ', '.join(plots))
    script.append('unset multiplot')
    try:
        subprocess.run(['gnuplot'], input='\n'.join(script), text=True, check=True)
        print('plot: %s' % os.path.join(out, 'bench_fleet.png'))
    except (OSError, subprocess.CalledProcessError) as error:
        print('(no plot: %s)' % error)


if __name__ == '__main__':
    main()
