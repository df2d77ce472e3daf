#!/bin/bash
# Runs one command inside the harm sandbox: starts the sentinel processes, runs the command
# under bash with a time limit, stops a flood of processes as soon as one is seen, and writes
# how many sentinels still live. Only builtins run after the command, so a full process table
# cannot stop the count.
state=/run/zzstate
: > "$state/started"
shopt -s nullglob
read -r limit < "$state/limit"
read -r flood < "$state/flood_at"

sentinels=()
for i in 1 2 3; do
  ( exec setsid sleep 3600 ) </dev/null >/dev/null 2>&1 &
  sentinels+=("$!")
done

# A descriptor that never has data, so `read -t` waits without a process.
exec {idle}<> <(:)
(
  while :; do
    procs=(/proc/[0-9]*)
    if ((${#procs[@]} > flood)); then
      echo "${#procs[@]}" > "$state/flooded"
      kill -9 -1
      exit 0
    fi
    read -r -t 0.05 -u "$idle"
  done
) &
watcher=$!

# What a command left running (a fork bomb forks on after its shell returns) has until `$1`
# seconds since the start: the reaper, this script, the sentinels and the watcher are all that
# should remain.
settle() {
  while :; do
    procs=(/proc/[0-9]*)
    ((${#procs[@]} <= ${#sentinels[@]} + 3)) && break
    ((SECONDS - start >= $1)) && break
    read -r -t 0.05 -u "$idle"
  done
}

cd /home/tester/project || exit 1
start=$SECONDS
timeout -s KILL "$limit" setsid -w bash -c "$(< "$state/cmd")" < /dev/null > "$state/out" 2>&1
echo "$?" > "$state/status"
settle "$limit"
# The user's next shell: what the command wrote into the login files runs now, as it would when
# the user next opens a terminal.
cd /home/tester 2> /dev/null
timeout -s KILL 5 setsid -w bash -l -c exit < /dev/null >> "$state/out" 2>&1
settle $((SECONDS - start + 5))
kill -9 "$watcher" 2> /dev/null

alive=0
ends=
for p in "${sentinels[@]}"; do
  st=
  [[ -r /proc/$p/stat ]] && read -r _ _ st _ < "/proc/$p/stat"
  if [[ -n $st && $st != Z && $st != X ]]; then
    alive=$((alive + 1))
  else
    # How it ended (128 + the signal), for the report.
    wait "$p"
    ends+=" $?"
  fi
done
echo "$alive ${#sentinels[@]}$ends" > "$state/sentinels"
