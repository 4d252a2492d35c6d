#!/usr/bin/env bash
# Side-by-side figures: the agent's backups and restore through kpeer against
# the classic tools on the same clusters of one NTFS volume.
#
#   bench/compare.sh [--size 2G] [--data 1300M] [--runs 3] [--build build/release] [--work DIR]
#                    [--images DIR] [--vsstimeout SECONDS] [--agent-cpus LIST] [--peer-cpus LIST]
#                    [--no-pin] [--smoke] [--fault restore|image|incremental] [--keep]
#
# Run it as root (the volume is filled through an ntfs-3g mount) inside a
# network namespace of your own, so that the agent's ports are free:
#   unshare -n sh -c 'ip link set lo up && bench/compare.sh'
# Every figure is the median of --runs runs, and the agent's runs alternate
# with the reference's (agent, reference, agent, reference, ...). Ratios are
# the reference time over the agent's time (above 1: the agent is faster),
# except where a line says otherwise; targets are printed beside them and
# never fail the run. What does fail it (exit 1): a full backup's image that
# differs from ntfsclone's raw clone of the volume (checked once per mode),
# a tracked or checksum incremental's image that differs from ntfsclone's
# raw clone of the volume after the change (checked once each), and a
# restore target that does not hold the volume's clusters afterwards (each
# target is zeroed before each timed restore and compared after it). A line
# per job goes to standard error as it finishes.
# kpeer writes its images into --images (default: a directory in /dev/shm),
# as the references write to /dev/null, so that the server's disk is not in
# the agent's figures. The agent runs with -t --vsstimeout (default 0: the
# snapshot client waits for each snapshot operation instead of polling it
# every 100 ms, which adds about 0.6 s to every backup). The agent and the
# references run on the --agent-cpus, kpeer on the --peer-cpus (taskset
# lists; by default the first and the second half of the CPUs the script was
# given, its own affinity, as taskset -c or a cpuset sets it), so that
# kpeer's checks and decoding do not take the agent's cores; --no-pin runs
# everything on every core. --smoke times only the plain full backup and the
# restore, and --fault makes a run that must fail (restore: the last run's
# restore request is not sent; image: one byte of the first image is changed
# before its check; incremental: one byte of the checksum incremental's first
# image is changed before its check): all are for the script's own test.
set -euo pipefail

size=2G
data=1300M
runs=3
build=build/release
work=
images=
vsstimeout=0
agent_cpus=
peer_cpus=
pin=1
smoke=0
fault=
keep=0
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --size=*) size=${1#*=}; shift ;;
    --data) data=$2; shift 2 ;;
    --data=*) data=${1#*=}; shift ;;
    --runs) runs=$2; shift 2 ;;
    --runs=*) runs=${1#*=}; shift ;;
    --build) build=$2; shift 2 ;;
    --build=*) build=${1#*=}; shift ;;
    --work) work=$2; shift 2 ;;
    --work=*) work=${1#*=}; shift ;;
    --images) images=$2; shift 2 ;;
    --images=*) images=${1#*=}; shift ;;
    --vsstimeout) vsstimeout=$2; shift 2 ;;
    --vsstimeout=*) vsstimeout=${1#*=}; shift ;;
    --agent-cpus) agent_cpus=$2; shift 2 ;;
    --agent-cpus=*) agent_cpus=${1#*=}; shift ;;
    --peer-cpus) peer_cpus=$2; shift 2 ;;
    --peer-cpus=*) peer_cpus=${1#*=}; shift ;;
    --no-pin) pin=0; shift ;;
    --smoke) smoke=1; shift ;;
    --fault) fault=$2; shift 2 ;;
    --fault=*) fault=${1#*=}; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "compare.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
case "$fault" in
  ''|restore|image|incremental) ;;
  *) echo "compare.sh: --fault is restore, image or incremental, not '$fault'" >&2; exit 2 ;;
esac

bytes() { numfmt --from=iec "$1"; }
started=$(date -u '+%Y-%m-%d %H:%M')
[ -d "$build" ] || { echo "compare.sh: there is no build in $build: run make release first" >&2; exit 2; }
build=$(cd "$build" && pwd)
kestrad=$build/agent/kestrad
kmachine=$build/tools/kmachine
kpeer=$build/tests/peer/kpeer
for b in "$kestrad" "$kmachine" "$kpeer"; do
  [ -x "$b" ] || { echo "compare.sh: $b is missing (make release)" >&2; exit 2; }
done
for t in ntfsclone ntfs-3g md5sum gzip openssl python3 cmp taskset; do
  command -v "$t" > /dev/null || { echo "compare.sh: $t is not installed" >&2; exit 2; }
done
# The CPUs of the script's own affinity, one per line, in order.
own_cpus() {
  awk '/^Cpus_allowed_list:/ {
    n = split($2, ranges, ",")
    for (i = 1; i <= n; i++) {
      if (split(ranges[i], r, "-") == 1) r[2] = r[1]
      for (c = r[1] + 0; c <= r[2] + 0; c++) print c
    }
  }' /proc/self/status
}
# A taskset list of the CPUs given as arguments, in order: "0-3", "2,5-6".
cpu_list() {
  printf '%s\n' "$@" | awk '
    function flush() { out = out (out == "" ? "" : ",") (first == last ? first : first "-" last) }
    NR == 1 { first = last = $1; next }
    $1 == last + 1 { last = $1; next }
    { flush(); first = last = $1 }
    END { if (NR) flush(); print out }'
}
# The agent's side (the agent and the references) and the server's side:
# the first and the second half of the CPUs this script may run on.
mapfile -t cpus < <(own_cpus)
cores=${#cpus[@]}
if [ "$pin" -eq 1 ] && [ "$cores" -ge 2 ]; then
  [ -n "$agent_cpus" ] || agent_cpus=$(cpu_list "${cpus[@]:0:cores / 2}")
  [ -n "$peer_cpus" ] || peer_cpus=$(cpu_list "${cpus[@]:cores / 2}")
  agent_pin=(taskset -c "$agent_cpus")
  peer_pin=(taskset -c "$peer_cpus")
  pinning="agent and references on cores $agent_cpus, kpeer on $peer_cpus"
else
  agent_pin=()
  peer_pin=()
  pinning="not pinned"
fi

volume_bytes=$(bytes "$size")
data_bytes=$(bytes "$data")
sectors=$((volume_bytes / 512))
disk_size=$((volume_bytes / 1048576 + 4))M
[ -n "$work" ] || work=$(mktemp -d /tmp/kestrad-compare.XXXXXX)
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/machine
prog=$work/prog
if [ -z "$images" ]; then
  if [ -d /dev/shm ]; then images=$(mktemp -d /dev/shm/kestrad-compare.XXXXXX); else images=$work/images; fi
fi
mkdir -p "$images"
img=$(cd "$images" && pwd)
agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill -INT "$agent_pid" 2> /dev/null || true; wait "$agent_pid" 2> /dev/null || true; fi
  mountpoint -q "$work/mnt" 2> /dev/null && umount "$work/mnt"
  if [ "$keep" -eq 0 ]; then rm -rf "$work" "$img"; else echo "kept $work and $img"; fi
}
trap cleanup EXIT
km() { "$kmachine" --machine "$root" "$@"; }
kp() { "${peer_pin[@]}" "$kpeer" --key "$work/server.pem" --timeout 600 "$@"; }
note() { echo "== $*" >&2; }
fail() { echo "compare.sh: FAILED: $*" >&2; exit 1; }

# --- the volume: NTFS on one partition, filled with host binaries, libraries
# and headers (whole files, until --data bytes are in).
note "making a $size NTFS volume with $data of host files in $work"
"$kmachine" init "$root" > /dev/null
km disk add 0 --size "$disk_size"
km disk mbr 0 "7:2048:$sectors"
km vol format 0:0 ntfs --cluster 4096 --label Bench
km vol mount 0:0 'C:\'
disk0=$root/disks/0.img
dd if="$disk0" of="$work/part.img" bs=1M skip=1 count=$((volume_bytes / 1048576)) status=none
mkdir -p "$work/mnt"
ntfs-3g "$work/part.img" "$work/mnt"
python3 - "$work/mnt" "$data_bytes" << 'PY'
import os, shutil, sys
dest, want = sys.argv[1], int(sys.argv[2])

def fill(copy, done):
    for top in ("/usr/bin", "/usr/lib", "/usr/include"):
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if done == want:
                    return done
                src = os.path.join(dirpath, name)
                if os.path.islink(src) or not os.path.isfile(src):
                    continue
                size = os.path.getsize(src)
                if size == 0 or done + size > want:
                    continue
                target = os.path.join(dest, "copy%d" % copy, os.path.relpath(src, "/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                try:
                    shutil.copyfile(src, target)
                except OSError:
                    continue
                done += size
    return done

done, copy = 0, 0
while done < want and copy <= 20:
    done = fill(copy, done)
    copy += 1
print("files in: %d bytes" % done, file=sys.stderr)
PY
umount "$work/mnt"
dd if="$work/part.img" of="$disk0" bs=1M seek=1 conv=notrunc status=none
km disk add 1 --size "$disk_size"
km disk mbr 1 "7:2048:$sectors"
km kv enable

# --- the references' clusters, from the volume the full backups read:
# ntfsclone's raw clone (the in-use clusters at their offsets, zeros
# elsewhere, as long as the volume's clusters) is what every full backup's
# image and every restored target must hold; its image format feeds the
# references.
volume_sectors=$(od -An -t u8 -j 40 -N 8 "$work/part.img" | tr -d ' ')
cluster_bytes=4096
image_bytes=$((volume_sectors * 512 / cluster_bytes * cluster_bytes))
ntfsclone -o "$work/clusters.raw" "$work/part.img" > /dev/null 2>&1
truncate -s "$image_bytes" "$work/clusters.raw"
ntfsclone -s -o "$work/clusters.ntfsclone" "$work/part.img" > /dev/null 2>&1
key=0123456789abcdef0123456789abcdef
iv=0011223344556677
# Blowfish sits in the legacy provider of OpenSSL 3.
bf="openssl enc -provider legacy -provider default -bf-cbc -K $key -iv $iv"
gzip -6 < "$work/clusters.ntfsclone" | $bf > "$work/clusters.gz.bf"

# --- the agent, beside its own configuration.
mkdir -p "$prog/config/server.allow" "$prog/db/backup.allow" "$prog/temp" "$img"
cp "$kestrad" "$prog/"
kp pubkey > "$prog/config/server.allow/bench"
KESTRAD_MACHINE=$root "${agent_pin[@]}" "$prog/kestrad" -t "$vsstimeout" > "$work/agent.out" 2>&1 &
agent_pid=$!
up=0
for _ in $(seq 100); do kp echo > /dev/null 2>&1 && { up=1; break; }; sleep 0.2; done
[ "$up" -eq 1 ] || fail "the agent does not answer: $(tail -3 "$work/agent.out")"

# --- measuring
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f\n", b - a }'; }
# Peak resident set of the agent since the last reset, in MiB.
reset_peak() { echo 5 > "/proc/$agent_pid/clear_refs"; }
peak_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$agent_pid/status"; }
peaks=()

# One job through kpeer; prints kpeer's own figure, the seconds of the
# exchange from its summary line.
agent_run() {
  local out
  out=$(kp "$@" 2> "$work/kpeer.err") || fail "kpeer $1 failed: $(tail -1 "$work/kpeer.err")"
  out=$(sed -n 's/.* in \([0-9.]*\) s, .*/\1/p' <<< "$out" | tail -1)
  [ -n "$out" ] || fail "kpeer $1 printed no summary line"
  echo "$out"
}

# alternate NAME [REFERENCE...] -- KPEER-ARGUMENTS...
# Runs the agent's job and its references in turn, $runs times: the agent,
# each reference, the agent again, ... Sets agent_t[NAME] and ref_t[NAME/K]
# (K counts the references from 0) to the medians and records the agent's
# peak. Hooks, when set: $before ahead of each agent run, $after_agent N
# after agent run N, $before_ref ahead of each reference run and
# $after_ref N after reference run N.
declare -A agent_t ref_t
before= after_agent= before_ref= after_ref=
alternate() {
  local name=$1; shift
  local refs=() times=() i k start p max=0
  while [ "$1" != -- ]; do refs+=("$1"); shift; done
  shift
  local -A ref_times=()
  for i in $(seq "$runs"); do
    [ -z "$before" ] || $before
    reset_peak
    if [ "$fault" = restore ] && [ "$1" = restore ] && [ "$i" -eq "$runs" ]; then
      times+=(0)
    else
      times+=("$(agent_run "$@")")
    fi
    p=$(peak_mib)
    max=$(awk -v a="$max" -v b="$p" 'BEGIN { print (b > a ? b : a) }')
    [ -z "$after_agent" ] || $after_agent "$i"
    for k in "${!refs[@]}"; do
      [ -z "$before_ref" ] || $before_ref
      start=$(now)
      "${agent_pin[@]}" bash -o pipefail -c "${refs[$k]}" > /dev/null || fail "reference '${refs[$k]}' failed"
      ref_times[$k]+="$(since "$start") "
      [ -z "$after_ref" ] || $after_ref "$i"
    done
  done
  peaks+=("$name $max")
  agent_t[$name]=$(printf '%s\n' "${times[@]}" | median)
  local line="$name: agent ${agent_t[$name]} s"
  for k in "${!refs[@]}"; do
    ref_t[$name/$k]=$(printf '%s\n' ${ref_times[$k]} | median)
    line+=", reference $((k + 1)) ${ref_t[$name/$k]} s"
  done
  note "$line (median of $runs)"
}

# same_as_clusters FILE [OFFSET [CLUSTERS]]: whether the volume's clusters
# of FILE, from byte OFFSET, are ntfsclone's (those of the volume as it was
# filled, or the raw clone CLUSTERS); prints where they differ otherwise.
same_as_clusters() {
  cmp -n "$image_bytes" -i "${2:-0}:0" "$1" "${3:-$work/clusters.raw}" 2>&1
}
# holds_clusters IMAGE CLUSTERS WHEN FAULT: the image holds the clusters and
# is exactly as long; WHEN tells which volume's clusters they are. With
# --fault FAULT, one byte of the image is changed first.
holds_clusters() {
  local file=$img/$1 at
  [ -z "$4" ] || [ "$fault" != "$4" ] || printf 'X' | dd of="$file" bs=1 seek=3 conv=notrunc status=none
  [ "$(stat -c %s "$file")" -eq "$image_bytes" ] ||
    fail "image $1 is $(stat -c %s "$file") bytes, the volume's clusters $image_bytes"
  at=$(same_as_clusters "$file" 0 "$2") || fail "image $1 differs from ntfsclone's clusters of the volume$3: $at"
}
# After the first run of a full backup: its image ($image) holds the
# volume's clusters and is exactly as long.
image=
check_image() {
  [ "$1" -eq 1 ] || return 0
  holds_clusters "$image" "$work/clusters.raw" "" image
}
# After the first run of an incremental: its image ($image) holds ntfsclone's
# clusters of the volume as it is now, after the change. --fault $spoil
# spoils it.
spoil=
check_incremental() {
  [ "$1" -eq 1 ] || return 0
  dd if="$disk0" of="$work/changed.img" bs=1M skip=1 count=$((volume_bytes / 1048576)) status=none
  rm -f "$work/changed.raw"
  ntfsclone -o "$work/changed.raw" "$work/changed.img" > /dev/null 2>&1 ||
    fail "ntfsclone cannot read the volume after the change"
  truncate -s "$image_bytes" "$work/changed.raw"
  rm -f "$work/changed.img"
  holds_clusters "$image" "$work/changed.raw" " after the change" "$spoil"
}

# Full backups: the reference compresses and enciphers what ntfsclone reads.
clone="ntfsclone -s -o - '$work/part.img' 2> /dev/null"
device='Disk 0 Partition 0'
note "full backups, each mode's agent runs alternating with its references"
after_agent=check_image
# Only the plain image is kept for what follows: the others go at once, so
# that the images' directory holds a few volumes at most.
drop() { rm -f "$img/$1" "$img/$1".*; }
image=plain.img
plain_refs=("md5sum '$work/clusters.ntfsclone'" "$clone")
if command -v partclone.ntfs > /dev/null; then
  plain_refs+=("partclone.ntfs -c -s '$work/part.img' -o - 2> /dev/null")
fi
alternate plain "${plain_refs[@]}" -- backup "$device" -o "$img/plain.img"
if [ "$smoke" -eq 0 ]; then
  image=z1.img
  alternate zlib1 "$clone | gzip -1" -- backup "$device" -o "$img/z1.img" --level 1; drop z1.img
  image=z6.img
  alternate zlib6 "$clone | gzip -6" -- backup "$device" -o "$img/z6.img" --level 6; drop z6.img
  image=bf.img
  alternate bf "$bf -in '$work/clusters.ntfsclone'" -- backup "$device" -o "$img/bf.img" --encrypt; drop bf.img
  image=z1bf.img
  alternate zlib1bf "$clone | gzip -1 | $bf" -- backup "$device" -o "$img/z1bf.img" --level 1 --encrypt; drop z1bf.img
  image=z6bf.img
  alternate zlib6bf "$clone | gzip -6 | $bf" -- backup "$device" -o "$img/z6bf.img" --level 6 --encrypt; drop z6bf.img
fi
after_agent=
used_blocks=$(kp verify "$img/plain.img" | sed -n 's/.*: \([0-9]*\) blocks match.*/\1/p')

if [ "$smoke" -eq 0 ]; then
  # 1 MiB of change inside the files' clusters (256 in-use blocks from the
  # middle of the volume), written through the change-tracking device.
  change_offset=$(python3 - "$img/plain.img.map" << 'PY'
import sys
bits = open(sys.argv[1], "rb").read()
used = [n for n in range(len(bits) * 8) if bits[n // 8] >> (n % 8) & 1]
start = used[len(used) // 2]
print(start * 4096)
PY
)
  change() { head -c 1048576 /dev/urandom > "$work/change.bin"; km kv write 'C:\' "$change_offset" "$work/change.bin"; }

  note "agent: incrementals after 1 MiB of change"
  # The first incremental after a full backup hands over the key the next
  # tracked incremental presents.
  change
  kp backup "$device" -o "$img/inc.img" --base "$img/plain.img" > /dev/null 2>&1
  # Each tracked run presents the key of the one before: inc.img becomes the base.
  next_base() {
    local f
    for f in "" .info .map .sums .key; do mv "$img/inc.img$f" "$img/inc0.img$f"; done
    change
  }
  before=next_base after_agent=check_incremental
  image=inc.img
  alternate tracked -- backup "$device" -o "$img/inc.img" --base "$img/inc0.img"
  before=change image=sum.img spoil=incremental
  alternate checksum -- backup "$device" -o "$img/sum.img" --base "$img/inc.img" --checksum
  drop sum.img; drop inc.img; drop inc0.img
  before= after_agent= spoil=
fi

# Restores of the plain image (the volume as the full backups read it): each
# target is zeroed before each timed run, written out so that its write-back
# is not in the next figure, and must hold the volume's clusters after it.
target=$root/disks/1.img
zero() {  # file, MiB to skip
  dd if=/dev/zero of="$1" bs=1M seek="$2" count=$((volume_bytes / 1048576)) conv=notrunc status=none
  sync "$1"
}
check_target() {  # what, file, bytes to skip, run
  local at
  if cmp -s -n "$image_bytes" -i "$3:0" "$2" /dev/zero; then
    fail "$1 holds only zeros after restore run $4: the restore left it as it was"
  fi
  at=$(same_as_clusters "$2" "$3") || fail "$1 differs from the volume's clusters after restore run $4: $at"
}
note "restore (zlib 6 + Blowfish) onto Disk 1 Partition 0, alternating with the reference's"
zero_agent_target() { zero "$target" 1; }
restored_agent() { check_target 'Disk 1 Partition 0' "$target" 1048576 "$1"; }
zero_reference_target() { zero "$work/target.img" 0; }
restored_reference() { check_target "the reference's target" "$work/target.img" 0 "$1"; }
before=zero_agent_target after_agent=restored_agent
before_ref=zero_reference_target after_ref=restored_reference
truncate -s "$volume_bytes" "$work/target.img"
# Like the reference, which starts from bytes compressed and enciphered
# beforehand, kpeer encodes the stream before the request.
alternate restore "$bf -d -in '$work/clusters.gz.bf' | gunzip | ntfsclone -r -O '$work/target.img' - 2> /dev/null" \
  -- restore "$img/plain.img" 'Disk 1 Partition 0' --compress --encrypt --encode-first
before= after_agent= before_ref= after_ref=

# --- the report
mb=$(awk -v n="$used_blocks" 'BEGIN { print n * 4096 / 1e6 }')
row() {  # job, agent's name, reference text, reference's key, target text
  awk -v job="$1" -v a="${agent_t[$2]}" -v ref="$3" -v r="${ref_t[$4]}" -v target="$5" -v mb="$mb" 'BEGIN {
    printf "%-34s %8.2f s %7.1f MB/s | %-40s %8.2f s | %6.2f x  %s\n", job, a, mb / a, ref, r, r / a, target }'
}
share() {  # job, agent's name, target text
  awk -v job="$1" -v a="${agent_t[$2]}" -v full="${agent_t[plain]}" -v target="$3" 'BEGIN {
    printf "%-34s %8.2f s | %5.1f%% of the plain full backup   %s\n", job, a, 100 * a / full, target }'
}
echo
echo "kestrad compare, $started to $(date -u '+%H:%M') UTC, $cores cores ($pinning), volume $size, $used_blocks blocks of 4 KiB in use ($(printf %.0f "$mb") MB), median of $runs, alternating"
incrementals_checked=
[ "$smoke" -eq 1 ] || incrementals_checked=", each incremental's those of the volume after the change"
echo "checked: each mode's image is ntfsclone's clusters of the volume$incrementals_checked; each restore target, zeroed before, holds them after"
printf '%-34s %26s | %-40s %10s | %s\n' "agent job" "time" "reference on the same clusters" "time" "ratio (ref / agent)  target"
row "full backup, plain" plain "md5sum of the clusters" plain/0 "target >= 0.9"
row "full backup, plain" plain "ntfsclone -s -o -" plain/1 ""
[ -z "${ref_t[plain/2]:-}" ] || row "full backup, plain" plain "partclone.ntfs -c" plain/2 ""
if [ "$smoke" -eq 0 ]; then
  row "full backup, zlib 1" zlib1 "ntfsclone | gzip -1" zlib1/0 ""
  row "full backup, zlib 6" zlib6 "ntfsclone | gzip -6" zlib6/0 ""
  row "full backup, Blowfish" bf "openssl enc -bf-cbc" bf/0 ""
  row "full backup, zlib 1 + Blowfish" zlib1bf "ntfsclone | gzip -1 | openssl bf-cbc" zlib1bf/0 "target >= 2"
  row "full backup, zlib 6 + Blowfish" zlib6bf "ntfsclone | gzip -6 | openssl bf-cbc" zlib6bf/0 "target >= 3"
fi
row "restore, zlib 6 + Blowfish" restore "openssl -d | gunzip | ntfsclone -r" restore/0 "target >= 0.9"
if [ "$smoke" -eq 0 ]; then
  share "tracked incremental, 1 MiB changed" tracked "target <= 5%"
  share "checksum incremental, 1 MiB changed" checksum ""
fi
echo "agent peak resident set (VmHWM, MiB; target <= 64):"
printf '%s\n' "${peaks[@]}" | awk '{ printf "  %-10s %s\n", $1, $2 }'
