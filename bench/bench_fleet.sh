#!/usr/bin/env bash
# The fleet simulation: N launchers (bench_fleet, each its own folder, trust
# state and install identity, running the update job's version check on the
# schedule of update_pace) against Varnish with the shipped VCL
# (deploy/varnish/vintrel-release.vcl) in front of nginx with the shipped site
# (deploy/nginx), on loopback over plain HTTP. Each run goes through:
#   steady state, a publish (how long until the fleet sees it), the origin down
#   for 60 s and back, a 503 storm with Retry-After, and a 10 % staged rollout
#   whose offered launchers download the release once.
# The edge's requests and bytes come from varnishncsa, the origin's from
# nginx's access log. Prints a table with the goals as verdicts and writes a
# plot (gnuplot, installed with apt-get when missing).
#
# Time is compressed: the launchers' clock runs SCALE times faster than the
# wall clock (their rules of 1 s, 60 s ... pass SCALE times faster), the replies
# keep their values in those seconds (max-age=60), and the copy of the VCL
# scales the edge's times to match (its TTLs and grace times divided by SCALE,
# the Age it sends multiplied by it). Every figure is given in the launchers'
# seconds. SCALE is chosen per run so that the machine keeps up; the schedule's
# lag is printed to show that it did.
#   bench/bench_fleet.sh                  N = 100, 1000 and 10000 (FLEET_SIZES="100 1000" for fewer)
#   MAX_AGE=60 FLEET_CHECKS_PER_SECOND=800 FLEET_THREADS=32 FLEET_NO_MAX_AGE_SIZES="100 1000"
#   FLEET_SCALE=S            one scale for every run instead
#   FLEET_RETRY_AFTER=120    the storm's Retry-After, in the launchers' seconds
#   FLEET_EDGE_TIME=S        the edge's time for the publish bound, when the VCL's cannot be read
#   FLEET_DEPLOY=DIR         the nginx/ and varnish/ folders to measure instead of deploy/
# About 8 minutes on a 2-core machine with the defaults (steady rates once the
# launchers keep to max-age; fewer sizes for less).
#   BENCH_OUT=DIR  where the table, the plot and the raw logs are kept (default build/bench-data/fleet)
source "$(dirname "$0")/bench_common.sh"
sizes=${FLEET_SIZES:-100 1000 10000}
no_max_age_sizes=${FLEET_NO_MAX_AGE_SIZES-100 1000}
max_age=${MAX_AGE:-60}
rate_budget=${FLEET_CHECKS_PER_SECOND:-800}
threads=${FLEET_THREADS:-32}
out=${BENCH_OUT:-$build/bench-data/fleet}
tool=$build/tools/release/quorvane-release
bench_needs nginx "Debian package nginx"
bench_needs varnishd "Debian package varnish"
bench_needs varnishncsa "Debian package varnish"
if ! command -v gnuplot >/dev/null; then
  echo "$bench_name: installing gnuplot-nox for the plot" >&2
  apt-get install -y -q gnuplot-nox >/dev/null || echo "$bench_name: no gnuplot: no plot" >&2
fi
bench_build quorvane-release bench_fleet
bench_scratch
# nginx's workers run as another user, and must reach the site below it.
chmod go+rx "$work"
began=$(date +%s)
mkdir -p "$out"
rm -f "$out"/*.{clock,events,seen,bins,edge,origin,info,published,rates,spread}
fleet_root=$(mktemp -d "/dev/shm/quorvane-fleet.XXXXXX" 2>/dev/null || mktemp -d "$work/fleet.XXXXXX")
fleet_clean_up() {
  local pid_file
  for pid_file in "$work"/*/nginx/nginx.pid; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null
  done
  rm -rf "$fleet_root"
  bench_clean_up
}
trap fleet_clean_up EXIT

key=$build/release-key/dev.key
[ -f "$key" ] || { echo "$bench_name: no development key in $build to publish with" >&2; exit 1; }
deploy=${FLEET_DEPLOY:-$root/deploy}

# The releases: 1.0.0 is installed everywhere and published at the start;
# 1.1.0 is published in the middle of a run, 1.2.0 to 10 % of the fleet.
mkdir -p "$work/source" "$work/pristine"
printf 'MZ fleet 1.0.0\n' >"$work/source/Vintrel.exe"
"$tool" publish "$key" "$work/source" 1.0.0 "$work/pristine" >/dev/null

# ---- The origin: the shipped nginx site, the max-age filled in -----------------------------

# The shipped site with its max-age (in the launchers' seconds) set to AGE, or
# taken out ("none"): the shipped files spell it as Cache-Control
# "max-age=SECONDS", an `expires SECONDS` directive, or a variable set to the
# seconds (set $..._max_age SECONDS); where they send "no-cache" instead, that
# is what "none" keeps and a max-age replaces.
#   fill_max_age AGE SOURCE TARGET...   pairs of files, shipped and filled
fill_max_age() {
  python3 - "$@" <<'PY'
import re, sys
age, files = sys.argv[1], sys.argv[2:]
texts = [open(files[i]).read() for i in range(0, len(files), 2)]
whole = ''.join(texts)
changed = 0
def sub(pattern, replacement, text):
    global changed
    text, n = re.subn(pattern, replacement, text)
    changed += n
    return text
knows_age = re.search(r'max-age=\d|^\s*expires\s|max_age\S*\s+\d+\s*;', whole, re.M)
for i, text in enumerate(texts):
    if age == 'none':
        text = sub(r'max-age=\d+', 'no-cache', text)
        text = sub(r'(?m)^(\s*expires\s+)[^;]+;', r'\1off;', text)
        text = sub(r'(set\s+\$\w*max_age\w*\s+)\d+(\s*;)', r'\g<1>1\2', text)
    else:
        text = sub(r'max-age=\d+', 'max-age=%s' % age, text)
        text = sub(r'(?m)^(\s*expires\s+)[^;]+;', r'\g<1>%ss;' % age, text)
        text = sub(r'(set\s+\$\w*max_age\w*\s+)\d+(\s*;)', r'\g<1>%s\2' % age, text)
        if not knows_age:
            text = sub(r'"no-cache"', '"max-age=%s"' % age, text)
    open(files[2 * i + 1], 'w').write(text)
if age != 'none' and changed == 0:
    sys.exit('the shipped nginx site sets no max-age this script knows how to fill')
PY
}

# Writes RUN/nginx.conf: the shipped server block on PORT serving RUN/site,
# with RUN/mode.conf included first (empty, or the 503 storm).
origin_config() {
  local run=$1 port=$2 age=$3 server includes
  mkdir -p "$run/nginx/tmp"
  fill_max_age "$age" "$deploy/nginx/vintrel-release-locations.conf" "$run/nginx/locations.conf" \
    "$deploy/nginx/vintrel-release.conf" "$run/nginx/site.conf" || return 1
  : >"$run/nginx/mode.conf"
  includes="\\1include $run/nginx/mode.conf;\\n\\1include $run/nginx/locations.conf;"
  server=$(sed -E -e '/^[[:space:]]*#/d' \
    -e "s|^([[:space:]]*)listen[[:space:]][^;]*;|\1listen 127.0.0.1:$port;|" \
    -e "s|^([[:space:]]*)root[[:space:]][^;]*;|\1root $run/site;|" \
    -e "s|^([[:space:]]*)include[[:space:]][^;]*vintrel-release-locations.conf;|$includes|" \
    "$run/nginx/site.conf")
  grep -q "listen 127.0.0.1:$port;" <<<"$server" && grep -q "include $run/nginx/locations.conf;" <<<"$server" || {
    echo "$bench_name: cannot fill in the shipped nginx site's listen and include lines" >&2
    return 1
  }
  nginx_write_conf --daemon --connections 4096 "$run/nginx" "  log_format fleet '\$msec \$status \$bytes_sent \$request_uri';
  access_log $run/origin.log fleet;
$server"
}

# ---- The edge: the shipped VCL, the origin's address filled in, its times scaled ------------

edge_config() {
  local run=$1 origin_port=$2 scale=$3
  python3 - "$deploy/varnish/vintrel-release.vcl" "$run/varnish.vcl" "$origin_port" "$scale" <<'PY'
import re, sys
source, target, port, scale = sys.argv[1:]
vcl = open(source).read()
vcl, found = re.subn(r'(\.port\s*=\s*)"\d+"', r'\1"%s"' % port, vcl, count=1)
if not found:
    sys.exit("the shipped VCL names no backend port")
# The stored copy's times that are spelled out: divided by the scale.
vcl = re.sub(r'(set\s+beresp\.(?:ttl|grace)\s*=\s*)(\d+(?:\.\d+)?(?:ms|s|m|h|d|w|y));',
             lambda m: '%s%s / %s;' % (m.group(1), m.group(2), scale), vcl)
# Those that Varnish takes from the origin's headers: divided before the
# shipped rules run, and the Age sent on multiplied back.
first = vcl.index(';', vcl.index('vcl ')) + 1
scaling = '''
import std;
sub vcl_backend_response {
    set beresp.ttl = beresp.ttl / %s;
    set beresp.grace = beresp.grace / %s;
}
sub vcl_deliver {
    if (obj.hits > 0) {
        set resp.http.Age = std.integer(real = std.real(duration = obj.age) * %s, fallback = 0);
    }
}
''' % (scale, scale, scale)
# The shipped VCL's own import of std goes: the lines above use it before it.
vcl = vcl[:first] + re.sub(r'(?m)^[ \t]*import[ \t]+std[ \t]*;[ \t]*\n', '', vcl[first:])
open(target, 'w').write(vcl[:first] + scaling + vcl[first:])
PY
}

# The edge's time for the record, as the shipped VCL sets it: the TTL in the
# rule for the one-file record, api/get_version.signed, the object the
# launchers check (seconds; "" when no such rule spells one out and it takes
# the origin's max-age).
edge_seconds() {
  python3 - "$deploy/varnish/vintrel-release.vcl" <<'PY'
import re, sys
vcl = re.sub(r'#[^\n]*', '', open(sys.argv[1]).read())
units = {'ms': 0.001, 's': 1, 'm': 60, 'h': 3600, 'd': 86400, 'w': 604800, 'y': 31536000}
# if (... get_version[.]signed ...) { ... set beresp.ttl = 10s; ... }
rule = re.search(r'if\s*\([^{]*get_version(?:\[\.\]|\\\.|\.)signed[^{]*\{([^{}]*)\}', vcl)
spelt = re.search(r'set\s+beresp\.ttl\s*=\s*(\d+(?:\.\d+)?)(ms|s|m|h|d|w|y)\s*;', rule.group(1)) if rule else None
print('%g' % (float(spelt.group(1)) * units[spelt.group(2)]) if spelt else '')
PY
}

# ---- One run --------------------------------------------------------------------------------

# run_fleet NAME N AGE SCALE END [bench_fleet options...]
run_fleet() {
  local name=$1 n=$2 age=$3 scale=$4 end=$5
  shift 5
  local run=$work/$name origin_port edge_port status=0
  mkdir -p "$run"
  cp -a "$work/pristine" "$run/site"
  origin_port=$(free_port)
  origin_config "$run" "$origin_port" "$age" || return 1
  : >"$run/origin.log"
  nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" || return 1
  wait_for_port "$origin_port" || return 1
  edge_config "$run" "$origin_port" "$scale" || return 1
  edge_port=$(free_port)
  varnishd -F -j none -n "$run/varnish" -T none -a "127.0.0.1:$edge_port" -f "$run/varnish.vcl" -s malloc,256m \
    >"$run/varnishd.log" 2>&1 &
  local varnish_pid=$!
  bench_children+=("$varnish_pid")
  wait_for_port "$edge_port" || { cat "$run/varnishd.log" >&2; return 1; }
  varnishncsa -n "$run/varnish" -F '%{VSL:Timestamp:Resp[1]}x %s %O %U' -w "$run/edge.log" &
  local ncsa_pid=$!
  bench_children+=("$ncsa_pid")
  sleep 1

  # What the simulation's events do, as a program of their own.
  cat >"$run/control.sh" <<CONTROL
#!/usr/bin/env bash
case \$1 in
  publish-*) mkdir -p "$run/source"; printf 'MZ fleet %s\n' "\${1#publish-}" >"$run/source/Vintrel.exe"
             "$tool" publish "$key" "$run/source" "\${1#publish-}" "$run/site" >/dev/null
             echo "\${1#publish-} \$(date -r "$run/site/api/get_version" +%s.%N)" >>"$run/published" ;;
  rollout-*) mkdir -p "$run/source"; printf 'MZ fleet %s\n' "\${1#rollout-}" >"$run/source/Vintrel.exe"
             "$tool" publish "$key" "$run/source" "\${1#rollout-}" "$run/site" --rollout 10 >/dev/null
             echo "\${1#rollout-} \$(date -r "$run/site/api/get_version" +%s.%N)" >>"$run/published" ;;
  origin-stop) nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" -s stop
               for _ in \$(seq 100); do [ -e "$run/nginx/nginx.pid" ] || break; sleep 0.02; done ;;
  origin-start) nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" ;;
  storm-start) printf 'add_header Retry-After %s always;\nreturn 503;\n' "\${FLEET_RETRY_AFTER:-120}" \
                 >"$run/nginx/mode.conf"
               nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" -s reload ;;
  storm-stop) : >"$run/nginx/mode.conf"
              nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" -s reload ;;
esac
CONTROL
  chmod +x "$run/control.sh"
  mkdir -p "$fleet_root/$name"
  local started=$(date +%s.%N)
  "$build/bench/bench_fleet" "http://127.0.0.1:$edge_port" "$build/release-key/dev.pub" "$fleet_root/$name" "$n" \
    "$scale" "$end" "$run/run" --threads "$threads" --control "$run/control.sh" "$@" || status=$?
  local ended=$(date +%s.%N)
  sleep 0.5
  kill "$ncsa_pid" 2>/dev/null; wait "$ncsa_pid" 2>/dev/null || true
  kill "$varnish_pid" 2>/dev/null; wait "$varnish_pid" 2>/dev/null || true
  nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" -s stop 2>/dev/null || true
  for _ in $(seq 100); do [ -e "$run/nginx/nginx.pid" ] || break; sleep 0.05; done
  rm -rf "$fleet_root/$name"
  for part in clock events seen bins; do cp "$run/run.$part" "$out/$name.$part"; done
  cp "$run/edge.log" "$out/$name.edge"
  cp "$run/origin.log" "$out/$name.origin"
  cp "$run/published" "$out/$name.published" 2>/dev/null || : >"$out/$name.published"
  printf 'launchers %s\nmax_age %s\nscale %s\nend %s\nwall %s\n' "$n" "$age" "$scale" "$end" \
    "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')" >"$out/$name.info"
  echo "$bench_name: $name done in $(cat "$out/$name.info" | awk '$1 == "wall" { print $2 }') s" >&2
  return $status
}

# A scale at which the fleet's checks stay within the machine's budget
# (FLEET_CHECKS_PER_SECOND wall-clock checks, each launcher checking once per
# INTERVAL of its seconds): at most 10 (a minute of the fleet in 6 s), lower
# for a larger fleet; 3 significant digits, as the VCL takes no more.
scale_for() {
  local n=$1 interval=$2
  [ -n "${FLEET_SCALE:-}" ] && { echo "$FLEET_SCALE"; return; }
  awk -v n="$n" -v i="$interval" -v b="$rate_budget" 'BEGIN { s = b * i / n; if (s > 10) s = 10; printf "%.3g", s }'
}

# The edge's time in the publish bound: the TTL of the shipped VCL's rule for
# the record (under a second counts as none), else the max-age it takes from
# the origin; FLEET_EDGE_TIME=SECONDS when the VCL says it another way.
edge=$(edge_seconds)
edge_time=${edge:-$max_age}
[ -n "$edge" ] && [ "$(awk -v e="$edge" 'BEGIN { print (e < 1) }')" = 1 ] && edge_time=0
edge_time=${FLEET_EDGE_TIME:-$edge_time}
if [ -n "$edge" ]; then
  echo "$bench_name: the shipped VCL keeps the record $edge s at the edge; the publish bound counts $edge_time s" >&2
else
  echo "$bench_name: the shipped VCL keeps the record for the origin's max-age; the bound counts $edge_time s" >&2
fi
runs=()
for n in $sizes; do
  # Scaled seconds: the fleet starts over one max-age; steady state from 2 to
  # 5 max-ages; publish; the origin down for 60 s; a 503 storm of 60 s; the rollout.
  m=$max_age
  publish_at=$((5 * m))
  down_at=$((publish_at + m + 60 + ${edge_time%.*}))
  storm_at=$((down_at + 60 + 2 * m))
  rollout_at=$((storm_at + 60 + 180))
  end=$((rollout_at + ${edge_time%.*} + m + 30))
  scale=$(scale_for "$n" "$m")
  run_fleet "fleet-$n" "$n" "$m" "$scale" "$end" --spread "$m" \
    --at "$publish_at:publish-1.1.0" --at "$down_at:origin-stop" --at "$((down_at + 60)):origin-start" \
    --at "$storm_at:storm-start" --at "$((storm_at + 60)):storm-stop" --at "$rollout_at:rollout-1.2.0" \
    --download 1.2.0
  printf 'steady %s %s\npublish %s 1.1.0\noutage %s %s\nstorm %s %s\nrollout %s 1.2.0\nedge_time %s\n' \
    $((2 * m)) $((5 * m)) "$publish_at" "$down_at" $((down_at + 60)) "$storm_at" $((storm_at + 60)) "$rollout_at" \
    "$edge_time" >>"$out/fleet-$n.info"
  runs+=("fleet-$n")
done
for n in $no_max_age_sizes; do
  # Without max-age every launcher asks once a second: steady state only.
  scale=$(scale_for "$n" 1)
  run_fleet "once-a-second-$n" "$n" none "$scale" 40 --spread 1 --at "20:publish-1.1.0"
  printf 'steady 10 20\npublish 20 1.1.0\nedge_time %s\n' "$edge_time" >>"$out/once-a-second-$n.info"
  runs+=("once-a-second-$n")
done

python3 "$root/bench/bench_fleet.py" "$out" "${runs[@]}" | tee "$out/table.txt"
echo "$bench_name: whole run $(($(date +%s) - began)) s; logs, table and plot in $out"
