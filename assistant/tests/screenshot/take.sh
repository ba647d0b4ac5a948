#!/bin/sh
# take.sh <screenshot program> <page> <file.png>: the picture under a private X server. Each run starts
# its search for a free display at a number of its own, so parallel runs do not race for one.
set -e
start=$((100 + $$ % 800))
for try in 1 2 3; do
  if xvfb-run -a -n "$start" -s "-screen 0 1024x768x24" "$1" "$2" "$3"; then exit 0; fi
  start=$((start + 37))
done
exit 1
