#!/usr/bin/env bash
# The Windows release tool under Wine against real servers on the Linux side
# (tests/hosting/tls_site.sh): the update over https through Schannel, with
# the test CA trusted through QUORVANE_CA_BUNDLE; the same refused without it;
# the update through tinyproxy with a Basic login (CONNECT); a wrong password
# refused with its reason. Exit 0 pass, 1 fail, 77 skip.
# Usage: windows_hosting.sh QUORVANE_RELEASE_EXE RELEASE_DIR
set -uo pipefail
tool=$1 release=$2
here=$(cd "$(dirname "$0")" && pwd)
for program in nginx tinyproxy openssl wine; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done
source "$here/../../scripts/wine-env.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-hosting-XXXXXX")
trap '"$here/tls_site.sh" stop "$work/site"; rm -rf "$work"' EXIT
mkdir -p "$work/site"
"$here/tls_site.sh" start "$work/site" "$release" proxy >"$work/site.out" || { echo "FAILED: servers"; exit 1; }
port=$(sed -n 's/^https_port //p' "$work/site.out")
proxy_port=$(sed -n 's/^proxy_port //p' "$work/site.out")
ca=$(winepath -w "$work/site/ca.pem")
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# run_tool NAME COMMAND [VARIABLE=VALUE...]: the tool in a fresh folder NAME; sets status.
run_tool() {
  local name=$1 command=$2; shift 2
  mkdir -p "$work/$name"
  (cd "$work/$name" && env QUORVANE_UPDATE_SERVER="https://localhost:$port" "$@" wine "$tool" "$command" \
     >out.txt 2>log.txt)
  status=$?
}

run_tool direct update QUORVANE_CA_BUNDLE="$ca"
check "the update over https installs the release (exit $status)" test "$status" = 0
check "rundata\\Vintrel.exe is in place" test -s "$work/direct/rundata/Vintrel.exe"

# The User-Agent as nginx logs it (its default, combined format): the tool, the
# system as Windows itself reports it, Vintrel's installed version and the channel.
run_tool direct check QUORVANE_CA_BUNDLE="$ca"
agent='"QuorvaneRelease/[0-9]+\.[0-9]+\.[0-9]+ \(Windows [0-9]+\.[0-9]+; (x86_64|x86|aarch64)\) Vintrel'
check "nginx logged the update's User-Agent: the tool, Windows, nothing installed, stable" \
  grep -Eq "$agent/0\.0\.0 stable\"$" "$work/site/access.log"
check "and the check's after it, naming the installed version" \
  grep -Eq "$agent/[0-9]+\.[0-9]+\.[0-9]+ stable\"$" <(grep -v "Vintrel/0\.0\.0" "$work/site/access.log")
check "stats reads that log under Wine" \
  sh -c "wine '$tool' stats '$(winepath -w "$work/site/access.log")' 2>/dev/null | grep -q 'programs: QuorvaneRelease 2'"

run_tool untrusted check
check "without the test CA the check fails (exit $status)" test "$status" = 1
check "and says the certificate is not trusted" grep -q "Certificate not trusted: localhost" "$work/untrusted/out.txt"

run_tool proxied update QUORVANE_CA_BUNDLE="$ca" https_proxy="http://user:secret@127.0.0.1:$proxy_port"
check "the update through the proxy installs the release (exit $status)" test "$status" = 0
check "the proxy carried the tunnel" grep -q "CONNECT" "$work/site/tinyproxy.log"

run_tool refused check QUORVANE_CA_BUNDLE="$ca" https_proxy="http://user:wrong@127.0.0.1:$proxy_port"
check "a wrong proxy password fails the check (exit $status)" test "$status" = 1
check "and says the proxy refused the login" grep -q "Proxy refused the login" "$work/refused/out.txt"

if [ $failures -gt 0 ]; then
  for name in direct untrusted proxied refused; do
    echo "--- $name"; cat "$work/$name/out.txt" 2>/dev/null; tail -n 8 "$work/$name/log.txt" 2>/dev/null
  done
fi
exit $((failures > 0))
