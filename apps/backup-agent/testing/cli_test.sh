#!/usr/bin/env bash
# The entry's answers: usage, version, unknown commands and exit statuses.
#   cli_test.sh PROGRAM-COMMAND...
set -uo pipefail
program=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMBRIX_BACKUP_HOME="$work/home"
passed=0 failed=0

os=$(uname -s | tr 'A-Z' 'a-z')
[[ "${program[*]}" == *.exe ]] && os=windows

cat >"$work/usage" <<'USAGE'
Ombrix Backup 1.2.1

Usage:
  ombrix-backup enroll --code CODE [--server URL]   connect this machine (code from the Backups page)
  ombrix-backup install                             run in the background as a system service
  ombrix-backup uninstall                           remove the service (backups stay in your account)
  ombrix-backup status                              this machine, its jobs and their last runs
  ombrix-backup status --json                       the same as one JSON document
  ombrix-backup backup-now [--job NAME|ID]          run a backup job now, in the foreground
  ombrix-backup backup-now --dry-run [--job NAME|ID]
  ombrix-backup snapshots [--job NAME|ID]           list the backups of a job
  ombrix-backup snapshots --json [--job NAME|ID]    the same as one JSON document
  ombrix-backup restore --to DIR [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--overwrite]
  ombrix-backup restore --in-place [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--overwrite]
  ombrix-backup files [--job NAME|ID] [--snapshot ID|latest] [--path PATH] [--long] [--json]
  ombrix-backup verify [--job NAME|ID] [--snapshot ID|latest] [--path PATH]
  ombrix-backup web-restore on|off                  allow restores started on the website (default on)
  ombrix-backup limit --upload RATE                 cap uploads per second (5MB, 800KiB, off)
  ombrix-backup run                                 the background service itself (foreground)
  ombrix-backup setup                               Windows: the setup window (as when double-clicked)
  ombrix-backup version

Run as administrator (Windows) or with sudo (Linux, macOS) so every file can be read.
USAGE
printf 'ombrix-backup 1.2.1 %s/amd64\n' "$os" >"$work/version"
# A build without a release key says so (OMBRIX_KEYLESS, from CMake).
if [ "${OMBRIX_KEYLESS:-}" = 1 ]; then
  printf 'this build has no release key, so it does not update itself\n' >>"$work/version"
fi
: >"$work/empty"
# An unknown command is told the nearest one, where one is near.
printf 'unknown command "Status"\ndid you mean "status"?\n\n' >"$work/unknown-Status"
printf 'unknown command "-help"\ndid you mean "help"?\n\n' >"$work/unknown-help"
printf 'unknown command "-version"\ndid you mean "version"?\n\n' >"$work/unknown-version"
printf 'unknown command "backup"\ndid you mean "backup-now"?\n\n' >"$work/unknown-backup"
printf 'unknown command "snapshot"\ndid you mean "snapshots"?\n\n' >"$work/unknown-snapshot"
printf 'unknown command "xyz"\n\n' >"$work/unknown-xyz"
printf 'unknown command "a\\tb\\"c\\\\"\n\n' >"$work/unknown-quoted"
printf 'error: usage: ombrix-backup web-restore on|off\n' >"$work/web-restore-usage"
# -h, -help, --help and /? after a command without flags: one line, and nothing done.
printf 'ombrix-backup install: run in the background as a system service\n' >"$work/help-install"
printf 'ombrix-backup uninstall: remove the service (backups stay in your account)\n' >"$work/help-uninstall"
printf 'ombrix-backup status: this machine, its jobs and their last runs\n' >"$work/help-status"
printf 'ombrix-backup web-restore on|off: allow restores started on the website (default on)\n' >"$work/help-web-restore"
printf 'ombrix-backup run: the background service itself (foreground)\n' >"$work/help-run"
printf 'ombrix-backup setup: Windows: the setup window (as when double-clicked)\n' >"$work/help-setup"
printf 'ombrix-backup restart-service: restarts the service (the service runs it after an update)\n' \
  >"$work/help-restart-service"
printf "ombrix-backup version: this program's version and platform\n" >"$work/help-version"
# Any other word after a command without flags is refused with its line.
{ printf 'unexpected argument "--hlep"\n'; cat "$work/help-install"; } >"$work/stray-install"
{ printf 'unexpected argument "help"\n'; cat "$work/help-install"; } >"$work/stray-install-help"
{ printf 'unexpected argument "/x"\n'; cat "$work/help-uninstall"; } >"$work/stray-uninstall"
{ printf 'unexpected argument "now"\n'; cat "$work/help-run"; } >"$work/stray-run"
{ printf 'unexpected argument "extra"\n'; cat "$work/help-version"; } >"$work/stray-version"
# The flag lists of the commands with flags.
printf 'Usage of backup-now:\n  -dry-run\n    \tshow what a backup would read and leave out, and do nothing\n  -job string\n    \tjob name or id\n  -json\n    \tprint the backup made as one JSON document\n' \
  >"$work/flags-backup-now"
printf 'Usage of snapshots:\n  -job string\n    \tjob name or id\n  -json\n    \tprint one JSON document\n' \
  >"$work/flags-snapshots"
cat >"$work/flags-restore" <<'FLAGS'
Usage of restore:
  -in-place
    	put the files back where they were backed up from, instead of --to
  -job string
    	job name or id
  -overwrite
    	replace files that already exist
  -path string
    	restore only this file or folder (as it was backed up; --path again for more)
  -snapshot string
    	snapshot id, or latest (default "latest")
  -to string
    	folder to restore into (required)
FLAGS
# A word after the flags is refused, never ignored.
{ printf 'unexpected argument "extra"\n'; cat "$work/flags-backup-now"; } >"$work/stray-backup-now"
{ printf 'unexpected argument "Docs"\n'; cat "$work/flags-snapshots"; } >"$work/stray-snapshots"
{ printf 'unexpected argument "/home/u/new.txt" (to restore only that file or folder, give it with --path)\n'
  cat "$work/flags-restore"; } >"$work/stray-restore"

# expect STATUS STDOUT-FILE STDERR-FILE ARGS...
expect() {
  local status=$1 out=$2 err=$3; shift 3
  "${program[@]}" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  if [ "$got" = "$status" ] && cmp -s "$work/out" "$work/$out" && cmp -s "$work/err" "$work/$err"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: ombrix-backup $* (status $got, want $status)"
    diff "$work/$out" "$work/out" | head -5
    diff "$work/$err" "$work/err" | head -5
  fi
}

expect 2 usage empty
expect 0 usage empty help
expect 0 usage empty help more args
expect 0 usage empty -h
expect 0 usage empty --help
expect 0 version empty version
expect 0 version empty -v
expect 0 version empty --version
expect 2 usage unknown-Status Status
expect 2 usage unknown-help -help
expect 2 usage unknown-version -version
expect 2 usage unknown-quoted 'a	b"c\'
expect 2 usage unknown-backup backup
expect 2 usage unknown-snapshot snapshot
expect 2 usage unknown-xyz xyz
# help COMMAND answers as COMMAND --help does.
expect 0 help-status empty help status
expect 0 help-version empty help version
expect 0 empty flags-restore help restore
expect 0 empty flags-backup-now help backup-now
expect 0 usage empty help help
# limit alone shows the setting; 5M and 800K are MB and kB.
printf 'Upload:   no limit\n' >"$work/limit-none"
printf 'Uploads are now limited to 5 MB/s.\n' >"$work/limit-set-5M"
printf 'Upload:   at most 5 MB/s\n' >"$work/limit-5M"
printf 'Uploads are now limited to 800 kB/s.\n' >"$work/limit-set-800K"
printf 'Upload:   at most 800 kB/s\n' >"$work/limit-800K"
expect 0 limit-none empty limit
expect 0 limit-set-5M empty limit --upload 5M
expect 0 limit-5M empty limit
expect 0 limit-set-800K empty limit --upload 800K
expect 0 limit-800K empty limit
expect 1 empty web-restore-usage web-restore
expect 1 empty web-restore-usage web-restore ON
expect 1 empty web-restore-usage web-restore on off
expect 0 help-install empty install --help
expect 0 help-uninstall empty uninstall -h
expect 0 help-status empty status -help
expect 0 help-status empty status extra --help
expect 0 help-web-restore empty web-restore on --help
expect 0 help-run empty run --help
expect 0 help-setup empty setup -h
expect 0 help-restart-service empty restart-service --help
expect 0 empty flags-restore restore --to "$work/out" /home/u/new.txt --help
expect 0 empty flags-backup-now backup-now -help
expect 2 empty stray-backup-now backup-now extra
expect 2 empty stray-snapshots snapshots Docs
expect 2 empty stray-restore restore --job Office --to "$work/out" --overwrite /home/u/new.txt
expect 2 empty stray-restore restore --to "$work/out" /home/u/new.txt
# /? is help after every command, as Windows users write it.
expect 0 help-install empty install '/?'
expect 0 help-uninstall empty uninstall '/?'
expect 0 help-status empty status '/?'
expect 0 help-restart-service empty restart-service '/?'
expect 0 help-version empty version '/?'
expect 0 empty flags-backup-now backup-now '/?'
expect 0 empty flags-restore restore '/?' --to "$work/out"
expect 2 empty stray-install install --hlep
expect 2 empty stray-install-help install help
expect 2 empty stray-uninstall uninstall /x
expect 2 empty stray-run run now
expect 2 empty stray-version --version extra

echo "cli: $passed passed, $failed failed"
[ "$failed" = 0 ]
