"""vombra from a client's side: bytes written through psycopg2 parameters
into vombra columns and read back as bytes (the casts from and to bytea),
ranges of them, NULLs, an ordinary role. Runs against the suite's cluster
(PGHOST, PGPORT, PGUSER) in a database of its own, dropped at the end.
Prints one "ok"/"FAIL" line per check and exits 1 when one failed."""

import os
import sys

import psycopg2

DB = "regress_vombra_client"
ROLE = "vombra_client_user"
FAILS = 0


def check(name, expected, actual):
    global FAILS
    if expected == actual:
        print(f"ok   - {name}")
    else:
        FAILS += 1
        shown = lambda v: (f"<{len(v)} bytes>" if isinstance(v, (bytes, bytearray)) and len(v) > 64 else repr(v))
        print(f"FAIL - {name}: expected {shown(expected)}, got {shown(actual)}")


def error_of(cur, sql, args=None):
    """The SQLSTATE and message of a statement expected to fail."""
    cur.execute("SAVEPOINT s")
    try:
        cur.execute(sql, args)
    except psycopg2.Error as e:
        cur.execute("ROLLBACK TO SAVEPOINT s")
        return e.pgcode, e.pgerror.splitlines()[0] if e.pgerror else ""
    cur.execute("RELEASE SAVEPOINT s")
    return None, "no error"


def connect(dbname, user=None):
    conn = psycopg2.connect(dbname=dbname, user=user or os.environ.get("PGUSER"))
    conn.autocommit = False
    return conn


def main():
    admin = connect("postgres")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {DB}")
        cur.execute(f"CREATE DATABASE {DB}")
        cur.execute(f"DROP ROLE IF EXISTS {ROLE}")
        cur.execute(f"CREATE ROLE {ROLE} LOGIN")
    try:
        run()
    finally:
        with admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {DB} WITH (FORCE)")
            cur.execute(f"DROP ROLE IF EXISTS {ROLE}")
        admin.close()
    print(f"# {FAILS} failure(s)")
    return 1 if FAILS else 0


def run():
    owner = connect(DB)
    with owner.cursor() as cur:
        cur.execute("CREATE EXTENSION vombra")
        cur.execute("CREATE TABLE blobs (id int PRIMARY KEY, v vombra)")
        cur.execute(f"GRANT ALL ON blobs TO {ROLE}")
    owner.commit()
    owner.close()

    # The application's own role: no right beyond its table.
    conn = connect(DB, ROLE)
    cur = conn.cursor()
    sizes = {1: 0, 2: 1, 3: 1 << 20, 4: 64 << 20}
    values = {i: os.urandom(n) for i, n in sizes.items()}
    values[5] = bytes(range(256)) * 3  # every byte value, NUL and backslash included
    for i, data in values.items():
        cur.execute("INSERT INTO blobs VALUES (%s, %s)", (i, psycopg2.Binary(data)))
    cur.execute("INSERT INTO blobs VALUES (%s, %s)", (6, None))
    conn.commit()

    for i, data in values.items():
        cur.execute("SELECT v::bytea, len(v) FROM blobs WHERE id = %s", (i,))
        got, length = cur.fetchone()
        check(f"value {i} ({len(data)} bytes) reads back as the same bytes", data, bytes(got))
        check(f"value {i}: len", len(data), length)
    cur.execute("SELECT v::bytea IS NULL, v IS NULL FROM blobs WHERE id = 6")
    check("NULL stays NULL both ways", (True, True), cur.fetchone())

    # A parameter with its type named, and bytea rows of a table of the
    # application's, go in by the same cast.
    cur.execute("CREATE TEMP TABLE staged (id int, b bytea)")
    cur.execute("INSERT INTO staged VALUES (7, %s), (8, NULL), (9, '\\x')", (psycopg2.Binary(b"\x00\\'\n"),))
    cur.execute("INSERT INTO blobs SELECT id, b FROM staged")
    cur.execute("INSERT INTO blobs VALUES (10, %s::bytea)", (psycopg2.Binary(b"typed"),))
    cur.execute("SELECT id, v::bytea FROM blobs WHERE id >= 7 ORDER BY id")
    rows = [(i, None if b is None else bytes(b)) for i, b in cur.fetchall()]
    check("INSERT ... SELECT from bytea, NULL and empty included",
          [(7, b"\x00\\'\n"), (8, None), (9, b""), (10, b"typed")], rows)
    # An UPDATE from a parameter, and a value copied from another column: a
    # new file each time, the old value unchanged.
    cur.execute("UPDATE blobs SET v = %s WHERE id = 10", (psycopg2.Binary(b"changed"),))
    cur.execute("INSERT INTO blobs SELECT 11, v::bytea FROM blobs WHERE id = 5")
    cur.execute("SELECT (SELECT v::bytea FROM blobs WHERE id = 10), (SELECT uuid(a.v) <> uuid(b.v) "
                "FROM blobs a, blobs b WHERE a.id = 5 AND b.id = 11), (SELECT v::bytea FROM blobs WHERE id = 11)")
    changed, distinct, copied = cur.fetchone()
    check("UPDATE from a parameter", b"changed", bytes(changed))
    check("a copy is a value of its own with the same bytes", (True, values[5]), (distinct, bytes(copied)))
    conn.commit()

    # Ranges, with their bounds as parameters.
    big = values[4]
    cases = [(0, 10), (1000, 1 << 20), (len(big) - 5, 100), (len(big), 10), (len(big) + 1000, 10), (0, 0),
             (12345, 1)]
    for off, n in cases:
        cur.execute("SELECT vombra_read(v, %s, %s) FROM blobs WHERE id = 4", (off, n))
        check(f"range ({off}, {n}) of the 64 MiB value", big[off:off + n], bytes(cur.fetchone()[0]))
    cur.execute("SELECT vombra_read(v, 0, 10) IS NULL, vombra_read(v, NULL, 1) IS NULL FROM blobs WHERE id = 1")
    check("ranges of an empty value; NULL bounds give NULL", (False, True), cur.fetchone())
    cur.execute("SELECT vombra_read(v, 0, 10) FROM blobs WHERE id = 1")
    check("range of an empty value is empty", b"", bytes(cur.fetchone()[0]))
    cur.execute("SELECT vombra_read(v, 9223372036854775807, 9223372036854775807) FROM blobs WHERE id = 5")
    check("largest bounds: nothing past the end", b"", bytes(cur.fetchone()[0]))
    cur.execute("SELECT vombra_read(v, 2, 9223372036854775807) FROM blobs WHERE id = 5")
    check("largest length: the rest of the value", values[5][2:], bytes(cur.fetchone()[0]))
    check("negative offset", ("22011", "ERROR:  vombra_read: negative offset not allowed"),
          error_of(cur, "SELECT vombra_read(v, %s, 1) FROM blobs WHERE id = 5", (-1,)))
    check("negative length", ("22011", "ERROR:  vombra_read: negative substring length not allowed"),
          error_of(cur, "SELECT vombra_read(v, 0, %s) FROM blobs WHERE id = 5", (-1,)))
    conn.commit()
    conn.close()


if __name__ == "__main__":
    sys.exit(main())
