#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (osslsigncode, SHA-256),
# with the maker's code-signing certificate:
#   QUORVANE_SIGN_PFX            the certificate and its key, a PKCS#12 file
#   QUORVANE_SIGN_PASSWORD_FILE  a file holding the PKCS#12 password (read by
#                                osslsigncode itself, so the password never
#                                shows on a command line)
#   QUORVANE_SIGN_TIMESTAMP_URL  optional: an RFC 3161 timestamp server, so that
#                                the signature outlives the certificate
# Usage: sign-windows.sh PROGRAM.exe...
# Also run by makensis (!finalize, !uninstfinalize) on the setup program and the
# uninstaller. Exit 2 for usage or a missing certificate, 1 when signing fails.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM.exe..." >&2; exit 2; }
pfx=${QUORVANE_SIGN_PFX:-} password_file=${QUORVANE_SIGN_PASSWORD_FILE:-}
if [ -z "$pfx" ] || [ -z "$password_file" ]; then
  echo "sign-windows: set both QUORVANE_SIGN_PFX (PKCS#12 file) and QUORVANE_SIGN_PASSWORD_FILE (its password)" >&2
  exit 2
fi
for file in "$pfx" "$password_file"; do
  [ -r "$file" ] || { echo "sign-windows: cannot read $file: check QUORVANE_SIGN_PFX and QUORVANE_SIGN_PASSWORD_FILE" >&2; exit 2; }
done
command -v osslsigncode >/dev/null || { echo "sign-windows: osslsigncode is missing: apt-get install osslsigncode" >&2; exit 2; }

timestamp=()
[ -z "${QUORVANE_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$QUORVANE_SIGN_TIMESTAMP_URL")
for program in "$@"; do
  # Into a new file first: a failed signing leaves the program as it was.
  signed="$program.signing"
  if ! osslsigncode sign -pkcs12 "$pfx" -readpass "$password_file" -h sha256 \
         -n "Quorvane Launcher" "${timestamp[@]}" -in "$program" -out "$signed" >"$signed.log" 2>&1; then
    cat "$signed.log" >&2
    rm -f "$signed" "$signed.log"
    echo "sign-windows: signing $program failed (wrong password, not a code-signing certificate, or the timestamp server did not answer)" >&2
    exit 1
  fi
  rm -f "$signed.log"
  mv -f "$signed" "$program"
  echo "sign-windows: signed $program"
done
