#!/usr/bin/env bash
# The closing summary of `make bench`: from the log of the one run, each measure the benchmarks
# hold against an anchor, as they printed it (figure, anchor and target on each line).
set -uo pipefail
log=$1
show() {
  local title=$1 pattern=$2
  echo "$title"
  # The console reporter's colour codes may open a line.
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E "$pattern" | sed 's/^/    /' ||
    echo "    (not measured in this run)"
}
echo
echo "==== Summary of this run ($(head -n1 "$log"); at the end: $(cut -d' ' -f1-3 /proc/loadavg)) ===="
show "1. Send -> first delta drawn" '^Send -> first '
show "2. Memory over a session" '^Session memory'
show "3. fs_search on a real-shaped tree against rg -uu" '^fs_search real-shaped '
show "4. Usage rows and messages against bare SQLite" '^(a usage row|a message append): '
show "5. JSON reading against simdjson" '^provider-like document[ ,]'
show "6. Unified diff against diff -u" ': build_unified_diff .*; diff -u '
show "7. Screenshots against import" '^screenshot [0-9]+x[0-9]+ '
show "8. Long use: the stop, the usage page, idle wakeups" '^Long use: '
show "9. Long lists: sessions and messages" '^Lists: '
show "10. Streaming cost and step overhead" '^Stream cost: '
