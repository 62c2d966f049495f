#!/usr/bin/env python3
"""Writes a typical architecture-state cache into a directory, for the state benchmarks.

  state_cache_gen.py DIR

DIR/korvidmap.yaml (500 elements, 2,000 mapped paths), DIR/korvidrules.yaml (100 rules with
scopes and file patterns), DIR/korvidstate.yaml (about 200 KB: descriptions and facts) and
DIR/rules.json (the rules' patterns and the mapped paths, for the Python side of the rules
benchmark). Block-style YAML written here, so no YAML module is needed. Deterministic.
"""
import json
import os
import random
import sys

WORDS = ("request payment queue retry gateway session token cache ledger record upload "
         "service handler router worker schema index export import policy audit").split()


def quoted(text):
    return json.dumps(text)


def sentence(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)).capitalize() + "."


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(2026)
    sections = [("architecture", 250), ("capabilities", 100), ("data_flows", 50),
                ("surface_area", 50), ("external_services", 30)]
    elements = []
    for section, count in sections:
        elements += [f"{section}.{section[:4]}-{i:03d}" for i in range(count)]
    elements += [f"data_model.entities.entity_{i:02d}" for i in range(20)]

    # The map: four files per element, each named by one evidence entry.
    paths = []
    lines = ["metadata:", "  generated_at: '2026-01-01T00:00:00Z'", "  version: 3"]
    for n, element in enumerate(elements):
        lines.append(f"{element}:")
        for k in range(4):
            path = f"src/mod{n % 40:02d}/{element.split('.')[-1]}_{k}.py"
            paths.append(path)
            lines.append(f"  - file: {path}")
            lines.append(f"    methods: [run_{k}, stop_{k}]")
            lines.append(f"    role: {sentence(rng, 3)}")
    open(os.path.join(out, "korvidmap.yaml"), "w").write("\n".join(lines) + "\n")

    # The rules: scoped to elements, and file patterns (wildcards and plain words).
    patterns = []
    lines = []
    per_section = {"principles": 30, "checks": 30, "invariants": 20, "guardrails": 20}
    n = 0
    for section, count in per_section.items():
        lines.append(f"{section}:")
        for _ in range(count):
            scope = rng.sample(elements, 2)
            files = [f"src/mod{n % 40:02d}/*.py", rng.choice(["handler", "router", "_3.py",
                                                              "*/mod1?/*_2.py", "*[0-4].py"])]
            patterns += files
            lines.append(f"  rule-{n:03d}:")
            lines.append(f"    description: {quoted(sentence(rng, 10))}")
            lines.append(f"    scope: [{', '.join(scope)}]")
            lines.append(f"    applicable_files: [{', '.join(quoted(p) for p in files)}]")
            n += 1
    open(os.path.join(out, "korvidrules.yaml"), "w").write("\n".join(lines) + "\n")
    json.dump({"patterns": patterns, "paths": paths}, open(os.path.join(out, "rules.json"), "w"))

    # The state: a description and facts per element.
    lines = ["metadata:", "  version: 3", "  serial: 41", "  commit_sha: 0123456789abcdef"]
    current = None
    for element in elements:
        parts = element.split(".")
        if parts[0] == "data_model":
            if current != "data_model":
                lines += ["data_model:", "  entities:"]
                current = "data_model"
            indent = "    "
        else:
            if current != parts[0]:
                lines.append(f"{parts[0]}:")
                current = parts[0]
            indent = "  "
        lines.append(f"{indent}{parts[-1]}:")
        lines.append(f"{indent}  type: component")
        lines.append(f"{indent}  description: {quoted(sentence(rng, 18))}")
        lines.append(f"{indent}  facts:")
        for _ in range(3):
            lines.append(f"{indent}    - {quoted(sentence(rng, 9))}")
    open(os.path.join(out, "korvidstate.yaml"), "w").write("\n".join(lines) + "\n")
    print(paths[0])


if __name__ == "__main__":
    main()
