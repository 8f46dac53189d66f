#!/usr/bin/env python3
"""Runs the SQL examples of a Markdown file, in order, in a fresh database.

    run_readme.py README.md [more.md ...]

Every block fenced as ```sql is an example that must run as written: the
blocks of each file are joined in their order and run by one psql session
with ON_ERROR_STOP, so an example that depends on an earlier one finds it and
an example that fails stops the run with the file and line of its block.
A line `\\i path` inside a block runs a file that the document points to
(relative to the document's folder; `\\ir` as well). Blocks that are not
SQL to run (shell commands, configuration, output) carry another fence
(```sh, ```conf, ```text). Outputs shown in a block are SQL comments. An
example that shows a failure catches it in a DO block
(`EXCEPTION WHEN <condition> THEN RAISE NOTICE ...`): the run goes on, and
any other error, being uncaught, still stops it.

The database (doc_<file>) is created first and dropped afterwards, and every
role that the examples create is dropped with it, so the cluster is left as
it was found. Connection settings come from the environment (PGHOST, PGPORT,
PGUSER), as for the rest of the suite; PSQL names the psql program (default:
the one on PATH).
"""
import os
import re
import subprocess
import sys

# A fence may be indented, as in a list item; the block's lines lose the
# fence's indentation.
FENCE = re.compile(r"^( *)```(\S*)\s*$")


def sql_blocks(path):
    """(first line number, text) of each ```sql block of the file."""
    blocks, current, start, lang, indent = [], None, 0, None, ""
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            m = FENCE.match(line.rstrip("\n"))
            if m and current is None:
                indent, lang, current, start = m.group(1), m.group(2), [], n + 1
            elif line.strip() == "```" and current is not None:
                if lang == "sql":
                    blocks.append((start, "".join(current)))
                current = None
            elif current is not None:
                current.append(line[len(indent):] if line.startswith(indent) else line)
    if current is not None:
        sys.exit(f"{path}: a code block opened at line {start - 1} is never closed")
    return blocks


PSQL = os.environ.get("PSQL", "psql")


def psql(db, *args, stdin=None):
    cmd = [PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, *args]
    return subprocess.run(cmd, input=stdin, text=True, capture_output=True)


def roles():
    r = psql("postgres", "-At", "-c", "SELECT rolname FROM pg_roles")
    if r.returncode != 0:
        sys.exit(r.stderr)
    return set(r.stdout.split())


def script_for(path):
    """The blocks as one psql script; each block announces its origin."""
    name = os.path.relpath(path)
    parts = ["\\set ON_ERROR_STOP 1\n"]
    for line, text in sql_blocks(path):
        # \echo names the block, so that psql's error (which only counts
        # lines of the joined script) can be traced back to the document.
        parts.append(f"\\echo '== {name}:{line}'\n{text}\n")
    return "".join(parts)


def run(path):
    db = "doc_" + re.sub(r"\W", "_", os.path.basename(path).lower())
    before = roles()
    psql("postgres", "-c", f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')
    created = psql("postgres", "-c", f'CREATE DATABASE "{db}"')
    if created.returncode != 0:
        sys.exit(created.stderr)
    try:
        r = subprocess.run(
            [PSQL, "-X", "-v", "ON_ERROR_STOP=1", "-d", db, "-f", "-"],
            input=script_for(path), text=True, capture_output=True,
            cwd=os.path.dirname(os.path.abspath(path)))
        if r.returncode != 0:
            last = [l for l in r.stdout.splitlines() if l.startswith("== ")]
            where = last[-1][3:] if last else "(before the first block)"
            print(f"{path}: the example block at {where} failed:\n{r.stderr}", file=sys.stderr)
            return False
        print(f"{path}: {len(sql_blocks(path))} SQL blocks ran")
        return True
    finally:
        psql("postgres", "-c", f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')
        for role in sorted(roles() - before):
            psql("postgres", "-c", f'DROP ROLE IF EXISTS "{role}"')


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ok = all([run(p) for p in sys.argv[1:]])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
