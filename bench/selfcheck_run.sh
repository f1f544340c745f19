#!/bin/bash
# The self-check mode (--basemem) of the installed command as a whole
# process against /bin/true, in one paired hyperfine run, and the peak
# memory of each (GNU time's maximum resident set size).  Runs inside the
# throwaway root:
#   tests/sandbox/sandbox -- bench/selfcheck_run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
cmake --install "$build" >/dev/null
# The install's directory for the command, as the build records it.
cmd=$(sed -n 's/^ZEMBRA_PANEL_BIN_DIR:INTERNAL=//p' "$build/CMakeCache.txt")/svcbounce_base
[ -x "$cmd" ] || { echo "selfcheck_run: no installed command at $cmd" >&2; exit 2; }

hyperfine --warmup 50 --runs 1000 -N --export-json /tmp/selfcheck.json \
  "$cmd --basemem" "/bin/true" >/dev/null
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
python3 - "$(peak "$cmd" --basemem)" "$(peak /bin/true)" <<'PY'
import json, sys
r = json.load(open("/tmp/selfcheck.json"))["results"]
cmd, true = r[0], r[1]
print(f"svcbounce_base --basemem: {cmd['mean']*1e3:.3f} ms ± {cmd['stddev']*1e3:.3f} ms, "
      f"peak {int(sys.argv[1])/1024:.1f} MB")
print(f"/bin/true:                {true['mean']*1e3:.3f} ms ± {true['stddev']*1e3:.3f} ms, "
      f"peak {int(sys.argv[2])/1024:.1f} MB")
print(f"ratio (command / true):   time {cmd['mean']/true['mean']:.2f}x, "
      f"peak memory {int(sys.argv[1])/int(sys.argv[2]):.2f}x")
PY
