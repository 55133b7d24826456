#!/usr/bin/env bash
# Installs what the project needs to build and test on Debian 12, when it is
# missing. Safe to run again: it installs nothing that is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libbz2-dev bzip2 libssl-dev openssl libsqlite3-dev sqlite3
  nginx-light tinyproxy python3 coreutils procps xxd
  postgresql libpq-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The tests start their own private web server and proxy on free ports;
  # the system-wide instances the packages start are not needed.
  for svc in nginx tinyproxy; do
    $sudo service "$svc" stop >/dev/null 2>&1 || true
  done
fi
