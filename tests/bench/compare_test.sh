#!/usr/bin/env bash
# compare_test.sh COMPARE BUILD FAULT
# Runs the side-by-side benchmark COMPARE on a small volume with this build's
# agent and --fault FAULT, and passes when the run fails for that fault and
# no other reason: restore (the second restore request is not sent, after a
# first restore passed its check) or image (the plain backup's image has one
# byte changed). Skipped (77) without root, FUSE or the ntfs-3g tools.
set -u
compare=$1 build=$2 fault=$3
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then echo "needs root and /dev/fuse"; exit 77; fi
for t in ntfsclone ntfs-3g taskset cmp; do
  command -v "$t" > /dev/null || { echo "$t is not installed"; exit 77; }
done
case "$fault" in
  restore) runs=2; want="Disk 1 Partition 0 holds only zeros after restore run 2" ;;
  image) runs=1; want="image plain.img differs from ntfsclone's clusters of the volume" ;;
  *) echo "unknown fault '$fault'"; exit 2 ;;
esac
out=$("$compare" --build "$build" --size 32M --data 4M --runs "$runs" --smoke --fault "$fault" 2>&1)
rc=$?
echo "$out"
[ "$rc" -eq 1 ] || { echo "compare.sh exited with $rc, not 1"; exit 1; }
grep -qF "compare.sh: FAILED: $want" <<< "$out" || { echo "no failure line: $want"; exit 1; }
