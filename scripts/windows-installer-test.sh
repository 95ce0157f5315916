#!/usr/bin/env bash
# The setup program and the uninstaller under Wine on a virtual display, as a
# user meets them:
#   1. signing: a code-signing certificate, its CA and a timestamp server made
#      now; QuorvaneLauncher.exe, the setup program and the uninstaller signed
#      by scripts/make-windows-installer.sh and checked with osslsigncode verify;
#   2. a silent install of the signed setup: the files, the Start-menu shortcut
#      (its target and working folder) and the uninstall entry in HKCU;
#   3. the installed launcher started through its shortcut updates Vintrel
#      (from quorvane-release.exe serve) into the install folder and launches it;
#   4. while the launcher runs, setup and the uninstaller refuse and change nothing;
#   5. the plain setup of OUT upgrades in place and keeps ddata, rundata, settings.ini;
#   6. the silent uninstall named in the registry removes the program, the
#      shortcut and the entry, and keeps Vintrel and the settings;
#   7. run by hand, it asks before deleting those (No keeps, Yes deletes);
#      silent with /PURGE it deletes them too.
# Installs into the Wine prefix's own user profile (scripts/wine-env.sh); what an
# earlier run left there is removed first.
# Usage: windows-installer-test.sh OUT   (OUT as left by scripts/build-windows.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine-env.sh"
if [ -z "${DISPLAY:-}" ]; then
  # Wine's server must not outlive a run on another display: GLFW fails then.
  wineserver -k 2>/dev/null; wineserver -w
  exec xvfb-run -a -s "-noreset -screen 0 1280x800x24" "$0" "$@"
fi
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
out=$(cd "$1" && pwd)
for file in QuorvaneLauncherSetup.exe QuorvaneLauncher.exe quorvane-release.exe release/release.zip; do
  [ -f "$out/$file" ] || { echo "windows-installer-test: no $out/$file: run scripts/build-windows.sh first" >&2; exit 2; }
done
source "$root/scripts/launcher-window.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-setup-XXXXXX")
server="" tsa="" launcher=""
trap 'kill $server $tsa $launcher 2>/dev/null; wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "windows-installer-test: ok: $what"; else echo "windows-installer-test: FAILED: $what"; failures=$((failures + 1)); fi
}
fails() { ! "$@" >/dev/null 2>&1; }   # fails COMMAND...: the command fails (quietly)
same() { [ "$1" = "$2" ] || { echo "  got:  '$1'"; echo "  want: '$2'"; return 1; }; }
same_files() { cmp -s "$1" "$2" && cmp -s "$3" "$4"; }   # same_files A B C D: A is B and C is D, byte for byte

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$out/build/CMakeCache.txt")
windows_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
install_win="$(windows_env LOCALAPPDATA)\\Programs\\Quorvane Launcher"
shortcut_win="$(windows_env APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Quorvane Launcher.lnk"
install_dir=$(winepath -u "$install_win" 2>/dev/null)
shortcut=$(winepath -u "$shortcut_win" 2>/dev/null)
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvaneLauncher'
# One reg.exe under Wine now and then answers nothing for a value that is there
# (DisplayVersion once came back empty right after DisplayName came back whole):
# up to three asks.
reg_value() {
  local value=""
  for ((try = 0; try < 3; try++)); do
    value=$(wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p")
    [ -n "$value" ] && break
  done
  printf '%s\n' "$value"
}
has_key() { wine reg query "$key" >/dev/null 2>&1; }
fingerprint() { (cd "$install_dir" && find ddata rundata settings.ini -type f -exec md5sum {} + 2>/dev/null | sort); }
# The uninstaller copies itself away and returns at once; it is done when it
# has deleted itself (its last step before removing the emptied folder).
wait_uninstalled() {
  for ((i = 0; i < 300; i++)); do
    [ -e "$install_dir/uninstall.exe" ] || { sleep 0.5; return 0; }
    sleep 0.2
  done
  return 1
}

rm -rf "$install_dir" "$shortcut"
wine reg delete "$key" /f >/dev/null 2>&1

# ---- 1. Signing ------------------------------------------------------------------
pki=$work/pki
mkdir -p "$pki"
(
  set -e
  cd "$pki"
  printf 'test password %s\n' "$RANDOM" >password.txt
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=Quorvane Test CA" \
          -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  for who in code timestamp; do
    openssl req -newkey rsa:2048 -nodes -keyout "$who.key" -out "$who.csr" -subj "/CN=Quorvane Test $who"
  done
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >code.ext
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >timestamp.ext
  for who in code timestamp; do
    openssl x509 -req -in "$who.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile "$who.ext" -out "$who.crt"
  done
  openssl pkcs12 -export -inkey code.key -in code.crt -certfile ca.crt -out code.pfx -passout file:password.txt
  echo 01 >timestamp.serial
  cat >timestamp.cnf <<EOF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $pki/timestamp.serial
crypto_device = builtin
signer_cert = $pki/timestamp.crt
certs = $pki/ca.crt
signer_key = $pki/timestamp.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
) >"$work/pki.log" 2>&1 || { cat "$work/pki.log"; echo "windows-installer-test: cannot make the test certificates" >&2; exit 1; }
"$root/tests/support/timestamp_server.py" "$pki/timestamp.cnf" >"$work/tsa.out" 2>"$work/tsa.log" &
tsa=$!
for ((i = 0; i < 50; i++)); do grep -qs listening "$work/tsa.out" && break; sleep 0.1; done
tsa_port=$(sed -n 's/^listening //p' "$work/tsa.out")

# The program as built, without any signature the build gave it: the test
# signs it with its own certificate, and the upgrade below must be told apart.
plain=$work/plain.exe
osslsigncode remove-signature -in "$out/QuorvaneLauncher.exe" -out "$plain" >/dev/null 2>&1 || cp "$out/QuorvaneLauncher.exe" "$plain"
plain_stub=$work/plain-stub.exe
osslsigncode remove-signature -in "$out/QuorvaneLauncherStub.exe" -out "$plain_stub" >/dev/null 2>&1 ||
  cp "$out/QuorvaneLauncherStub.exe" "$plain_stub"
# osslsigncode as the build runs it, with its arguments written down.
mkdir -p "$work/spy"
cat >"$work/spy/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/osslsigncode.args"
exec "$(command -v osslsigncode)" "\$@"
EOF
chmod +x "$work/spy/osslsigncode"
setup_tree() {   # setup_tree DIR: a copy of OUT for make-windows-installer.sh
  mkdir -p "$1" && cp "$plain" "$1/QuorvaneLauncher.exe" && cp "$plain_stub" "$1/QuorvaneLauncherStub.exe" && ln -s "$out/build" "$1/build"   # the version, the library licences
}
signed=$work/signed
setup_tree "$signed"
PATH=$work/spy:$PATH QUORVANE_SIGN_PFX=$pki/code.pfx QUORVANE_SIGN_PASSWORD_FILE=$pki/password.txt \
QUORVANE_SIGN_TIMESTAMP_URL=http://127.0.0.1:$tsa_port/ \
  "$root/scripts/make-windows-installer.sh" "$signed" >"$work/sign.log" 2>&1
check "make-windows-installer.sh with a certificate succeeds" test $? -eq 0 || cat "$work/sign.log"
check "osslsigncode signed four programs: the launcher, its stub, the uninstaller, the setup" \
      same "$(grep -c '^sign ' "$work/osslsigncode.args")" 4
check "the password reaches osslsigncode as a file (-readpass), never as an argument" \
      test "$(grep -c -- "-readpass $pki/password.txt" "$work/osslsigncode.args")" = 4 -a \
           -z "$(grep -F -- "$(head -n 1 "$pki/password.txt")" "$work/osslsigncode.args")"
verify() { osslsigncode verify -CAfile "$pki/ca.crt" -TSA-CAfile "$pki/ca.crt" -in "$1" >"$work/verify.log" 2>&1 &&
           grep -q "Message digest algorithm *: SHA256" "$work/verify.log" &&
           grep -q "Timestamp Server Signature verification: ok" "$work/verify.log" || { tail -n 15 "$work/verify.log"; return 1; }; }
check "QuorvaneLauncher.exe: SHA-256 Authenticode signature and timestamp verify" verify "$signed/QuorvaneLauncher.exe"
check "QuorvaneLauncherStub.exe: SHA-256 Authenticode signature and timestamp verify" verify "$signed/QuorvaneLauncherStub.exe"
check "QuorvaneLauncherSetup.exe: SHA-256 Authenticode signature and timestamp verify" verify "$signed/QuorvaneLauncherSetup.exe"
cp "$signed/QuorvaneLauncherSetup.exe" "$work/tampered.exe"
printf 'X' | dd of="$work/tampered.exe" bs=1 seek=$(( $(stat -c %s "$work/tampered.exe") / 2 )) conv=notrunc 2>/dev/null
check "a setup program changed after signing does not verify" fails osslsigncode verify -CAfile "$pki/ca.crt" -in "$work/tampered.exe"
setup_tree "$work/unsigned"
env -u QUORVANE_SIGN_PFX -u QUORVANE_SIGN_PASSWORD_FILE \
  "$root/scripts/make-windows-installer.sh" "$work/unsigned" >"$work/unsigned.log" 2>&1
check "without a certificate the build says that nothing is signed" grep -q "NOT signed" "$work/unsigned.log"
check "and its setup program carries no signature" \
      fails osslsigncode verify -CAfile "$pki/ca.crt" -in "$work/unsigned/QuorvaneLauncherSetup.exe"

# ---- 2. Silent install -------------------------------------------------------------
wine "$signed/QuorvaneLauncherSetup.exe" /S
check "the signed setup installs silently (exit code 0)" test $? -eq 0
check "the stub is installed as QuorvaneLauncher.exe in %LOCALAPPDATA%\\Programs\\Quorvane Launcher" \
      cmp -s "$install_dir/QuorvaneLauncher.exe" "$signed/QuorvaneLauncherStub.exe"
check "the launcher is installed beside it as app\\QuorvaneLauncher.exe" \
      cmp -s "$install_dir/app/QuorvaneLauncher.exe" "$signed/QuorvaneLauncher.exe"
(cd "$install_dir" && wine ./QuorvaneLauncher.exe --version) >"$work/version.log" 2>/dev/null
check "the installed stub starts the installed launcher, which reports version $version" \
      grep -q "Quorvane Launcher $version" "$work/version.log"
check "the installed uninstaller is signed" verify "$install_dir/uninstall.exe"
check "the font licences are installed" test -f "$install_dir/licenses/LICENSE-OpenSans.txt" -a \
      -f "$install_dir/licenses/LICENSE-Montserrat-OFL.txt" -a -f "$install_dir/licenses/LICENSE-FontAwesome-OFL.txt"
check "setup made no ddata, rundata or settings.ini" test -z "$(cd "$install_dir" && ls -d ddata rundata settings.ini 2>/dev/null)"

link=$("$root/tests/support/read_shortcut.py" "$shortcut")
check "the Start-menu shortcut's target is the installed launcher" \
      same "$(sed -n 's/^target\t//p' <<<"$link")" "$install_win\\QuorvaneLauncher.exe"
check "the Start-menu shortcut's working folder is the install folder" \
      same "$(sed -n 's/^working_dir\t//p' <<<"$link")" "$install_win"

check "uninstall entry: DisplayName" same "$(reg_value DisplayName)" "Quorvane Launcher"
check "uninstall entry: DisplayVersion" same "$(reg_value DisplayVersion)" "$version"
check "uninstall entry: Publisher" same "$(reg_value Publisher)" "Quorvane"
check "uninstall entry: DisplayIcon" same "$(reg_value DisplayIcon)" "$install_win\\QuorvaneLauncher.exe,0"
check "uninstall entry: UninstallString" same "$(reg_value UninstallString)" "\"$install_win\\uninstall.exe\""
check "uninstall entry: QuietUninstallString" same "$(reg_value QuietUninstallString)" "\"$install_win\\uninstall.exe\" /S"
check "uninstall entry: InstallLocation" same "$(reg_value InstallLocation)" "$install_win"

# ---- 3. The installed launcher, started through its shortcut -------------------------
port=""
for ((i = 0; i < 20; i++)); do
  candidate=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null || { port=$candidate; break; }
done
wine "$out/quorvane-release.exe" serve --dir "$out/release" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
server=$!
for ((i = 0; i < 150; i++)); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.2; done
# The walkthrough runs in a folder of its own: the launcher's files must land in
# the shortcut's working folder, not in the folder it was started from.
mkdir -p "$work/walk"
QUORVANE_LAUNCHER=$shortcut_win QUORVANE_EMULATOR="wine start /wait" QUORVANE_LAUNCHER_DATA=$install_dir \
QUORVANE_CLOSE_COMMAND="wine taskkill /im QuorvaneLauncher.exe" \
  "$root/scripts/demo-walkthrough.sh" "$out" "$work/walk" "$port" >"$work/walk.out" 2>&1
sed 's/^/  /' "$work/walk.out"
wine taskkill /f /im Vintrel.exe >/dev/null 2>&1
check "LAUNCH started Vintrel" grep -q "Vintrel started" "$work/walk.out"
check "the close message ended the launcher with exit code 0" grep -q "launcher exited with 0" "$work/walk.out"
check "rundata\\Vintrel.exe in the install folder is the demo program" cmp -s "$install_dir/rundata/Vintrel.exe" "$out/Vintrel.exe"
check "ddata\\current_version.json in the install folder records the demo release" \
      same "$(cat "$install_dir/ddata/current_version.json" 2>/dev/null)" "$(cat "$out/release/version.json")"
check "settings.ini in the install folder holds the OK press" same "$(cat "$install_dir/settings.ini" 2>/dev/null)" "dontAskAgain=0"
check "nothing was written where the shortcut was started from" test -z "$(cd "$work/walk" && ls -d ddata rundata settings.ini 2>/dev/null)"
kept=$(fingerprint)
mkdir -p "$work/kept" && (cd "$install_dir" && cp -r ddata rundata settings.ini "$work/kept/")

# ---- 4. While the launcher runs --------------------------------------------------------
(cd "$install_dir" && exec wine ./QuorvaneLauncher.exe >/dev/null 2>&1) &
launcher=$!
window_opens() { wait_for_window "Quorvane Launcher" 600 >/dev/null; }
check "the installed launcher opens its window" window_opens
wine "$out/QuorvaneLauncherSetup.exe" /S
status=$?
check "setup refuses to replace the running launcher (exit code $status)" test $status -ne 0
check "the running launcher was left as it was" \
      same_files "$install_dir/QuorvaneLauncher.exe" "$signed/QuorvaneLauncherStub.exe" \
                 "$install_dir/app/QuorvaneLauncher.exe" "$signed/QuorvaneLauncher.exe"
# In place (_?=), so that it has finished when wine returns.
wine "$install_dir/uninstall.exe" /S "_?=$install_win"
check "the uninstaller refuses too and removes nothing" \
      test -f "$install_dir/uninstall.exe" -a -f "$install_dir/licenses/LICENSE-OpenSans.txt" -a -f "$shortcut"
check "the uninstall entry is still there" has_key
# Closed as its close button closes it; forced only if that fails.
wine taskkill /im QuorvaneLauncher.exe >/dev/null 2>&1
for ((i = 0; i < 300; i++)); do kill -0 $launcher 2>/dev/null || break; sleep 0.1; done
kill -0 $launcher 2>/dev/null && { echo "  the launcher did not close: forced"; wine taskkill /f /im QuorvaneLauncher.exe >/dev/null 2>&1; }
wait $launcher
launcher=""

# ---- 5. Upgrade in place -------------------------------------------------------------
wine "$out/QuorvaneLauncherSetup.exe" /S
check "setup run again upgrades silently (exit code 0)" test $? -eq 0
check "the launcher and its stub are replaced by the new ones" \
      same_files "$install_dir/QuorvaneLauncher.exe" "$out/QuorvaneLauncherStub.exe" \
                 "$install_dir/app/QuorvaneLauncher.exe" "$out/QuorvaneLauncher.exe"
check "ddata, rundata and settings.ini are kept" same "$(fingerprint)" "$kept"
check "the shortcut and the uninstall entry are still there" test -f "$shortcut" -a "$(reg_value DisplayVersion)" = "$version"

# ---- 6. Silent uninstall, as the registry names it -----------------------------------
quiet=$(reg_value QuietUninstallString)
eval "quiet_args=(${quiet//\\/\\\\})"          # "C:\...\uninstall.exe" /S
wine "${quiet_args[@]}"
check "the uninstaller finished" wait_uninstalled
check "the program files are removed" test ! -e "$install_dir/QuorvaneLauncher.exe" -a ! -e "$install_dir/app" -a ! -e "$install_dir/licenses"
check "the shortcut is removed" test ! -e "$shortcut"
check "the uninstall entry is removed" fails has_key
check "a silent uninstall keeps Vintrel, ddata and settings.ini" same "$(fingerprint)" "$kept"

# ---- 7. The uninstaller's question, and /PURGE ---------------------------------------------
# Prints the id of the window named by the pattern $1 once it shows (up to 30 s).
# The uninstaller's own caption ends in a space, its message boxes' does not.
uninstaller_window() {
  local id
  for ((i = 0; i < 300; i++)); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -n 1)
    [ -n "$id" ] && { sleep 0.5; echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
press() {   # press WINDOW KEY: the key, with the window focused (no window manager here)
  xdotool windowfocus --sync "$1" 2>/dev/null
  xdotool key "$2"
}
reinstall() {
  wine "$out/QuorvaneLauncherSetup.exe" /S
  check "setup installs over the kept data" test $? -eq 0 -a -f "$install_dir/QuorvaneLauncher.exe"
  check "the kept Vintrel is still there after installing again" same "$(fingerprint)" "$kept"
}
reinstall
# Interactively: Uninstall on the confirm page, then the question about Vintrel
# and the settings, answered with its default (No) and then with Yes.
for answer in Return alt+y; do
  wine "$install_dir/uninstall.exe" &
  main=$(uninstaller_window '^Quorvane Launcher Uninstall $') && press "$main" Return   # "Uninstall"
  question=$(uninstaller_window '^Quorvane Launcher Uninstall$')
  check "the uninstaller asks before deleting Vintrel and the settings" test -n "$question"
  [ -z "$question" ] || press "$question" $answer
  check "the uninstaller finished" wait_uninstalled
  [ -z "$main" ] || press "$main" Return                                             # "Close"
  for ((i = 0; i < 100; i++)); do xdotool search --name '^Quorvane Launcher Uninstall $' >/dev/null 2>&1 || break; sleep 0.1; done
  if [ $answer = Return ]; then
    check "answered No (the default), it keeps Vintrel, ddata and settings.ini" same "$(fingerprint)" "$kept"
    reinstall
  else
    for ((i = 0; i < 50; i++)); do [ -e "$install_dir" ] || break; sleep 0.1; done
    check "answered Yes, it leaves no install folder" test ! -e "$install_dir"
  fi
done

# Silently with /PURGE.
mkdir -p "$install_dir"
cp -r "$work/kept/." "$install_dir/"
reinstall
wine "$install_dir/uninstall.exe" /S /PURGE
check "the uninstaller finished" wait_uninstalled
for ((i = 0; i < 50; i++)); do [ -e "$install_dir" ] || break; sleep 0.1; done
check "a silent uninstall with /PURGE leaves no install folder" test ! -e "$install_dir"
check "and no uninstall entry" fails has_key

if [ $failures -ne 0 ]; then
  echo "--- walkthrough's launcher.log"; tail -n 20 "$work/walk/launcher.log" 2>/dev/null
  echo "--- server.log"; tail -n 10 "$work/server.log"
fi
echo "windows-installer-test: $failures failed"
exit $((failures > 0))
