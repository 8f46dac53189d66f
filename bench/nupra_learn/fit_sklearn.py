"""What a user would do instead of learning in the database: read the rows
exported by COPY (one JSON object per line on standard input), discretise
every parameter exactly as the model does, and fit scikit-learn's
CategoricalNB once per hypothesis. Prints the number of rows fitted."""
import bisect
import json
import sys

import numpy as np
from sklearn.naive_bayes import CategoricalNB


def main():
    model = json.loads(sys.argv[1])
    params = [p for p in model if not p.get("is_hypothesis")]
    hyps = [p["name"] for p in model if p.get("is_hypothesis")]

    def index_of(p):
        name = p["name"]
        if p["type"] == "float8":
            ranges = sorted(p["ranges"])
            return lambda row: bisect.bisect_right(ranges, row[name])
        if p["type"] == "bool":
            return lambda row: 1 if row[name] else 0
        positions = {v: i for i, v in enumerate(sorted(p["acceptable"]))}
        return lambda row: positions[row[name]]

    readers = [index_of(p) for p in params]
    xs, ys = [], []
    for line in sys.stdin:
        row = json.loads(line)
        xs.append([r(row) for r in readers])
        ys.append([row[h] for h in hyps])
    x = np.asarray(xs, dtype=np.int32)
    y = np.asarray(ys, dtype=bool)
    counts = [len(p["ranges"]) + 1 if p["type"] == "float8" else 2 if p["type"] == "bool" else len(p["acceptable"])
              for p in params]
    for h in range(len(hyps)):
        CategoricalNB(min_categories=counts).fit(x, y[:, h])
    print(len(xs))


if __name__ == "__main__":
    main()
