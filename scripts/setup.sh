#!/usr/bin/env bash
# Installs, on Debian 12, what one use of the project needs, when it is
# missing. Safe to run again: it installs nothing that is already there.
#
# Usage: scripts/setup.sh [build|demo|test]      (default: test)
#   build  compiler, CMake and the libraries the programs link
#   demo   build, plus the command-line tools scripts/demo.sh uses
#   test   build, plus the test libraries, the tools the tests call and the
#          test peers (web server, HTTP proxy, load balancer, database,
#          metrics exporter); the tests start private instances of the peers
#          on free loopback ports, so the system service of a peer this run
#          installs is stopped and disabled (no start at boot). A service
#          that was there before the run (the machine's own web server or
#          database) is left as it was.
set -euo pipefail

profile=${1:-test}
build_packages=(build-essential cmake pkg-config libbz2-dev libssl-dev libsqlite3-dev)
demo_packages=(sqlite3 python3)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  bzip2 openssl sqlite3 python3 coreutils procps xxd util-linux curl
  e2fsprogs systemd dpkg-dev lintian man-db groff-base
)
# Test peers: packages that come with a system service.
peer_packages=(nginx-light tinyproxy haproxy postgresql libpq-dev pgbouncer prometheus-node-exporter)
# The peers' services, each as SERVICE:PACKAGE, PACKAGE being the one that
# ships the service: the service is stopped and disabled only when this run
# installed that package (a new peer adds its pair here).
peer_services=(nginx:nginx-common tinyproxy:tinyproxy haproxy:haproxy postgresql:postgresql-common
  pgbouncer:pgbouncer prometheus-node-exporter:prometheus-node-exporter)

case $profile in
  build) packages=("${build_packages[@]}") ;;
  demo) packages=("${build_packages[@]}" "${demo_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}" "${peer_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [build|demo|test]" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# What is there before this run installs anything: the packages that ship
# the peers' services, and the database clusters.
declare -A had_before=()
for entry in "${peer_services[@]}"; do
  pkg=${entry#*:}
  if installed "$pkg"; then had_before[$pkg]=1; fi
done
clusters_before=""
if command -v pg_lsclusters >/dev/null 2>&1; then
  clusters_before=$(pg_lsclusters -h 2>/dev/null | awk '{ print $1 "/" $2 }' || true)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Stops a peer's system service and keeps it from starting at boot, under
# systemd or under the SysV scripts when there is no systemd.
quiet_service() {
  local svc=$1
  if [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true
  else
    $sudo service "$svc" stop >/dev/null 2>&1 || true
    if [ -e "/etc/init.d/$svc" ]; then
      $sudo update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
  fi
}

if [ "$profile" = test ]; then
  for entry in "${peer_services[@]}"; do
    svc=${entry%%:*}
    pkg=${entry#*:}
    if [ -z "${had_before[$pkg]:-}" ] && installed "$pkg"; then
      echo "Stopping and disabling $svc (installed by this run for the tests)"
      quiet_service "$svc"
    fi
  done
  # The database's clusters this run created (installing the server makes
  # one): stopped, and started by hand only (their own switch, honoured by
  # both service managers). Clusters that were there before are left alone.
  if command -v pg_lsclusters >/dev/null 2>&1; then
    while read -r version cluster _; do
      [ -n "$cluster" ] || continue
      if grep -qxF "$version/$cluster" <<<"$clusters_before"; then continue; fi
      echo "Stopping PostgreSQL cluster $version/$cluster (created by this run) and setting it to manual start"
      $sudo pg_ctlcluster "$version" "$cluster" stop >/dev/null 2>&1 || true
      conf=/etc/postgresql/$version/$cluster/start.conf
      if [ -f "$conf" ]; then $sudo sed -i 's/^auto$/manual/' "$conf"; fi
    done < <(pg_lsclusters -h 2>/dev/null || true)
  fi
fi
