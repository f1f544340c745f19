#!/bin/sh
# Whole-run benchmarks of the systemd road, paired with systemctl itself.
# Runs inside the throwaway root with systemd as PID 1:
#   tests/sandbox/sandbox --systemd -- bench/systemd_bench.sh [BUILD_DIR]
# 1. the status report of memcached      vs  systemctl status memcached
# 2. a restart of memcached              vs  systemctl restart + is-active
# 3. the command's own CPU time outside its children (perf --no-inherit)
set -eu
build=${1:-build}
runs=${RUNS:-30}
[ "$(/usr/bin/systemctl is-system-running 2>/dev/null || true)" = running ] ||
  [ "$(/usr/bin/systemctl is-system-running 2>/dev/null || true)" = degraded ] ||
  { echo "systemd_bench: needs systemd as PID 1 (sandbox --systemd)" >&2; exit 2; }
cmake --install "$build" >/dev/null
# The install's directory for the command, as the build records it.
bindir=$(sed -n 's/^ZEMBRA_PANEL_BIN_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
[ -x "$bindir/svcbounce_base" ] || { echo "systemd_bench: no installed command in '$bindir'" >&2; exit 2; }
mkdir -p /usr/local/zembra/logs /var/zembra/monvexd /etc/zembra/monvexd.d
touch /etc/zembra/monvexd.d/memcached
# hyperfine restarts far more often than systemd's start limit allows.
mkdir -p /etc/systemd/system/memcached.service.d
printf '[Unit]\nStartLimitIntervalSec=0\n' >/etc/systemd/system/memcached.service.d/bench.conf
systemctl daemon-reload
systemctl start memcached
export PATH=$bindir:$PATH

echo "== status report"
hyperfine -N --warmup 5 --runs "$runs" \
  'svcbounce_memcached --status' \
  'systemctl status memcached'

echo "== restart"
# memcached notices TERM on the next tick of its one-second clock, so a stop
# takes anywhere from 0 to 1 s by chance: before each run both commands get a
# settling pause of random length, so neither is timed at a lucky phase.
hyperfine --warmup 2 --runs "$runs" --prepare 'sleep 1.$(shuf -i 0-9 -n 1)' \
  'svcbounce_memcached restart' \
  'systemctl restart memcached && systemctl is-active memcached'

echo "== own CPU time outside the children (task-clock of the command process alone)"
for cmd in 'svcbounce_memcached --status' 'svcbounce_memcached restart'; do
  for i in 1 2 3; do $cmd >/dev/null; done
  echo "-- $cmd"
  # shellcheck disable=SC2086
  perf stat -r 10 --no-inherit -e task-clock -- $cmd 2>&1 >/dev/null |
    grep -E 'task-clock|elapsed'
  # shellcheck disable=SC2086
  perf stat -r 10 -e task-clock -- $cmd 2>&1 >/dev/null | grep -E 'task-clock' |
    sed 's/^/   with children: /'
  echo "   systemctl runs per command: $(strace -f -qq -e trace=execve -e signal=none $cmd 2>&1 >/dev/null | grep -c 'execve("/usr/bin/systemctl"')"
done
