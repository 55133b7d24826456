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
#          on free loopback ports, so their system services are left stopped
#          and disabled (no start at boot)
set -euo pipefail

profile=${1:-test}
build_packages=(build-essential cmake pkg-config libbz2-dev libssl-dev libsqlite3-dev)
demo_packages=(sqlite3 python3)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  bzip2 openssl sqlite3 python3 coreutils procps xxd util-linux curl
  e2fsprogs systemd dpkg-dev lintian
)
# Test peers: packages that come with a system service.
peer_packages=(nginx-light tinyproxy postgresql libpq-dev prometheus-node-exporter)
peer_services=(nginx tinyproxy postgresql prometheus-node-exporter)
# Peers whose service is quieted only when this run installed them: a load
# balancer the machine already ran is left as it was.
fresh_peer_packages=(haproxy)
fresh_peer_services=(haproxy)

case $profile in
  build) packages=("${build_packages[@]}") ;;
  demo) packages=("${build_packages[@]}" "${demo_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}" "${peer_packages[@]}" "${fresh_peer_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [build|demo|test]" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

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
  for svc in "${peer_services[@]}"; do quiet_service "$svc"; done
  for i in "${!fresh_peer_packages[@]}"; do
    for p in "${missing[@]}"; do
      if [ "$p" = "${fresh_peer_packages[$i]}" ]; then quiet_service "${fresh_peer_services[$i]}"; fi
    done
  done
  # The database's clusters: stopped, and started by hand only (their own
  # switch, honoured by both service managers).
  if command -v pg_lsclusters >/dev/null 2>&1; then
    while read -r version cluster _; do
      [ -n "$cluster" ] || continue
      $sudo pg_ctlcluster "$version" "$cluster" stop >/dev/null 2>&1 || true
      conf=/etc/postgresql/$version/$cluster/start.conf
      if [ -f "$conf" ]; then $sudo sed -i 's/^auto$/manual/' "$conf"; fi
    done < <(pg_lsclusters -h 2>/dev/null || true)
  fi
fi
