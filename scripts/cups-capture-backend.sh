#!/bin/sh
# A CUPS backend that writes each job's bytes unchanged to the file named in
# its device URI (tillnex-capture:/path/to/file), appending job after job.
if [ $# -eq 0 ]; then
  echo 'direct tillnex-capture "Unknown" "Job bytes to a file"'
  exit 0
fi
out=${DEVICE_URI#tillnex-capture:}
if [ -n "$6" ]; then
  cat "$6" >> "$out"
else
  cat >> "$out"
fi
chmod 0644 "$out" 2>/dev/null
exit 0
