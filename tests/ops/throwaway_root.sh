#!/bin/sh
# Runs a shell script in a throw-away copy of this machine's root: an
# overlay of / whose changes go to a tmpfs, entered with chroot. Whatever the
# script installs, removes or creates stays in the tmpfs, which goes away
# with the mount namespace this is run in, so the real file system is never
# changed. The copy has a /run and a /tmp of its own (empty: no service
# manager is seen running there), the host's /dev and a /proc.
#
# Usage (as root, in a mount, PID and network namespace of its own):
#   unshare --mount --pid --fork --net --kill-child sh throwaway_root.sh SCRATCH SCRIPT
# SCRATCH is an empty directory; SCRATCH/debs (when present) is seen as
# /debs and SCRATCH/out as /out inside the copy, where SCRIPT runs with
# /bin/sh -eu.
set -eu

scratch=$1
script=$2
mount --make-rprivate /
mkdir -p "$scratch/layer" "$scratch/root" "$scratch/out" "$scratch/debs"
mount -t tmpfs -o mode=0755 tmpfs "$scratch/layer"
mkdir "$scratch/layer/upper" "$scratch/layer/work"
mount -t overlay overlay \
  -o "lowerdir=/,upperdir=$scratch/layer/upper,workdir=$scratch/layer/work" "$scratch/root"
root=$scratch/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root/debs" "$root/out"
mount --bind "$scratch/debs" "$root/debs"
mount --bind "$scratch/out" "$root/out"
cp "$script" "$root/run/steps.sh"
exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C HOME=/root \
  /bin/sh -eu /run/steps.sh
