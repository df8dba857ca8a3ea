#!/usr/bin/env python3
"""Holds JSON documents to the key list of one kind in the manual page.

Usage: check-json-keys.py <manual page> <subsection title> <json file>...

The subsection lists each key as `.BR <path> " (<type> or <type>)"`, where
a path names the keys of nested objects with "." and the elements of an
array with "[]". Every object of every document must hold exactly the keys
listed for its path, in the listed order, each value of a listed type, and
every listed path must occur in one of the documents. No string of these
documents holds a line end: lines are elements of an array. Prints "ok", or each
problem and exits with 1.
"""
import json
import re
import sys

ENTRY = re.compile(r'^\.BR (\S+) " \(([a-z ]+)\)"$')
TYPES = {str: "string", bool: "boolean", int: "number", dict: "object", list: "array",
         type(None): "null"}


def read_keys(manual, title):
    keys = {}
    inside = False
    for line in open(manual, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith(".SS ") or line.startswith(".SH "):
            inside = line[4:].strip('"').replace("\\-", "-") == title
            continue
        match = ENTRY.match(line) if inside else None
        if match:
            keys[match.group(1)] = match.group(2).split(" or ")
    return keys


def children(keys, path):
    prefix = path + "." if path else ""
    return [k for k in keys if k.startswith(prefix) and "." not in k[len(prefix):]
            and not k.endswith("[]")]


def walk(value, path, keys, seen, problems):
    kind = TYPES[type(value)]
    if path:
        seen.add(path)
        if path not in keys:
            problems.append(f"{path}: not in the manual page")
            return
        if kind not in keys[path]:
            problems.append(f"{path}: {kind}, the manual page says {' or '.join(keys[path])}")
    if isinstance(value, str) and ("\n" in value or "\r" in value):
        problems.append(f"{path}: a line end inside {value!r}")
    if isinstance(value, dict):
        listed = [k[len(path) + 1 if path else 0:] for k in children(keys, path)]
        if list(value) != listed:
            problems.append(f"{path or 'document'}: keys {list(value)}, listed {listed}")
        for name, member in value.items():
            walk(member, f"{path}.{name}" if path else name, keys, seen, problems)
    elif isinstance(value, list):
        for element in value:
            walk(element, path + "[]", keys, seen, problems)


def main():
    manual, title, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    keys = read_keys(manual, title)
    problems = [] if keys else [f"no keys listed under {title}"]
    seen = set()
    for name in files:
        with open(name, encoding="ascii") as file:
            document = json.load(file)
        found = []
        walk(document, "", keys, seen, found)
        problems += [f"{name}: {problem}" for problem in found]
    problems += [f"{key}: listed, in no document" for key in keys if key not in seen]
    print("\n".join(dict.fromkeys(problems)) if problems else "ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
