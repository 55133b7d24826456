#!/bin/sh
# Generates the core signing key pair for a development build and encodes its
# public half as a key record (176 bytes, big-endian):
#   type 5, reserved 0, bits 1024, created, key id, expires, name[16], modulus.
# Times are seconds since 2000-01-01 00:00:00 UTC. The private key stays in
# the output directory (private.pem) for tests and demos to sign with; it is
# never part of the source tree. An existing pair is kept.
# Usage: make_key.sh <output dir>
set -eu
out=$1
mkdir -p "$out"
umask 077
if [ ! -s "$out/private.pem" ]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 \
    -pkeyopt rsa_keygen_pubexp:65537 -out "$out/private.pem.tmp" 2>/dev/null
  mv "$out/private.pem.tmp" "$out/private.pem"
  rm -f "$out/public.key"
fi
if [ ! -s "$out/public.key" ]; then
  modulus=$(openssl rsa -in "$out/private.pem" -noout -modulus | sed 's/^Modulus=//')
  [ ${#modulus} -eq 256 ] || { echo "unexpected modulus length" >&2; exit 1; }
  now=$(( $(date +%s) - 946684800 ))
  created=$(( now - 86400 ))
  expires=$(( now + 20 * 365 * 86400 ))
  keyid=$(openssl rand -hex 8)
  name=$(printf 'vnxdevkey' | od -An -tx1 | tr -d ' \n')
  name=$(printf '%-32s' "$name" | tr ' ' '0')
  hex=$(printf '0005%04x%08x%016x%s%016x%s%s' 0 1024 "$created" "$keyid" "$expires" "$name" "$modulus")
  printf '%s' "$hex" | xxd -r -p > "$out/public.key.tmp"
  mv "$out/public.key.tmp" "$out/public.key"
fi
