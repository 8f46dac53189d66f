#!/usr/bin/env bash
# libvombra tests that need a server of their own: the settings rules with
# the library loaded on demand, encryption through the lmx_host layer, a
# restart with the service off, wrong keys and tampered files, a crash
# (immediate stop) after COMMIT, the flush before COMMIT traced with strace,
# and start-up refusals. The cluster lives beside the suite's one
# (${ZEB_PGDATA}-vombra, port ZEB_PGPORT + 11) and is destroyed at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
PGC="$ROOT/scripts/pgcluster.sh"
export ZEB_PGDATA="${ZEB_PGDATA:-/tmp/zeb-cluster}-vombra"
export ZEB_PGPORT=$(( ${ZEB_PGPORT:-54329} + 11 ))
DATA="$ZEB_PGDATA/data"
LOG="$ZEB_PGDATA/server.log"
. "$ROOT/zeb-extension/vombra/tests/checks.sh"

q() { psql -X -q -A -t -v ON_ERROR_STOP=1 "$@"; }
# Output and errors of statements that are expected to fail.
qe() { psql -X -q -A -t "$@" 2>&1 || true; }

"$PGC" destroy >/dev/null 2>&1 || true
"$PGC" init
trap '"$PGC" destroy >/dev/null 2>&1 || true' EXIT
eval "$("$PGC" env)"
export ZEB_PGDATA ZEB_PGPORT
echo "include_if_exists = 'vombra_stage.conf'" | as_owner tee -a "$DATA/postgresql.conf" >/dev/null
# The suite's vombra.conf starts a vacuum worker; this cluster runs none
# (the stage's own lines come last and win).
stage() { printf '%s\n' "vombra.databases_for_vacuuming = ''" "vombra.worker_restart_time = 18640" "$@" |
              as_owner tee "$DATA/vombra_stage.conf" >/dev/null; }
new_key() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
KEY1="$(new_key)"
KEY2="$(new_key)"
KEYS="$ZEB_PGDATA/lmx.keys"
write_keys() { printf '%s\n' "$@" | as_owner sh -c "umask 077; cat > '$KEYS'"; }
write_keys "# test keys" "7:$KEY1"
start() { "$PGC" start; }
restart() { "$PGC" stop "${1:-fast}"; start; }

# ------------------------------------------------------------------
echo "# settings, library loaded on demand (lmx_mode off)"
ONDEMAND="shared_preload_libraries = 'lmx_host'"
stage "$ONDEMAND"
start
# A changed configuration reaches the backends that load the library after
# the reload.
reconf() { stage "$ONDEMAND" "$@"; q -c "SELECT pg_reload_conf()" >/dev/null; sleep 0.5; }
q -c "CREATE EXTENSION vombra" -c "CREATE TABLE t (id int, v vombra, b bytea)"
reconf "vombra.filesystem_lmx_mode = 1"
out="$(qe -c "SELECT '\x01'::vombra" -c "SELECT 'still running'" -c "SELECT len(v) FROM t")"
check "inconsistency at every use" 2 "$(grep -c 'ERROR:  Init vombra extension error: vombra.filesystem_lmx_mode ON but lmx_mode OFF!' <<<"$out")"
check "other statements still run" 1 "$(grep -cx 'still running' <<<"$out")"
reconf "vombra.filesystem_lmx_mode = on"
out="$(q -c "INSERT INTO t VALUES (1, '\x0a0b', '\x0a0b')" -c "SELECT lmx_mode(v), v FROM t WHERE id = 1" -c "SHOW vombra.filesystem_lmx_mode")"
check "flag 'on' reads as off: stored plain, shown as in force" "$(printf 'f|\\x0a0b\n0')" "$out"
for case in "abc:18640" "-5:-5" "99999999999:18640" "+42:+42" "' 7':18640"; do
    val="${case%:*}"; want="${case##*:}"
    reconf "vombra.worker_restart_time = $val"
    check "worker_restart_time $val" "$want" "$(q -c "SELECT uuid(v) IS NOT NULL FROM t WHERE id = 1" -c "SHOW vombra.worker_restart_time" | tail -1)"
    out="$(PGOPTIONS='-c client_min_messages=debug3' q -c "SELECT uuid(v) IS NOT NULL FROM t WHERE id = 1" 2>&1)"
    contains "worker_restart_time $val in force" "worker_restart_time: ${want#+}, lmx_should_encrypt: 0, lmx_can_decrypt: 0 })" "$out"
done
reconf
out="$(PGOPTIONS='-c client_min_messages=debug3' q -c "SELECT 1 FROM t LIMIT 0" -c "SELECT uuid(v) IS NOT NULL FROM t WHERE id = 1" 2>&1)"
contains "settings trace" "DEBUG:  vombra: Filesystem params: Some(FilesystemParams { storage_path: \"$ZEB_PGDATA/vombra\", db_list: \"\", worker_restart_time: 18640" "$out"
contains "lookup trace" "DEBUG:  get_config_option: Get parameter: '\"lmx_mode\"' value: '0'" "$out"
# The traces of a value's input show no server address (of the text it
# was given).
out="$(PGOPTIONS='-c client_min_messages=debug3' q -c "SELECT length(vombra_send('\x0e'::vombra))" 2>&1)"
check "input trace without an address" "DEBUG:  vombra_in found source" "$(grep -F 'vombra_in found source' <<<"$out")"
check "send trace without an address" "DEBUG:  vombra_send finished" "$(grep -F 'vombra_send finished' <<<"$out")"
reconf "vombra.filesystem_storage_path = ''"
out="$(q -c "INSERT INTO t VALUES (2, '\x0c', '\x0c')" \
      -c "SELECT ext_file_path(v) ~ ('^' || (SELECT oid FROM pg_database WHERE datname = current_database()) || '/'), (pg_stat_file(ext_file_path(v))).size, v FROM t WHERE id = 2")"
check "empty root: the data directory" 't|1|\x0c' "$out"
reconf

# An ordinary role sets the storage root or the encryption switch before
# the library loads in its session (then a placeholder), or through its
# connection options: the library, once loaded, keeps the configured values.
q -c "CREATE ROLE mallory LOGIN" -c "GRANT ALL ON t TO mallory"
out="$(PGUSER=mallory PGOPTIONS="-c vombra.filesystem_storage_path=$ZEB_PGDATA/elsewhere" qe \
      -c "SET vombra.filesystem_lmx_mode = '0'" -c "INSERT INTO t VALUES (3, '\x0d', NULL)" -c "SET vombra.filesystem_storage_path = '/tmp'" \
      -c "SET vombra.anything = 1")"
contains "connection option refused at load" 'WARNING:  parameter "vombra.filesystem_storage_path" cannot be changed now' "$out"
contains "SET after load refused" 'ERROR:  parameter "vombra.filesystem_storage_path" cannot be changed now' "$out"
contains "prefix reserved after load" 'ERROR:  invalid configuration parameter name "vombra.anything"' "$out"
check "value stored under the configured root" "t|t" \
      "$(q -c "SELECT ext_file_dir(v) LIKE '$ZEB_PGDATA/vombra/%', (pg_stat_file(ext_file_path(v), true)).size IS NOT NULL FROM t WHERE id = 3")"
check "nothing written elsewhere" "no" "$(test -e "$ZEB_PGDATA/elsewhere" && echo yes || echo no)"
check "settings hidden from an ordinary role" "$(printf 'ERROR:  must be superuser or have privileges of pg_read_all_settings to examine "vombra.filesystem_storage_path"\nERROR:  must be superuser or have privileges of pg_read_all_settings to examine "vombra.filesystem_lmx_mode"')" \
      "$(PGUSER=mallory qe -c "SELECT len(v) FROM t LIMIT 0" -c "SHOW vombra.filesystem_storage_path" -c "SHOW vombra.filesystem_lmx_mode")"

# An explicitly set storage root must be an absolute path to a directory of
# the server's user that others cannot enter; otherwise nothing is written.
as_owner mkdir -p "$ZEB_PGDATA/open_root"
as_owner chmod 0755 "$ZEB_PGDATA/open_root"
for case in "vombra_rel|it is not an absolute path" "/tmp|it is owned by user id 0, not by the server's user" \
            "$ZEB_PGDATA/open_root|others have access to it (mode 0755); allow its owner (and group) only" \
            "$DATA/postgresql.conf|it is not a directory" \
            "/zeb-not-writable-$$/store|it does not exist and cannot be made: Permission denied (os error 13)"; do
    root="${case%%|*}"; why="${case#*|}"
    reconf "vombra.filesystem_storage_path = '$root'"
    contains "root $root refused" "ERROR:  vombra_in filesystem_save: Module filesystem refuses the storage root '$root' set in vombra.filesystem_storage_path: $why" \
        "$(PGUSER=mallory qe -c "INSERT INTO t VALUES (4, '\x0e', NULL)")"
done
check "nothing stored" 0 "$(q -c "SELECT count(*) FROM t WHERE id = 4")"
check "nothing written into the open root" "" "$(ls -A "$ZEB_PGDATA/open_root")"
check "nothing written into the relative root" "no" "$(test -e "$DATA/vombra_rel" && echo yes || echo no)"
reconf

# ------------------------------------------------------------------
echo "# encryption on"
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on" "lmx_host.key_file = '$KEYS'" \
      "vombra.filesystem_lmx_mode = 1"
restart
check "lmx_mode on" 1 "$(q -c 'SHOW lmx_mode')"
contains "service start logged" "lmx_host: security service on, 1 key(s) loaded, new values use key id 7" "$(cat "$LOG")"
q <<'SQL'
INSERT INTO t VALUES (10, '\x', '\x'), (11, 'secret text', 'secret text'),
    (12, NULL, (SELECT decode(string_agg(encode(sha256(int4send(i)), 'hex'), ''), 'hex') FROM generate_series(1, 40000) i));
UPDATE t SET v = b::text::vombra WHERE id = 12;
SQL
out="$(q -c "SELECT id, lmx_mode(v), v::text = b::text, md5(v) = md5(b), sha256(v) = encode(sha256(b), 'hex'), len(v) = length(b),
                     txid_created(v) > 0 FROM t WHERE id >= 10 ORDER BY id")"
check "encrypted round trips and digests of the plain content" "$(printf '10|t|t|t|t|t|t\n11|t|t|t|t|t|t\n12|t|t|t|t|t|t')" "$out"
out="$(q -c "SELECT id, pg_read_binary_file(ext_file_path(v)) <> b, length(pg_read_binary_file(ext_file_path(v))) = length(b)
             FROM t WHERE id IN (11, 12) ORDER BY id")"
check "files hold cipher text of the same length" "$(printf '11|t|t\n12|t|t')" "$out"
check "key id in the record" "0700000000000000" "$(q -c "SELECT encode(substring(vombra_send(v) FROM 41 FOR 8), 'hex') FROM t WHERE id = 11")"
check "plain values still readable" "$(printf '1|\\x0a0b\n3|\\x0d')" "$(q -c "SELECT id, v FROM t WHERE id IN (1, 3) ORDER BY id")"
if grep -qiF -e "$KEY1" "$LOG"; then failed "key never logged"; else pass "key never logged"; fi
check "key file not shown to others" "" "$(qe -c "CREATE ROLE nobody_h LOGIN" -c "SET ROLE nobody_h" -c "SHOW lmx_host.key_file" | grep -F "$KEYS" || true)"

# Tampered file: one byte flipped.
path="$(q -c "SELECT ext_file_path(v) FROM t WHERE id = 11")"
cp "$path" "$ZEB_PGDATA/saved.bin"
byte="$(od -An -tu1 -N1 "$path" | tr -d ' ')"
printf "\\$(printf '%03o' $(( (byte + 1) % 256 )))" | dd of="$path" bs=1 seek=0 conv=notrunc status=none
check "tampered file: text" "ERROR:  Module vombra, decrypt_data() cannot decrypt data" "$(qe -c "SELECT v FROM t WHERE id = 11")"
check "tampered file: md5" "ERROR:  Module vombra, decrypt_data() cannot decrypt data" "$(qe -c "SELECT md5(v) FROM t WHERE id = 11")"
cp "$ZEB_PGDATA/saved.bin" "$path"
check "restored file reads" "secret text" "$(q -c "SELECT convert_from(decode(substr(v::text, 3), 'hex'), 'UTF8') FROM t WHERE id = 11")"

# Binary receive in another database: a reference whose file is not in
# that database's store is refused.
q -c "CREATE DATABASE other" >/dev/null
q -d other -c "CREATE EXTENSION vombra" -c "CREATE TABLE t (id int, v vombra)"
q -c "\\copy (SELECT id, v FROM t WHERE id = 11) TO '$ZEB_PGDATA/one.copy' WITH (FORMAT binary)"
out="$(qe -d other -c "\\copy t FROM '$ZEB_PGDATA/one.copy' WITH (FORMAT binary)")"
contains "received in another database: refused" "vombra_recv: the file of the received vombra reference does not exist in this database's store" "$out"

# The cipher text is bound to its value. The same file and header under
# another database do not decrypt; nor does one value's file and header
# under another value's UUID and transaction (a forged record, loaded by a
# superuser, read by an ordinary role).
src="$(q -c "SELECT ext_file_path(v) FROM t WHERE id = 11")"
# The other database's store is made by a value of its own first, so that
# the file copied by hand lies in that store's layout.
q -d other -c "INSERT INTO t VALUES (0, 'x')" -c "DELETE FROM t WHERE id = 0"
self_oid="$(q -c "SELECT oid FROM pg_database WHERE datname = current_database()")"
other_oid="$(q -c "SELECT oid FROM pg_database WHERE datname = 'other'")"
dst="${src/\/$self_oid\//\/$other_oid\/}"
as_owner mkdir -p "$(dirname "$dst")"
as_owner cp "$src" "$dst"
q -d other -c "\\copy t FROM '$ZEB_PGDATA/one.copy' WITH (FORMAT binary)"
check "received record unchanged" "$(q -c "SELECT encode(vombra_send(v), 'hex') FROM t WHERE id = 11")" "$(q -d other -c "SELECT encode(vombra_send(v), 'hex') FROM t")"
check "file and header in another database: not decrypted" "ERROR:  Module vombra, decrypt_data() cannot decrypt data" "$(qe -d other -c "SELECT v FROM t")"
as_owner rm -f "$dst"

# A copy of the database (CREATE DATABASE ... TEMPLATE) and a copy of that
# copy read the encrypted values: each stays bound to the database that
# wrote it, which each copy's store records, and compares by content with a
# value written in the copy.
q -d other -c "CREATE DATABASE enc_copy TEMPLATE postgres" -c "CREATE DATABASE enc_copy_ff TEMPLATE postgres STRATEGY file_copy"
q -d other -c "CREATE DATABASE enc_copy2 TEMPLATE enc_copy"
want="$(q -c "SELECT string_agg(id || ':' || md5(v) || ':' || v::text, ' ' ORDER BY id) FROM t WHERE id >= 10 AND v IS NOT NULL")"
for db in enc_copy enc_copy_ff enc_copy2; do
    check "template copy $db: encrypted values read back" "$want" \
        "$(q -d $db -c "SELECT string_agg(id || ':' || md5(v) || ':' || v::text, ' ' ORDER BY id) FROM t WHERE id >= 10 AND v IS NOT NULL")"
done
q -d enc_copy2 -c "INSERT INTO t VALUES (99, 'secret text', NULL)"
check "a copied encrypted value equals one written in the copy" "t|t" \
    "$(q -d enc_copy2 -c "SELECT a.v = b.v, a.v < (SELECT v FROM t WHERE id = 12) FROM t a, t b WHERE a.id = 11 AND b.id = 99")"
check "and their content hashes alike" "t" \
    "$(q -d enc_copy2 -c "SELECT vombra_hash(a.v) = vombra_hash(b.v) FROM t a, t b WHERE a.id = 11 AND b.id = 99")"
q -c "INSERT INTO t VALUES (13, '\x0d0d', NULL)" -c "CREATE TABLE forged (v vombra)" -c "GRANT SELECT ON forged TO mallory"
as_owner cp "$(q -c "SELECT ext_file_path(v) FROM t WHERE id = 11")" "$(q -c "SELECT ext_file_path(v) FROM t WHERE id = 13")"
record="$(q -c "SELECT encode(substring(vombra_send(a.v) FROM 1 FOR 48) || substring(vombra_send(b.v) FROM 49 FOR 24), 'hex')
                FROM t a, t b WHERE a.id = 11 AND b.id = 13")"
hex="5047434f50590aff0d0a00""00000000""00000000""0001""00000048""${record}ffff"
printf "$(sed 's/../\\x&/g' <<<"$hex")" >"$ZEB_PGDATA/forged.copy"
q -c "\\copy forged FROM '$ZEB_PGDATA/forged.copy' WITH (FORMAT binary)"
check "forged record carries the other value's UUID" "t" "$(q -c "SELECT uuid(f.v) = uuid(t.v) FROM forged f, t WHERE t.id = 13")"
check "file and header under another UUID: not decrypted" "ERROR:  Module vombra, decrypt_data() cannot decrypt data" \
      "$(PGUSER=mallory qe -c "SELECT v FROM forged")"
check "nor its digest" "ERROR:  Module vombra, decrypt_data() cannot decrypt data" "$(PGUSER=mallory qe -c "SELECT md5(v) FROM forged")"

# The digest of an encrypted value streams and decrypts piece by piece: an
# 8 GiB (sparse) file is never held whole, and statement_timeout ends it.
q -c "INSERT INTO t VALUES (14, '\x00', NULL)" >/dev/null
big="$(q -c "SELECT ext_file_path(v) FROM t WHERE id = 14")"
as_owner truncate -s 8G "$big"
t0="$(date +%s%N)"
check "encrypted digest cancelled" "ERROR:  canceling statement due to statement timeout" \
      "$(PGOPTIONS='-c statement_timeout=300ms' PGUSER=mallory qe -c "SELECT md5(v) FROM t WHERE id = 14")"
check "within 3 seconds" "yes" "$([ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 3000 ] && echo yes || echo no)"
as_owner rm -f "$big"
q -c "DELETE FROM t WHERE id = 14"

# ------------------------------------------------------------------
echo "# the flush happens before COMMIT returns (strace on the backend)"
if command -v strace >/dev/null 2>&1; then
    TRACE="$ZEB_PGDATA/strace.txt"
    coproc PSQL { psql -X -q -A -t 2>&1; }
    echo "SELECT pg_backend_pid();" >&"${PSQL[1]}"
    read -r pid <&"${PSQL[0]}"
    strace -f -y -e trace=fsync,fdatasync,sendto -s 64 -o "$TRACE" -p "$pid" 2>"$ZEB_PGDATA/strace.err" &
    spid=$!
    for _ in $(seq 50); do grep -q attached "$ZEB_PGDATA/strace.err" 2>/dev/null && break; sleep 0.1; done
    echo "BEGIN; INSERT INTO t VALUES (20, '\x2020', NULL), (21, '\x2121', NULL); COMMIT; SELECT 'done';" >&"${PSQL[1]}"
    while read -r line <&"${PSQL[0]}"; do [ "$line" = done ] && break; done
    kill "$spid"; wait "$spid" 2>/dev/null || true
    echo '\q' >&"${PSQL[1]}"; wait "$PSQL_PID" 2>/dev/null || true
    commit_line="$(grep -n 'sendto(.*COMMIT' "$TRACE" | head -1 | cut -d: -f1)"
    for id in 20 21; do
        f="$(q -c "SELECT ext_file_path(v) FROM t WHERE id = $id")"
        d="$(dirname "$f")"
        # -y prints the path of every descriptor: fsync(17</path>); the
        # flushes run on helper threads, whose lines strace also follows.
        fsync_file="$(grep -nF "<$f>" "$TRACE" | grep 'fsync(' | head -1 | cut -d: -f1)"
        fsync_dir="$(grep -nF "<$d>" "$TRACE" | grep 'fsync(' | head -1 | cut -d: -f1)"
        if [ -n "$commit_line" ] && [ -n "$fsync_file" ] && [ "$fsync_file" -lt "$commit_line" ]; then
            pass "value $id: file synced before COMMIT returned"
        else failed "value $id: file sync (line ${fsync_file:-none}) before COMMIT (line ${commit_line:-none})"; fi
        if [ -n "$fsync_dir" ] && [ -n "$commit_line" ] && [ "$fsync_dir" -lt "$commit_line" ]; then
            pass "value $id: directory synced before COMMIT returned"
        else failed "value $id: directory sync (line ${fsync_dir:-none}) before COMMIT (line ${commit_line:-none})"; fi
    done
    check "database directory synced once for both" 1 "$(grep -F "<$ZEB_PGDATA/vombra/$(q -c "SELECT oid FROM pg_database WHERE datname = current_database()")>" "$TRACE" | grep -c 'fsync(')"
else
    echo "skip - strace is not installed"
fi

# ------------------------------------------------------------------
echo "# committed values survive a crash"
q -c "CREATE TABLE crash AS SELECT i, ('\x' || repeat(lpad(to_hex(i), 2, '0'), 1000 * i))::vombra AS v,
                                    md5(decode(repeat(lpad(to_hex(i), 2, '0'), 1000 * i), 'hex')) AS m
      FROM generate_series(1, 30) i"
restart immediate
check "all values read back after the crash" 30 "$(q -c "SELECT count(*) FROM crash WHERE md5(v) = m AND md5(decode(substr(v::text, 3), 'hex')) = m")"

# ------------------------------------------------------------------
echo "# a bulk load and single-row transactions survive a kill -9 of the postmaster"
# 5,000 small values in one transaction (more paths than the per-path
# flushes serve: one syncfs), then 200 single-row transactions (per path),
# the last COMMIT followed at once by SIGKILL to the postmaster and every
# process of the server. Each row keeps the MD5 of the bytes sent. A crash of
# the server alone keeps the operating system's cache, so the DEBUG lines
# show which flush served each transaction.
q -c "CREATE TABLE bulk (i int, v vombra, m text)"
payload="convert_to(repeat(md5(i::text), 1 + i % 40), 'UTF8')"
out="$(q -c "SET client_min_messages = debug1" \
         -c "INSERT INTO bulk SELECT i, $payload, md5($payload) FROM generate_series(1, 5000) i" 2>&1)"
contains "bulk load: every file flushed before COMMIT" "DEBUG:  vombra: 5000 value files synchronised before commit" "$out"
contains "bulk load: by one syncfs" "DEBUG:  vombra: by one syncfs of each file system holding them: 1" "$out"
out="$( { echo "SET client_min_messages = debug1;"
          for i in $(seq 5001 5200); do
              echo "INSERT INTO bulk SELECT i, $payload, md5($payload) FROM (VALUES ($i)) s(i);"
          done; } | q 2>&1)"
check "single rows: each flushed before its COMMIT" 200 "$(grep -c 'DEBUG:  vombra: 1 value files synchronised before commit' <<<"$out")"
lacks "single rows: path by path, no syncfs" "syncfs" "$out"
pm="$(head -1 "$DATA/postmaster.pid")"
children="$(ps -o pid= --ppid "$pm" || true)"
kill -9 "$pm"
for c in $children; do kill -9 "$c" 2>/dev/null || true; done
for _ in $(seq 100); do
    alive=""
    for p in $pm $children; do kill -0 "$p" 2>/dev/null && alive=yes; done
    [ -z "$alive" ] && break
    sleep 0.1
done
start
check "every committed value reads back its bytes after kill -9" "5200|5200" \
      "$(q -c "SELECT count(*), count(*) FILTER (WHERE md5(v::bytea) = m) FROM bulk")"
q -c "DROP TABLE bulk"

# ------------------------------------------------------------------
echo "# restart with the service off"
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = off" "vombra.filesystem_lmx_mode = 0"
restart
check "lmx_mode off" 0 "$(q -c 'SHOW lmx_mode')"
LMXOFF="ERROR:  Module vombra, decrypt_data() LMX is off (see lmx_mode)
HINT:  The value is encrypted: switch on the host's security service (lmx_mode)."
check "encrypted value: text is LmxOff" "$LMXOFF" "$(qe -c "SELECT v FROM t WHERE id = 11")"
check "encrypted value: md5 is LmxOff" "$LMXOFF" "$(qe -c "SELECT md5(v) FROM t WHERE id = 11")"
check "encrypted value: sha256 is LmxOff" "$LMXOFF" "$(qe -c "SELECT sha256(v) FROM t WHERE id = 11")"
check "record functions still work" "t|11|t|t" "$(q -c "SELECT lmx_mode(v), len(v), uuid(v) IS NOT NULL, txid_created(v) > 0 FROM t WHERE id = 11")"
check "plain value readable" '\x0d' "$(q -c "SELECT v FROM t WHERE id = 3")"
check "new values plain" "f" "$(q -c "INSERT INTO t VALUES (30, '\x30', NULL) RETURNING lmx_mode(v)")"

# ------------------------------------------------------------------
echo "# a wrong key under the same id"
write_keys "7:$KEY2"
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on" "lmx_host.key_file = '$KEYS'"
restart
check "wrong key: text" "ERROR:  Module vombra, decrypt_data() cannot decrypt data" "$(qe -c "SELECT v FROM t WHERE id = 11")"
check "wrong key: sha256" "ERROR:  Module vombra, decrypt_data() cannot decrypt data" "$(qe -c "SELECT sha256(v) FROM t WHERE id = 12")"
write_keys "7:$KEY1" "8:$KEY2"
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on" "lmx_host.key_file = '$KEYS'" \
      "vombra.filesystem_lmx_mode = 1"
restart
check "old key still decrypts after a new one is added" "secret text" "$(q -c "SELECT convert_from(decode(substr(v::text, 3), 'hex'), 'UTF8') FROM t WHERE id = 11")"
check "new values use the newest key" "0800000000000000" "$(q -c "INSERT INTO t VALUES (31, '\x31', NULL) RETURNING encode(substring(vombra_send(v) FROM 41 FOR 8), 'hex')")"
check "and read back" '\x31' "$(q -c "SELECT v FROM t WHERE id = 31")"

# ------------------------------------------------------------------
echo "# start-up refusals"
"$PGC" stop fast
refuses() {  # <name> <log text>
    : >"$LOG.before"; cp "$LOG" "$LOG.before"
    if start 2>/dev/null; then failed "$1: the server started"; "$PGC" stop fast; return; fi
    contains "$1" "$2" "$(diff "$LOG.before" "$LOG" || true)"
}
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = off" "vombra.filesystem_lmx_mode = 1"
refuses "encryption asked with the service off" "Init vombra extension error: vombra.filesystem_lmx_mode ON but lmx_mode OFF!"
stage "shared_preload_libraries = 'libvombra,lmx_host'" "lmx_host.mode = on" "lmx_host.key_file = '$KEYS'" "vombra.filesystem_lmx_mode = 1"
refuses "layer after libvombra" "Init vombra extension error: vombra.filesystem_lmx_mode ON but lmx_mode OFF!"
as_owner chmod 0640 "$KEYS"
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on" "lmx_host.key_file = '$KEYS'"
refuses "key file readable by others" "has group or world access"
as_owner chmod 0600 "$KEYS"
as_owner ln -sf "$KEYS" "$ZEB_PGDATA/keys.link"
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on" "lmx_host.key_file = '$ZEB_PGDATA/keys.link'"
refuses "key file through a symbolic link" "could not open key file \"$ZEB_PGDATA/keys.link\": Too many levels of symbolic links"
if [ "$(id -u)" = 0 ]; then
    chown root "$KEYS"
    chmod 0644 "$KEYS"  # readable, so that the owner is what refuses it
    stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on" "lmx_host.key_file = '$KEYS'"
    refuses "key file of another user" "is owned by user id 0, not by the server's user"
    chown "$OSUSER" "$KEYS"
    chmod 0600 "$KEYS"
fi
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on" "lmx_host.key_file = '$KEYS'"
write_keys "7:0011"
refuses "malformed key file" "invalid key file \"$KEYS\": line 1: the key must be 64 hexadecimal digits (256 bits)"
stage "shared_preload_libraries = 'lmx_host,libvombra'" "lmx_host.mode = on"
refuses "no key file" "lmx_host.mode is on but lmx_host.key_file is not set"
if grep -qiF -e "$KEY1" -e "$KEY2" "$LOG"; then failed "keys never logged"; else pass "keys never logged"; fi

echo "# $FAILS failure(s)"
[ "$FAILS" = 0 ]
