#!/usr/bin/env bash
# Makes a test certificate authority and certificates signed by it, for the
# tests and benchmarks that talk HTTPS to a server of their own. Everything is
# written into DIR and nowhere else (no openssl configuration or database of
# the machine is read or changed), so that two runs at once, each with its own
# DIR, do not meet.
#
# Usage: make_test_ca.sh [OPTIONS] DIR [NAME...]
#   NAME...  the DNS names and IP addresses server.pem is for; the first is its
#            common name (default: localhost 127.0.0.1)
# DIR receives:
#   ca.pem, ca.key          the test CA (valid 2 days)
#   server.key              the one key of every server certificate below
#   server.pem              signed by the CA for NAME... (valid 2 days)
# and with the options:
#   --other-ca              other-ca.pem (a second CA) and untrusted.pem (NAME...,
#                           signed by that CA, which the tests never trust)
#   --wrong-name HOST       wrong-name.pem: signed by the CA, for HOST only
#   --expired[=HOST]        expired.pem: signed by the CA, for HOST (default:
#                           NAME...), valid in January 2020 only
#   --self-signed           self-signed.pem: for NAME..., signed by server.key
#   --key ec|rsa            P-256 (default) or RSA 2048 keys
# The requests, the CA's database and openssl's output stay in DIR/ca-work.
set -euo pipefail

usage() {
  echo "usage: make_test_ca.sh [--other-ca] [--wrong-name HOST] [--expired[=HOST]] [--self-signed]" \
       "[--key ec|rsa] DIR [NAME...]" >&2
  exit 2
}

other_ca=false self_signed=false wrong_name= expired=false expired_name= key_type=ec
while [ $# -gt 0 ]; do
  case $1 in
    --other-ca) other_ca=true ;;
    --self-signed) self_signed=true ;;
    --wrong-name) [ $# -ge 2 ] || usage; wrong_name=$2; shift ;;
    --expired) expired=true ;;
    --expired=*) expired=true expired_name=${1#--expired=} ;;
    --key) [ $# -ge 2 ] || usage; key_type=$2; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
[ $# -ge 1 ] || usage
dir=$1; shift
[ $# -ge 1 ] || set -- localhost 127.0.0.1
command -v openssl >/dev/null || { echo "make_test_ca: openssl is needed (scripts/install-deps.sh)" >&2; exit 1; }

case $key_type in
  ec) key_options=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256) usage_bits=digitalSignature ;;
  # An RSA key may also carry the TLS 1.2 key exchange, which needs keyEncipherment.
  rsa) key_options=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048) usage_bits=digitalSignature,keyEncipherment ;;
  *) usage ;;
esac

# "DNS:a, IP:b" for the names given; an address is told from a name by its
# characters (digits and dots, or hex digits and colons).
subject_alt_names() {
  local list= name
  for name in "$@"; do
    if [[ $name =~ ^[0-9.]+$ || $name =~ ^[0-9a-fA-F:]*:[0-9a-fA-F:]*$ ]]; then list+=", IP:$name"
    else list+=", DNS:$name"; fi
  done
  echo "${list#, }"
}

mkdir -p "$dir/ca-work"
cd "$dir"
log=ca-work/openssl.log
: >"$log"
quiet() { "$@" >>"$log" 2>&1 || { cat "$log" >&2; echo "make_test_ca: failed: $*" >&2; exit 1; }; }

# `openssl ca` signs everything: of the OpenSSL 3.0 commands, only it sets both
# dates of a certificate, which the expired one needs. Its database stays here.
: >ca-work/index.txt
openssl rand -hex 8 >ca-work/serial
cat >ca-work/ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = ca-work/index.txt
serial = ca-work/serial
new_certs_dir = ca-work
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
CNF

server_extensions() {   # server_extensions NAME...: the extensions of a server certificate
  printf 'basicConstraints = CA:FALSE\nkeyUsage = critical, %s\nextendedKeyUsage = serverAuth\nsubjectAltName = %s\n' \
    "$usage_bits" "$(subject_alt_names "$@")"
}

new_key() { quiet openssl genpkey "${key_options[@]}" -out "$1"; }

new_ca() {   # new_ca NAME COMMON_NAME: NAME.pem and NAME.key
  new_key "$1.key"
  quiet openssl req -x509 -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

sign() {   # sign CA OUT [openssl ca dates...] -- NAME...: OUT.pem for NAME..., with server.key
  local ca=$1 out=$2; shift 2
  local dates=()
  while [ "$1" != -- ]; do dates+=("$1"); shift; done
  shift
  server_extensions "$@" >"ca-work/$out.ext"
  quiet openssl req -new -key server.key -out "ca-work/$out.csr" -subj "/CN=$1"
  quiet openssl ca -batch -notext -config ca-work/ca.cnf -cert "$ca.pem" -keyfile "$ca.key" \
    -extfile "ca-work/$out.ext" "${dates[@]}" -in "ca-work/$out.csr" -out "$out.pem"
}

names=("$@")
new_ca ca "Quorvane test CA"
new_key server.key
sign ca server -days 2 -- "${names[@]}"
if $other_ca; then
  new_ca other-ca "Quorvane other test CA"
  sign other-ca untrusted -days 2 -- "${names[@]}"
fi
[ -z "$wrong_name" ] || sign ca wrong-name -days 2 -- "$wrong_name"
if $expired; then
  [ -z "$expired_name" ] || set -- "$expired_name"
  sign ca expired -startdate 20200101000000Z -enddate 20200201000000Z -- "$@"
fi
if $self_signed; then
  quiet openssl req -x509 -key server.key -out self-signed.pem -days 2 -subj "/CN=${names[0]}" \
    -addext "subjectAltName=$(subject_alt_names "${names[@]}")" -addext basicConstraints=CA:FALSE \
    -addext "keyUsage=critical,$usage_bits" -addext extendedKeyUsage=serverAuth
fi
