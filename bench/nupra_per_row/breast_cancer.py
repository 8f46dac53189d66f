#!/usr/bin/env python3
"""Writes scikit-learn's breast-cancer data as a classifier model and rows.

    breast_cancer.py <dir> <rows>

<dir>/model.json: 30 float8 parameters cut at their quartiles and the
hypothesis "malignant"; <dir>/learn.tsv: the 569 samples (one JSON object a
line); <dir>/rows.tsv: <rows> rows to classify ("id<TAB>JSON"), the samples
over and over, without the hypothesis.
"""
import json
import sys

import numpy as np
from sklearn.datasets import load_breast_cancer


def main():
    out, rows = sys.argv[1], int(sys.argv[2])
    data = load_breast_cancer()
    names = [n.replace(" ", "_") for n in data.feature_names]
    model = []
    for i, name in enumerate(names):
        q = np.quantile(data.data[:, i], [0.25, 0.5, 0.75])
        model.append({"name": name, "type": "float8", "distrib": "discrete", "ranges": [float(v) for v in q]})
    model.append({"name": "malignant", "type": "bool", "distrib": "bool", "is_hypothesis": True})
    with open(f"{out}/model.json", "w") as f:
        json.dump(model, f)

    def observation(i):
        return {name: float(data.data[i, j]) for j, name in enumerate(names)}

    with open(f"{out}/learn.tsv", "w") as f:
        for i in range(len(data.target)):
            o = observation(i)
            o["malignant"] = bool(data.target[i] == 0)
            f.write(json.dumps(o) + "\n")
    with open(f"{out}/rows.tsv", "w") as f:
        for k in range(rows):
            f.write(f"{k + 1}\t{json.dumps(observation(k % len(data.target)))}\n")


if __name__ == "__main__":
    main()
