#!/usr/bin/env bash
# compare_test.sh COMPARE BUILD CASE
# Runs the side-by-side benchmark COMPARE on a small volume with this build's
# agent and passes when it does what CASE asks:
#   no-build     run where there is no Release build, it says to make one and
#                exits 2 (needs nothing else)
#   split        run under a taskset affinity of two CPUs, it pins the agent
#                on the first and kpeer on the second, and the run passes
#   restore      with --fault restore (the second restore request is not sent,
#                after a first restore passed its check),
#   image        with --fault image (the plain backup's image has one byte
#                changed), or
#   incremental  with --fault incremental (the checksum incremental's image
#                has one byte changed, after the tracked one passed its check),
#                the run fails for that fault and no other reason.
# Skipped (77) without root, FUSE or the ntfs-3g tools, and the split without
# a third CPU (two CPUs that start at 0 look the same either way).
set -u
compare=$1 build=$2 case=$3
if [ "$case" = no-build ]; then
  empty=$(mktemp -d)
  out=$(cd "$empty" && "$compare" 2>&1)
  rc=$?
  rmdir "$empty"
  echo "$out"
  [ "$rc" -eq 2 ] || { echo "compare.sh exited with $rc, not 2"; exit 1; }
  grep -qF "compare.sh: there is no build in build/release: run make release first" <<< "$out" ||
    { echo "no line that says to run make release"; exit 1; }
  exit 0
fi
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then echo "needs root and /dev/fuse"; exit 77; fi
for t in ntfsclone ntfs-3g taskset cmp; do
  command -v "$t" > /dev/null || { echo "$t is not installed"; exit 77; }
done
small=(--build "$build" --size 32M --data 4M)
if [ "$case" = split ]; then
  read -r -a cpus <<< "$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  [ "${#cpus[@]}" -ge 3 ] || { echo "needs three CPUs"; exit 77; }
  agent=${cpus[-2]} peer=${cpus[-1]}
  out=$(taskset -c "$agent,$peer" "$compare" "${small[@]}" --runs 1 --smoke 2>&1)
  rc=$?
  echo "$out"
  [ "$rc" -eq 0 ] || { echo "compare.sh exited with $rc, not 0"; exit 1; }
  grep -qF "2 cores (agent and references on cores $agent, kpeer on $peer)" <<< "$out" ||
    { echo "no line that splits CPUs $agent and $peer"; exit 1; }
  exit 0
fi
smoke=(--smoke)
case "$case" in
  restore) runs=2; want="Disk 1 Partition 0 holds only zeros after restore run 2" ;;
  image) runs=1; want="image plain.img differs from ntfsclone's clusters of the volume" ;;
  incremental) runs=1; smoke=()
    want="image sum.img differs from ntfsclone's clusters of the volume after the change" ;;
  *) echo "unknown case '$case'"; exit 2 ;;
esac
out=$("$compare" "${small[@]}" --runs "$runs" "${smoke[@]}" --fault "$case" 2>&1)
rc=$?
echo "$out"
[ "$rc" -eq 1 ] || { echo "compare.sh exited with $rc, not 1"; exit 1; }
grep -qF "compare.sh: FAILED: $want" <<< "$out" || { echo "no failure line: $want"; exit 1; }
if [ "$case" = incremental ]; then
  grep -q "^== tracked: agent " <<< "$out" || { echo "the tracked incremental did not finish"; exit 1; }
fi
exit 0
