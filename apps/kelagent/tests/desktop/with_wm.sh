#!/bin/sh
# with_wm.sh PROBE COMMAND...: runs COMMAND on the current X display with a window manager (openbox)
# managing its windows, as on a user's desktop. PROBE is kelagent_x_probe, which tells when the window
# manager is up. The window manager ends with COMMAND, whose exit code this script returns.
probe=$1
shift
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
tries=0
until "$probe" wm; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$wm" 2>/dev/null; then
    echo "with_wm.sh: the window manager did not start" >&2
    kill "$wm" 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
"$@"
code=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit $code
