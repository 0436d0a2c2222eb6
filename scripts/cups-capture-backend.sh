#!/bin/sh
# A CUPS backend that writes each job's bytes unchanged where its device URI
# points (tillnex-capture:/path):
#   - a file: the job is appended to it, job after job;
#   - a directory: the job becomes a file of its own there, named after the
#     job id (eight digits, so that names sort in job order); it appears
#     whole (written aside, then renamed).
#
# A file beside it, "<path>.mode", makes it misbehave for tests; it is read
# at the start of every job, so a test can switch it while the queue runs:
#   fail      exit with "failed" (1) at once, writing nothing
#   hang      never finish (until CUPS cancels the job and ends the backend)
#   delay N   wait N seconds (may be a fraction), then write the job
#   anything else, or no file: write the job at once
if [ $# -eq 0 ]; then
  echo 'direct tillnex-capture "Unknown" "Job bytes to a file"'
  exit 0
fi
out=${DEVICE_URI#tillnex-capture:}
mode=$(cat "$out.mode" 2>/dev/null)
case "$mode" in
  fail) echo "ERROR: tillnex-capture told to fail" >&2; exit 1 ;;
  hang) exec sleep 86400 ;;
  "delay "*) sleep "${mode#delay }" ;;
esac
if [ -d "$out" ]; then
  name=$(printf '%08d' "$1")
  dest="$out/$name"
  tmp="$out/.$name.part"
else
  dest=$out
  tmp=
fi
if [ -n "$tmp" ]; then
  if [ -n "$6" ]; then cat "$6" > "$tmp"; else cat > "$tmp"; fi || exit 1
  chmod 0644 "$tmp" 2>/dev/null
  mv -f "$tmp" "$dest" || exit 1
else
  if [ -n "$6" ]; then cat "$6" >> "$dest"; else cat >> "$dest"; fi || exit 1
  chmod 0644 "$dest" 2>/dev/null
fi
exit 0
