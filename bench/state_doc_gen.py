"""Writes a project state document of about 2 MB (5,000 entries across the sections) to
argv[1]; with a second argument (a seed), a tenth of the entries come out changed."""
import random
import sys

import yaml

SECTIONS = ["architecture", "data_flows", "capabilities", "tech_stack", "surface_area",
            "external_services"]


def document(changed: bool) -> dict:
    rnd = random.Random(7)
    doc = {"metadata": {"version": 2 if changed else 1, "serial": 5, "commit_sha": "ab" * 20}}
    for n in range(5000):
        section = SECTIONS[n % len(SECTIONS)]
        entry = {
            "description": " ".join(rnd.choice(["alpha", "beta", "gamma", "delta", "route",
                                                "store", "cache", "queue"]) for _ in range(30)),
            "type": rnd.choice(["service", "library", "job"]),
            "facts": [f"fact {n}-{i} about the element and its neighbours" for i in range(4)],
            "depends_on": [f"element-{rnd.randrange(5000)}" for _ in range(3)],
        }
        if changed and n % 10 == 0:
            entry["description"] += " changed"
            entry["facts"].append(f"new fact {n}")
        doc.setdefault(section, {})[f"element-{n}"] = entry
    doc["data_model"] = {"entities": {"user": {"fields": ["id", "name"]}}}
    return doc


with open(sys.argv[1], "w", encoding="utf-8") as out:
    yaml.safe_dump(document(len(sys.argv) > 2), out, sort_keys=False)
