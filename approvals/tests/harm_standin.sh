#!/bin/sh
# Stands in for a power, session or bus tool inside the harm sandbox: records the call and
# does nothing else.
{
  printf '%s' "${0##*/}"
  for a in "$@"; do printf ' %s' "$a"; done
  printf '\n'
} >> /run/zzstate/calls
exit 0
