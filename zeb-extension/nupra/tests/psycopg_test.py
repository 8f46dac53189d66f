"""The classifier as an application uses it: psycopg2, parameters bound by
the driver, jsonb columns, NULLs, a server-side cursor.

Runs against the cluster named by PGHOST/PGPORT/PGUSER, in a database of
its own that it drops at the end.
"""
import sys

import psycopg2
import psycopg2.errors
from psycopg2.extras import Json

DB = "regress_nupra_psycopg"

MODEL = [
    {"name": "age", "type": "float8", "distrib": "discrete", "ranges": [30, 60]},
    {"name": "smoker", "type": "bool", "distrib": "bool"},
    {"name": "sick", "type": "bool", "distrib": "bool", "is_hypothesis": True},
]
SAMPLES = [
    {"age": 25, "smoker": False, "sick": False},
    {"age": 70, "smoker": True, "sick": True},
    {"age": 65, "smoker": True, "sick": True},
    {"age": 40, "smoker": False, "sick": False},
    {"age": 45, "smoker": True, "sick": False},
    None,
    None,
]

failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r}, expected {expected!r}")


def admin(sql):
    conn = psycopg2.connect(dbname="postgres")
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(sql)
    conn.close()


def main():
    admin(f"DROP DATABASE IF EXISTS {DB}")
    admin(f"CREATE DATABASE {DB}")
    try:
        run(psycopg2.connect(dbname=DB))
    finally:
        admin(f"DROP DATABASE IF EXISTS {DB} WITH (FORCE)")
    for f in failures:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


def run(conn):
    cur = conn.cursor()
    cur.execute("CREATE EXTENSION nupra")
    # The description as a jsonb parameter.
    cur.execute("SELECT nupra_create_model(%s, %s::jsonb)", ("patients", Json(MODEL)))
    cur.execute("CREATE TABLE history (id serial PRIMARY KEY, value jsonb)")
    cur.executemany("INSERT INTO history (value) VALUES (%s::jsonb)",
                    [(Json(s) if s is not None else None,) for s in SAMPLES])
    # NULL samples are skipped, and the notice says how many.
    del conn.notices[:]
    cur.execute("SELECT nupra_learn(%s, %s, %s, %s, %s)", ("patients", "g", "naive", "history", 0))
    check("notice of skipped rows", [n.strip() for n in conn.notices],
          ["NOTICE:  nupra_learn: skipped 2 rows whose value is NULL"])
    conn.commit()

    # One observation as a bound jsonb parameter; the json result arrives as
    # a Python dict: every sample over 60 was sick.
    cur.execute("SELECT nupra_solve(%s, %s, %s::jsonb)", ("patients", "g", Json({"age": 70, "smoker": True})))
    (doc,) = cur.fetchone()
    check("one observation", sorted(doc), ["sick"])
    check("one observation's probability", round(doc["sick"], 6), 1.0)
    # A NULL observation gives NULL.
    cur.execute("SELECT nupra_solve(%s, %s, %s::jsonb)", ("patients", "g", None))
    check("NULL observation", cur.fetchone(), (None,))

    # Row by row over a table with a jsonb column and a NULL row, and the
    # relation at once with each row's key: the same documents.
    cur.execute("CREATE TABLE visits (visit text PRIMARY KEY, value jsonb)")
    visits = [("a", {"age": 20, "smoker": False}), ("b", None), ("c", {"age": 61, "smoker": True})]
    cur.executemany("INSERT INTO visits VALUES (%s, %s::jsonb)",
                    [(k, Json(v) if v is not None else None) for k, v in visits])
    cur.execute("SELECT visit, nupra_solve(%s, %s, value) FROM visits ORDER BY visit", ("patients", "g"))
    per_row = dict(cur.fetchall())
    cur.execute("SELECT key, doc FROM nupra_solve_view(%s, %s, %s, %s)", ("patients", "g", "visits", "visit"))
    keyed = dict(cur.fetchall())
    check("keyed rows", keyed, per_row)
    check("NULL row", keyed.get("b", "absent"), None)

    # A server-side cursor over the select-list form reads rows as asked.
    named = conn.cursor("partial")
    named.itersize = 1
    named.execute("SELECT (r).key, (r).doc FROM (SELECT nupra_solve_view(%s, %s, %s, %s) AS r) q",
                  ("patients", "g", "(SELECT * FROM visits ORDER BY visit) v", "visit"))
    check("first row through a cursor", named.fetchone()[0], "a")
    named.close()
    conn.commit()

    # A key column that does not exist is the server's own error, with its
    # SQLSTATE; the name is never read as SQL.
    for column in ["no_such_column", "visit FROM visits; --"]:
        try:
            cur.execute("SELECT * FROM nupra_solve_view(%s, %s, %s, %s)", ("patients", "g", "visits", column))
            failures.append(f"key column {column!r} accepted")
        except psycopg2.errors.UndefinedColumn:
            pass
        conn.rollback()

    # The same prepared statement in one session sees a graph learned again
    # between two runs.
    cur.execute("PREPARE one(jsonb) AS SELECT nupra_solve('patients', 'g', $1)")
    cur.execute("EXECUTE one(%s::jsonb)", (Json({"age": 45, "smoker": True}),))
    before = cur.fetchone()[0]["sick"]
    cur.execute("INSERT INTO history (value) VALUES (%s::jsonb)", (Json({"age": 45, "smoker": True, "sick": True}),))
    cur.execute("SELECT nupra_learn('patients', 'g', 'naive', 'history', 0)")
    cur.execute("EXECUTE one(%s::jsonb)", (Json({"age": 45, "smoker": True}),))
    after = cur.fetchone()[0]["sick"]
    check("graph learned again is seen", after > before, True)
    conn.rollback()

    # Json() writes non-ASCII characters as \u escapes: a parameter named
    # with one is the same name in a description and an observation, whether
    # they arrive as json, text or jsonb.
    french = [{"name": "température", "type": "float8", "distrib": "discrete", "ranges": [20]},
              {"name": "fièvre", "type": "bool", "distrib": "bool", "is_hypothesis": True}]
    for cast in ("json", "text", "jsonb"):
        cur.execute("SELECT nupra_create_model(%s, %s::" + cast + ")", ("fr_" + cast, Json(french)))
    cur.execute("CREATE TABLE mesures (value json)")
    cur.executemany("INSERT INTO mesures VALUES (%s::json)",
                    [(Json({"température": t, "fièvre": t > 30}),) for t in (10, 15, 35, 40)])
    for cast in ("json", "text", "jsonb"):
        model = "fr_" + cast
        cur.execute("SELECT nupra_learn(%s, %s, %s, %s, %s)", (model, "g", "naive", "mesures", 0))
        for obs_cast in ("json", "text", "jsonb"):
            cur.execute("SELECT nupra_solve(%s, %s, %s::" + obs_cast + ")", (model, "g", Json({"température": 38})))
            check("escaped name %s, observation as %s" % (cast, obs_cast),
                  round(cur.fetchone()[0]["fièvre"], 6), 1.0)
    # A NUL stays refused: no server text can hold one.
    try:
        cur.execute("SAVEPOINT nul")
        cur.execute("SELECT nupra_solve(%s, %s, %s::json)", ("fr_json", "g", '{"temp\\u0000":1}'))
        failures.append("a NUL in a key was accepted")
    except psycopg2.errors.InvalidTextRepresentation as e:
        check("NUL in a key", e.diag.message_detail.startswith("This name holds an escaped NUL"), True)
        cur.execute("ROLLBACK TO SAVEPOINT nul")
    conn.rollback()
    conn.close()


if __name__ == "__main__":
    sys.exit(main())
