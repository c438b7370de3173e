#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_backup.sh TAV_SERVER WORK_DIR - the nightly backup script against a
# real database: copies under dated names, the same day's copy replaced,
# the newest 7 kept and older ones removed, other files left alone, and
# nothing removed when the copy could not be made; with --skip-empty (the
# timer's) a database not there yet or still empty is a notice and exit 0.
set -euo pipefail
server=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../server/deploy/tav-server-backup
fail() { echo "FAILED: $*" >&2; exit 1; }
rm -rf "$work"; mkdir -p "$work/backups"
cd "$work"
export OPENSSL_CONF=/dev/null TAV_SERVER_BIN=$server
folder="cn=Backup,ou=TAV,o=SignKorea,c=KR"
openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30 -subj "/CN=Backup" 2>/dev/null
mkdir -p "$folder"
openssl x509 -in c.pem -outform DER -out "$folder/signCert.der"
printf 'pw\n' > pw
openssl pkcs8 -topk8 -v2 aes-256-cbc -in k.pem -outform DER -out "$folder/signPri.key" -passout file:pw
"$server" import backup "$folder" --sqlite tav.db --create >/dev/null || fail "import"

# Ten nights, oldest first; a stranger's file stays whatever happens.
touch backups/notes.txt
for day in 01 02 03 04 05 06 07 08 09 10; do
  out=$(TAV_BACKUP_DATE=2026-03-$day sh "$script" backups tav.db) || fail "night $day"
  [ "$out" = "backups/tav-2026-03-$day.db" ] || fail "night $day said $out"
done
kept=$(ls backups | tr '\n' ' ')
[ "$kept" = "notes.txt tav-2026-03-04.db tav-2026-03-05.db tav-2026-03-06.db tav-2026-03-07.db tav-2026-03-08.db tav-2026-03-09.db tav-2026-03-10.db " ] ||
  fail "after ten nights: $kept"
"$server" list --sqlite backups/tav-2026-03-10.db | grep backup >/dev/null || fail "the last copy does not hold the user"
# The same day again replaces that day's copy; the month's turn sorts right.
TAV_BACKUP_DATE=2026-03-10 sh "$script" backups tav.db >/dev/null || fail "second run on the 10th"
TAV_BACKUP_DATE=2026-04-01 sh "$script" --keep 3 backups tav.db >/dev/null || fail "--keep 3"
kept=$(ls backups | tr '\n' ' ')
[ "$kept" = "notes.txt tav-2026-03-09.db tav-2026-03-10.db tav-2026-04-01.db " ] || fail "after --keep 3: $kept"
# A copy that fails removes nothing.
if TAV_BACKUP_DATE=2026-04-02 sh "$script" --keep 1 backups missing.db 2>/dev/null; then
  fail "a backup of a missing database succeeded"
fi
[ "$(ls backups | tr '\n' ' ')" = "$kept" ] || fail "a failed backup removed copies: $(ls backups)"
# A fresh install: no database before the first start, then one with no
# certificate before the first store. The timer's run succeeds, copying and
# removing nothing; a run by hand still refuses.
"$server" import gone "$folder" --sqlite empty.db --create >/dev/null || fail "import into empty.db"
"$server" delete gone --sqlite empty.db >/dev/null || fail "delete from empty.db"
printf 'not a database\n' > junk.db
for db in missing.db empty.db; do
  out=$(TAV_BACKUP_DATE=2026-04-03 sh "$script" --keep 1 --skip-empty backups $db 2>notice) ||
    fail "--skip-empty on $db failed: $(cat notice)"
  [ -z "$out" ] || fail "--skip-empty on $db said it copied: $out"
  grep -q "nothing to back up yet" notice || fail "--skip-empty on $db gave no notice: $(cat notice)"
  [ "$(ls backups | tr '\n' ' ')" = "$kept" ] || fail "--skip-empty on $db changed the copies: $(ls backups)"
  if TAV_BACKUP_DATE=2026-04-03 sh "$script" --keep 1 backups $db 2>/dev/null; then
    fail "a backup of $db without --skip-empty succeeded"
  fi
done
if TAV_BACKUP_DATE=2026-04-03 sh "$script" --skip-empty backups junk.db 2>/dev/null; then
  fail "--skip-empty copied a file that is no tav-server database"
fi
[ "$(ls backups | tr '\n' ' ')" = "$kept" ] || fail "a refused backup changed the copies: $(ls backups)"
for bad in "--keep 0 backups tav.db" "--keep x backups tav.db" "backups" "--bogus backups tav.db"; do
  set +e; sh "$script" $bad 2>/dev/null; rc=$?; set -e
  [ $rc -eq 2 ] || fail "'$bad' exited $rc, not 2"
done
echo "ok: dated copies, 7 kept by default, same day replaced, failures remove nothing, nothing yet is no failure with --skip-empty"
