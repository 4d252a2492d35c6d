#!/usr/bin/env bash
# Side-by-side figures: the agent's backups and restore through kpeer against
# the classic tools on the same clusters of one NTFS volume.
#
#   bench/compare.sh [--size 2G] [--data 1300M] [--runs 3] [--build build/release] [--work DIR]
#                    [--images DIR] [--vsstimeout SECONDS] [--keep]
#
# Run it as root (the volume is filled through an ntfs-3g mount) inside a
# network namespace of your own, so that the agent's ports are free:
#   nsrun ns-NAME bench/compare.sh
# Every figure is the median of --runs runs. Ratios are the reference time
# over the agent's time (above 1: the agent is faster), except where a line
# says otherwise; targets are printed beside them and never fail the run.
# kpeer writes its images into --images (default: a directory in /dev/shm),
# as the references write to /dev/null, so that the server's disk is not in
# the agent's figures. The agent runs with -t --vsstimeout (default 0: the
# snapshot client waits for each snapshot operation instead of polling it
# every 100 ms, which adds about 0.6 s to every backup).
set -euo pipefail

size=2G
data=1300M
runs=3
build=build/release
work=
images=
vsstimeout=0
keep=0
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; }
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
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "compare.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

bytes() { numfmt --from=iec "$1"; }
started=$(date -u '+%Y-%m-%d %H:%M')
build=$(cd "$build" && pwd)
kestrad=$build/agent/kestrad
kmachine=$build/tools/kmachine
kpeer=$build/tests/peer/kpeer
for b in "$kestrad" "$kmachine" "$kpeer"; do
  [ -x "$b" ] || { echo "compare.sh: $b is missing (make release)" >&2; exit 2; }
done
for t in ntfsclone ntfs-3g md5sum gzip openssl python3; do
  command -v "$t" > /dev/null || { echo "compare.sh: $t is not installed" >&2; exit 2; }
done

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
kp() { "$kpeer" --key "$work/server.pem" --timeout 600 "$@"; }
note() { echo "== $*" >&2; }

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
python3 - "$work/mnt" "$data_bytes" << 'EOF'
import os, shutil, sys
dest, want = sys.argv[1], int(sys.argv[2])
done, copy = 0, 0
while done < want:
    for top in ("/usr/bin", "/usr/lib", "/usr/include"):
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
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
    copy += 1
    if copy > 20:
        break
print("files in: %d bytes" % done, file=sys.stderr)
EOF
umount "$work/mnt"
dd if="$work/part.img" of="$disk0" bs=1M seek=1 conv=notrunc status=none
km disk add 1 --size "$disk_size"
km disk mbr 1 "7:2048:$sectors"
km kv enable

# --- the agent, beside its own configuration.
mkdir -p "$prog/config/server.allow" "$prog/db/backup.allow" "$prog/temp" "$img"
cp "$kestrad" "$prog/"
kp pubkey > "$prog/config/server.allow/bench"
KESTRAD_MACHINE=$root "$prog/kestrad" -t "$vsstimeout" > "$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do kp echo > /dev/null 2>&1 && break; sleep 0.2; done
kp echo > /dev/null

# --- measuring
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
# Peak resident set of the agent since the last reset, in MiB.
reset_peak() { echo 5 > "/proc/$agent_pid/clear_refs"; }
peak_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$agent_pid/status"; }
# Peaks per job, as "job MiB" lines (the jobs run in subshells).
peaks=$work/peaks
: > "$peaks"

# kpeer's own figure: the seconds of the exchange from its summary line.
# $before, when set, runs ahead of each run.
before=
agent_job() {
  local name=$1; shift
  local times=() out p max=0
  for _ in $(seq "$runs"); do
    [ -z "$before" ] || $before
    reset_peak
    out=$(kp "$@" 2> /dev/null)
    p=$(peak_mib)
    max=$(python3 -c "print(max($max, $p))")
    times+=("$(sed -n 's/.* in \([0-9.]*\) s, .*/\1/p' <<< "$out" | tail -1)")
  done
  echo "$name $max" >> "$peaks"
  printf '%s\n' "${times[@]}" | median
}
classic_job() {
  local times=() start
  for _ in $(seq "$runs"); do
    start=$(now)
    bash -c "$1" > /dev/null
    times+=("$(python3 -c "print($(now) - $start)")")
  done
  printf '%s\n' "${times[@]}" | median
}

device='Disk 0 Partition 0'
note "agent: full backups"
t_plain=$(agent_job plain backup "$device" -o "$img/plain.img")
# Only the plain image is kept for what follows: the others go at once, so
# that the images' directory holds a few volumes at most.
drop() { rm -f "$img/$1" "$img/$1".*; }
t_z1=$(agent_job zlib1 backup "$device" -o "$img/z1.img" --level 1); drop z1.img
t_z6=$(agent_job zlib6 backup "$device" -o "$img/z6.img" --level 6); drop z6.img
t_bf=$(agent_job bf backup "$device" -o "$img/bf.img" --encrypt); drop bf.img
t_z1bf=$(agent_job zlib1bf backup "$device" -o "$img/z1bf.img" --level 1 --encrypt); drop z1bf.img
t_z6bf=$(agent_job zlib6bf backup "$device" -o "$img/z6bf.img" --level 6 --encrypt); drop z6bf.img
used_blocks=$(kp verify "$img/plain.img" | sed -n 's/.*: \([0-9]*\) blocks match.*/\1/p')

# 1 MiB of change inside the files' clusters (256 in-use blocks from the
# middle of the volume), written through the change-tracking device.
change_offset=$(python3 - "$img/plain.img.map" << 'EOF'
import sys
bits = open(sys.argv[1], "rb").read()
used = [n for n in range(len(bits) * 8) if bits[n // 8] >> (n % 8) & 1]
start = used[len(used) // 2]
print(start * 4096)
EOF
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
before=next_base
t_tracked=$(agent_job tracked backup "$device" -o "$img/inc.img" --base "$img/inc0.img")
before=change
t_checksum=$(agent_job checksum backup "$device" -o "$img/sum.img" --base "$img/inc.img" --checksum)
drop sum.img; drop inc.img; drop inc0.img
before=

note "agent: restore (zlib 6 + Blowfish) onto Disk 1 Partition 0"
# The reference writes over a full copy of the volume (target.img below):
# the agent's partition holds one too, so that neither fills holes of a
# sparse file.
dd if="$disk0" of="$root/disks/1.img" bs=1M skip=1 seek=1 count=$((volume_bytes / 1048576)) conv=notrunc status=none
# Like the reference, which starts from bytes compressed and enciphered
# beforehand, kpeer encodes the stream before the request.
t_restore=$(agent_job restore restore "$img/plain.img" 'Disk 1 Partition 0' --compress --encrypt --encode-first)

# --- the classic tools on the same clusters
note "classic tools"
dd if="$disk0" of="$work/part.img" bs=1M skip=1 count=$((volume_bytes / 1048576)) status=none
ntfsclone -s -o "$work/clusters.ntfsclone" "$work/part.img" > /dev/null 2>&1
key=0123456789abcdef0123456789abcdef
iv=0011223344556677
# Blowfish sits in the legacy provider of OpenSSL 3.
bf="openssl enc -provider legacy -provider default -bf-cbc -K $key -iv $iv"
c_clone=$(classic_job "ntfsclone -s -o - '$work/part.img' 2> /dev/null")
c_md5=$(classic_job "md5sum '$work/clusters.ntfsclone'")
c_bf=$(classic_job "$bf -in '$work/clusters.ntfsclone'")
c_z1=$(classic_job "ntfsclone -s -o - '$work/part.img' 2> /dev/null | gzip -1")
c_z6=$(classic_job "ntfsclone -s -o - '$work/part.img' 2> /dev/null | gzip -6")
c_z1bf=$(classic_job "ntfsclone -s -o - '$work/part.img' 2> /dev/null | gzip -1 | $bf")
c_z6bf=$(classic_job "ntfsclone -s -o - '$work/part.img' 2> /dev/null | gzip -6 | $bf")
gzip -6 < "$work/clusters.ntfsclone" | $bf > "$work/clusters.gz.bf"
cp "$work/part.img" "$work/target.img"
c_restore=$(classic_job "$bf -d -in '$work/clusters.gz.bf' | gunzip | ntfsclone -r -O '$work/target.img' - > /dev/null 2>&1")
c_partclone=
if command -v partclone.ntfs > /dev/null; then
  c_partclone=$(classic_job "partclone.ntfs -c -s '$work/part.img' -o - 2> /dev/null")
fi

# --- the report
mb=$(python3 -c "print($used_blocks * 4096 / 1e6)")
row() {  # job, agent seconds, reference text, reference seconds, target text
  python3 - "$@" << 'EOF'
import sys
job, agent, ref, reft, target = sys.argv[1:6]
mb = float(sys.argv[6])
a, r = float(agent), float(reft)
print("%-34s %8.2f s %7.1f MB/s | %-40s %8.2f s | %6.2f x  %s" % (job, a, mb / a, ref, r, r / a, target))
EOF
}
echo
echo "kestrad compare, $started to $(date -u '+%H:%M') UTC, $(nproc) cores, volume $size, $used_blocks blocks of 4 KiB in use ($(printf %.0f "$mb") MB), median of $runs"
printf '%-34s %26s | %-40s %10s | %s\n' "agent job" "time" "reference on the same clusters" "time" "ratio (ref / agent)  target"
row "full backup, plain" "$t_plain" "md5sum of the clusters" "$c_md5" "target >= 0.9" "$mb"
row "full backup, plain" "$t_plain" "ntfsclone -s -o -" "$c_clone" "" "$mb"
[ -n "$c_partclone" ] && row "full backup, plain" "$t_plain" "partclone.ntfs -c" "$c_partclone" "" "$mb"
row "full backup, zlib 1" "$t_z1" "ntfsclone | gzip -1" "$c_z1" "" "$mb"
row "full backup, zlib 6" "$t_z6" "ntfsclone | gzip -6" "$c_z6" "" "$mb"
row "full backup, Blowfish" "$t_bf" "openssl enc -bf-cbc" "$c_bf" "" "$mb"
row "full backup, zlib 1 + Blowfish" "$t_z1bf" "ntfsclone | gzip -1 | openssl bf-cbc" "$c_z1bf" "target >= 2" "$mb"
row "full backup, zlib 6 + Blowfish" "$t_z6bf" "ntfsclone | gzip -6 | openssl bf-cbc" "$c_z6bf" "target >= 3" "$mb"
row "restore, zlib 6 + Blowfish" "$t_restore" "openssl -d | gunzip | ntfsclone -r" "$c_restore" "target >= 0.9" "$mb"
python3 - "$t_tracked" "$t_checksum" "$t_plain" << 'EOF'
import sys
tracked, checksum, full = map(float, sys.argv[1:4])
print("%-34s %8.2f s | %5.1f%% of the plain full backup   target <= 5%%" % ("tracked incremental, 1 MiB changed", tracked, 100 * tracked / full))
print("%-34s %8.2f s | %5.1f%% of the plain full backup" % ("checksum incremental, 1 MiB changed", checksum, 100 * checksum / full))
EOF
echo "agent peak resident set (VmHWM, MiB; target <= 64):"
awk '{ printf "  %-10s %s\n", $1, $2 }' "$peaks"
