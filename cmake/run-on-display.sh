#!/bin/sh
# Runs a test under `xvfb-run -a`. Its search for a free display races with another
# xvfb-run that starts at the same moment (two can settle on one number, one of them
# with the wrong cookie), so the search starts at a random number: concurrent test runs
# keep apart.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: xvfb-run is not installed (tools/install-deps installs it)"
  exit 77
fi
# On Xvfb, GDK tries EGL first: it loads the software GL driver, gives EGL up, unloads the
# driver and settles on GLX. A block the driver allocated once is then orphaned in an
# unloaded library, and LeakSanitizer now and then reports it with a stack it cannot name.
# Go to GLX directly (a test that wants no GL at all says so).
export GDK_DEBUG="${GDK_DEBUG:-gl-glx}"
exec xvfb-run -a -n "$(shuf -i 100-30000 -n 1)" "$@"
