#!/bin/bash
# Whether a backup under `run` (background mode) yields to a competing
# reader: times a reader of a 1 GiB file (dd with direct I/O in 64 KiB
# blocks, then sha256sum of the file out of the page cache) alone, beside a
# first backup of 1.5 GiB by `backup-now` (normal priority) and beside the
# same backup under `run`, three rounds. Each backup runs against a fresh
# development server; the corpus is evicted from the page cache first.
#
#   bench/priority_bench.sh BUILD-DIR WORK-DIR     (BUILD-DIR: build/linux)
set -u
B=$(realpath "$1")/apps
AGENT=$B/backup-agent/ombrix-backup
SERVER=$B/dev-server/ombrix-devserver
W=$(realpath -m "$2")
mkdir -p $W/corpus
if [ ! -f $W/big ]; then
  head -c 1G /dev/urandom > $W/big
  for i in $(seq 1 24); do head -c 64M /dev/urandom > $W/corpus/f$i.bin; done
fi
evict() { for f in $W/big $W/corpus/*; do dd if=$f iflag=nocache count=0 status=none; done; }
reader() {  # seconds of a direct-I/O read (64 KiB blocks), then of sha256sum of the evicted file
  local a=$( { /usr/bin/time -f "%e" dd if=$W/big of=/dev/null bs=64k iflag=direct status=none; } 2>&1 | tail -1)
  dd if=$W/big iflag=nocache count=0 status=none
  local b=$( { /usr/bin/time -f "%e" sha256sum $W/big > /dev/null; } 2>&1 | tail -1)
  echo "dd $a s, sha256sum $b s"
}
trial() {  # $1: none | backup-now | run
  rm -rf $W/home $W/data; mkdir -p $W/data
  $SERVER serve --data $W/data/db > $W/server.out 2>&1 &
  local spid=$!
  for i in $(seq 100); do grep -q "listening on" $W/server.out 2>/dev/null && break; sleep 0.1; done
  local url=http://127.0.0.1:$(sed -n 's/^listening on //p' $W/server.out | head -1)
  export OMBRIX_BACKUP_HOME=$W/home
  $AGENT enroll --code $($SERVER admin --data $W/data/db create-code) --server $url > /dev/null
  local machine=$($SERVER admin --data $W/data/db machines | grep -o '"id":"[^"]*"' | head -1 | cut -d'"' -f4)
  local job=$($SERVER admin --data $W/data/db add-job --machine $machine --name prio --path $W/corpus)
  evict
  local apid=""
  if [ "$1" = backup-now ]; then
    $AGENT backup-now --job $job > $W/agent.out 2>&1 & apid=$!
  elif [ "$1" = run ]; then
    $SERVER admin --data $W/data/db request-run --job $job > /dev/null
    $AGENT run > $W/agent.out 2>&1 & apid=$!
  fi
  sleep 3
  local t=$(reader)
  local state=""
  if [ -n "$apid" ]; then
    state="nice $(ps -L -o ni= -p $apid | sort -n | tail -1 | tr -d ' ') (its most lowered thread), backup still running: $(kill -0 $apid 2>/dev/null && echo yes || echo no), $(grep -o 'finished.*' $W/agent.out)"
    kill -TERM $apid; wait $apid 2>/dev/null
  fi
  kill -TERM $spid; wait $spid 2>/dev/null
  echo "$1: $t ($state)"
}
for round in 1 2 3; do
  for mode in none backup-now run; do trial $mode; done
done
