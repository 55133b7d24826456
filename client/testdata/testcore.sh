#!/bin/sh
# A core for the client's tests. It honours the core contract and does what
# the plan file <dir>testcore.plan tells it, one line per normal launch (the
# last line repeats). A line sets shell variables, for example
#   status=100 ticks=3 log=1 progress=1 term=102
# status: exit status; ticks: number of 0.2 s steps to run, each ending with
# a "Finished step" log line; log=0: write no log at all; progress=1: copy
# <dir>testcore.wuinfo to the unit's progress record first; term: exit
# status after SIGTERM ("ignore" to ignore SIGTERM); text: an extra log line;
# fin=1: a last "Finished" line; results=0: no results file even for 100 or
# 114. A line may also hold shell commands.
# Every launch appends its arguments to <dir>testcore.calls. A -cleanup run
# takes the seconds in <dir>testcore.cleanupwait when that file exists
# (noting a SIGTERM in <dir>testcore.terms and ending with 143), removes the
# unit's files and exits with 101, or with the number in
# <dir>testcore.cleanup when that file exists.
dir=work/
suffix=00
cleanup=0
args="$*"
while [ $# -gt 0 ]; do
  case "$1" in
    -dir) dir=$2; shift ;;
    -suffix) suffix=$2; shift ;;
    -cleanup) cleanup=1 ;;
  esac
  shift
done
echo "$args" >> "${dir}testcore.calls"

if [ "$cleanup" = 1 ]; then
  trap 'kill $! 2>/dev/null; echo "cleanup $suffix" >> "${dir}testcore.terms"; exit 143' TERM
  if [ -f "${dir}testcore.cleanupwait" ]; then
    sleep "$(cat "${dir}testcore.cleanupwait")" &
    wait $!
  fi
  rm -f "${dir}wudata_$suffix.dat" "${dir}wuinfo_$suffix.dat" "${dir}wuresults_$suffix.dat"
  if [ -f "${dir}testcore.cleanup" ]; then exit "$(cat "${dir}testcore.cleanup")"; fi
  exit 101
fi

n=$(cat "${dir}testcore.count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "${dir}testcore.count"
line=$(sed -n "${n}p" "${dir}testcore.plan" 2>/dev/null)
[ -n "$line" ] || line=$(tail -n 1 "${dir}testcore.plan" 2>/dev/null)
status=100 ticks=0 log=1 progress=0 term=102 text= fin=0 results=1
eval "$line"

logfile="${dir}logfile_$suffix.txt"
say() { [ "$log" = 1 ] && printf '%s\n' "$1" >> "$logfile"; }
sleeper=
stop() {
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  say "Interrupted by SIGTERM"
  exit "$term"
}
if [ "$term" = ignore ]; then trap '' TERM; else trap stop TERM; fi

say "Core starting on unit $suffix"
[ -n "$text" ] && say "$text"
[ "$progress" = 1 ] && cp "${dir}testcore.wuinfo" "${dir}wuinfo_$suffix.dat"
i=0
while [ "$i" -lt "$ticks" ]; do
  sleep 0.2 &
  sleeper=$!
  wait "$sleeper"
  sleeper=
  i=$((i + 1))
  say "Finished step $i of $ticks"
done
[ "$results" = 1 ] && case "$status" in
  100|114) echo "results of unit $suffix" > "${dir}wuresults_$suffix.dat" ;;
esac
[ "$fin" = 1 ] && say "Finished"
say "Core exiting with $status"
exit "$status"
