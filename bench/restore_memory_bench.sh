#!/bin/bash
# The peak memory of a restore of many files: for each count of files, a
# hand-made snapshot of that many empty files (1,000 to a folder, so that
# no chunk is fetched and the memory is the restore's own: its reading of
# the file list, its decisions and what it keeps of the whole list) is
# restored into a fresh folder by the agent against the development server,
# and a table row gives the wall time, the agent's peak memory and the
# peak per file.
#
#   bench/restore_memory_bench.sh BUILD-DIR WORK-DIR [FILES...]   (BUILD-DIR: build/linux;
#                                                                   FILES: 100000 1000000)
set -euo pipefail
B=$(realpath "$1")/apps
AGENT=$B/backup-agent/ombrix-backup
SERVER=$B/dev-server/ombrix-devserver
W=$(realpath -m "$2")
shift 2
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)
rm -rf "$W"
mkdir -p "$W/data"
export OMBRIX_BACKUP_HOME=$W/home
admin() { TZ=UTC "$SERVER" admin --data "$W/data" "$@"; }

"$SERVER" serve --data "$W/data" --listen 127.0.0.1:0 > "$W/server.out" 2>&1 &
spid=$!
trap 'kill $spid 2>/dev/null || true' EXIT
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$W/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the development server did not start" >&2; exit 1; }
"$AGENT" enroll --code "$(admin create-code)" --server "http://127.0.0.1:$port" > /dev/null
machine=$(admin machines | python3 -c 'import json, sys; print([json.loads(l)["id"] for l in sys.stdin][-1])')
job=$(admin add-job --machine "$machine" --name bench --path /bench)

# The file list of N empty files, in pieces of 4 MiB as a backup cuts it.
manifest() {
  python3 - "$1" "$W/pieces" <<'EOF'
import os, sys
n, out = int(sys.argv[1]), sys.argv[2]
os.makedirs(out, exist_ok=True)
lines = ['{"v":1}\n', '{"p":"/bench","t":"d","m":1700000000,"mode":493}\n']
for i in range(n):
    if i % 1000 == 0:
        lines.append('{"p":"/bench/d%d","t":"d","m":1700000000,"mode":493}\n' % (i // 1000))
    lines.append('{"p":"/bench/d%d/file-%07d.txt","t":"f","s":0,"m":1700000000,"mode":420,"c":[]}\n' % (i // 1000, i))
text = "".join(lines).encode()
piece = 4 << 20
for k in range(0, len(text), piece):
    with open("%s/%06d" % (out, k // piece), "wb") as f:
        f.write(text[k:k + piece])
EOF
}

echo "| files | wall | agent peak | peak per file |"
echo "|---|---|---|---|"
for n in "${counts[@]}"; do
  rm -rf "$W/pieces" "$W/out"
  manifest "$n"
  pieces=()
  for piece in "$W"/pieces/*; do pieces+=(--manifest "$piece"); done
  snap=$(admin import-snapshot --job "$job" "${pieces[@]}")
  measured=$( { /usr/bin/time -f "%e %M" "$AGENT" restore --snapshot "$snap" --to "$W/out" > "$W/restore.out"; } 2>&1 | tail -1)
  tail -1 "$W/restore.out" | grep -q "Restored $n files" || { echo "the restore of $n files failed:" >&2; tail -3 "$W/restore.out" >&2; exit 1; }
  read -r wall kib <<< "$measured"
  awk -v n="$n" -v wall="$wall" -v kib="$kib" \
    'BEGIN { printf "| %d | %.1f s | %.0f MiB | %.0f bytes |\n", n, wall, kib / 1024, kib * 1024 / n }'
done
rm -rf "$W/out" "$W/pieces"
