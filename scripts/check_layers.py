#!/usr/bin/env python3
"""Checks the include graph of every file under src/, tests and their helpers among them.

- A library under src/ includes only libraries below it in the chains of docs/architecture.md
  ("Layers"), and no two libraries include one another round a loop.
- No two rooms of src/daemon (a folder, or a file at its top with its header and its test)
  include one another round a loop, and none includes a room of a layer above its own: the
  layers are the numbered lines of src/daemon/README.md, lowest first. A test lives in the
  layer of what it tests, so a fixture that needs a higher layer belongs to that layer.
- `AppState`, the whole service state, is named only where request handlers are given it:
  the sessions, the methods and the composition root (STATE_ROOMS). Every other room, the
  transports and their tests among them, is handed only the services it uses.

Both `#include "..."` and `#include <...>` are read, and a name is found where the compiler
finds it: a quoted name in the including file's folder first, then under src/ (the one
include folder of the project's own code); a name in angle brackets under src/ only. What is
found nowhere under src/ is another library's header and not checked.

Usage: check_layers.py [repository]. Prints every fault with a file and line that makes it;
exits 1 when there is one.
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
LAYER_LINE = re.compile(r"^\s*(\d+)\.\s+[^:]+:\s*(.+)$")
CHAIN = re.compile(r"`?\w+`?(?:\s*→\s*`?\w+`?)+")
LIBRARIES_PARAGRAPH = "The libraries"
STATE_NAME = re.compile(r"\bAppState\b")
STATE_ROOMS = {"state", "session/", "methods/", "serve", "commands", "entry"}


def read_includes(path):
    """(line number, quoted, name) of each include line."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1) == '"', match.group(2)


def resolve(src, including, quoted, name):
    """The file under src/ that the compiler takes for `name`, relative to src/, or None."""
    bases = [os.path.dirname(os.path.join(src, including))] if quoted else []
    for base in bases + [src]:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            if candidate.startswith(src + os.sep):
                return os.path.relpath(candidate, src)
            return None
    return None


def source_files(src):
    """Every source file under src/, relative to src/."""
    found = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(folder, name), src))
    return sorted(found)


def include_edges(src):
    """File -> [(line number, included file)] for every source file under src/."""
    edges = {}
    for file in source_files(src):
        found = []
        for number, quoted, name in read_includes(os.path.join(src, file)):
            target = resolve(src, file, quoted, name)
            if target is not None:
                found.append((number, target))
        edges[file] = found
    return edges


def room_graph(edges, room_of):
    """Edges between rooms, each with the places that make it."""
    graph = defaultdict(lambda: defaultdict(list))
    for file, includes in sorted(edges.items()):
        here = room_of(file)
        if here is None:
            continue
        for number, target in includes:
            there = room_of(target)
            if there is not None and there != here:
                graph[here][there].append(f"{file}:{number}")
    return graph


def loops(graph):
    """The strongly connected sets of more than one room (Tarjan's algorithm, iterative)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = 0
    nodes = sorted(set(graph) | {b for a in graph for b in graph[a]})
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, {}))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return found


def places(list_of_places):
    more = f" and {len(list_of_places) - 1} more" if len(list_of_places) > 1 else ""
    return f"{list_of_places[0]}{more}"


def report_loops(what, graph):
    faults = []
    for members in loops(graph):
        lines = [f"{what}: a loop between {', '.join(members)}:"]
        for a in members:
            for b in sorted(graph[a]):
                if b in members:
                    lines.append(f"  {a} -> {b} ({places(graph[a][b])})")
        faults.append("\n".join(lines))
    return faults


def library_of(file):
    parts = file.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def read_library_order(doc):
    """Library -> the libraries below it, from the arrow chains of the paragraph of the
    "Layers" section that begins with LIBRARIES_PARAGRAPH ("core → json" puts json above core)."""
    if not os.path.isfile(doc):
        return None
    paragraph, in_layers = [], False
    with open(doc, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_layers = line.strip() == "## Layers"
                continue
            if not in_layers:
                continue
            if paragraph and not line.strip():
                break
            if paragraph or line.startswith(LIBRARIES_PARAGRAPH):
                paragraph.append(line)
    above = defaultdict(set)
    for chain in CHAIN.findall(" ".join(paragraph)):
        names = [name.strip().strip("`") for name in chain.split("→")]
        for lower, upper in zip(names, names[1:]):
            above[lower].add(upper)
            above.setdefault(upper, set())
    below = {}
    for library in above:
        seen, pending = set(), [library]
        while pending:
            for upper in above[pending.pop()]:
                if upper not in seen:
                    seen.add(upper)
                    pending.append(upper)
        below[library] = seen  # for now: what lies above it
    return {library: {other for other in below if library in below[other]} for library in below}


def report_library_order(src, graph, order, doc):
    if not order:
        return [f"libraries: {doc} gives no order of the libraries (\"{LIBRARIES_PARAGRAPH}\" in Layers)"]
    faults = []
    libraries = sorted(name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name)))
    for name in sorted(set(order) - set(libraries)):
        faults.append(f"libraries: {doc} names {name}, which is no library under src/")
    for name in libraries:
        if name not in order:
            faults.append(f"libraries: {name} is in no chain of {doc}")
    for a in sorted(graph):
        for b in sorted(graph[a]):
            if a in order and b in order and b not in order[a]:
                faults.append(f"libraries: {a} includes {b}, which is not below it in {doc}: "
                              f"{', '.join(graph[a][b])}")
    return faults


def daemon_room(file):
    """The room of a file under src/daemon: its folder, or for a file at the top its name
    without suffix (a test's without `_test`, as it belongs with what it tests)."""
    parts = file.split(os.sep)
    if len(parts) < 2 or parts[0] != "daemon":
        return None
    if len(parts) > 2:
        return parts[1] + "/"
    stem = os.path.splitext(parts[1])[0]
    return stem.removesuffix("_test")


def read_layers(readme):
    """(room -> layer number, [faults of the list itself]) from the numbered lines of the README."""
    layers, faults = {}, []
    if not os.path.isfile(readme):
        return layers, faults
    with open(readme, encoding="utf-8") as f:
        for line in f:
            match = LAYER_LINE.match(line)
            if match:
                layer = int(match.group(1))
                for room in match.group(2).replace("`", "").replace(",", " ").split():
                    if room in layers:
                        faults.append(f"daemon: {room} is named twice in {readme} "
                                      f"(layers {layers[room]} and {layer})")
                    else:
                        layers[room] = layer
    return layers, faults


def report_layers(files, graph, readme_path, readme):
    layers, faults = read_layers(readme_path)
    if not layers:
        return [f"daemon: {readme} lists no layers"]
    faults = [fault.replace(readme_path, readme) for fault in faults]
    rooms = {daemon_room(file) for file in files} - {None}
    for room in sorted(rooms):
        if room not in layers:
            faults.append(f"daemon: {room} is in no layer of {readme}")
    for room in sorted(set(layers) - rooms):
        faults.append(f"daemon: {readme} names {room}, which is no room of src/daemon")
    for a in sorted(graph):
        for b in sorted(graph[a]):
            if a in layers and b in layers and layers[b] > layers[a]:
                faults.append(f"daemon: {a} (layer {layers[a]}) includes {b} (layer {layers[b]}): "
                              f"{', '.join(graph[a][b])}")
    return faults


def report_state(src, files):
    """Files outside STATE_ROOMS whose code (comments left out) names AppState."""
    faults = []
    for file in files:
        room = daemon_room(file)
        if room is None or room in STATE_ROOMS:
            continue
        with open(os.path.join(src, file), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                code = line.split("//", 1)[0]
                if STATE_NAME.search(code):
                    faults.append(f"daemon: {file}:{number} names AppState; hand {room} the services it uses")
                    break
    return faults


def check(repository):
    """Every fault of the tree at `repository`, as lines to print."""
    src = os.path.abspath(os.path.join(repository, "src"))
    edges = include_edges(src)
    libraries = room_graph(edges, library_of)
    faults = report_loops("libraries", libraries)
    doc = os.path.join(repository, "docs", "architecture.md")
    faults += report_library_order(src, libraries, read_library_order(doc), os.path.relpath(doc, repository))
    daemon = room_graph(edges, daemon_room)
    faults += report_loops("daemon", daemon)
    readme = os.path.join(src, "daemon", "README.md")
    faults += report_layers(edges, daemon, readme, os.path.relpath(readme, repository))
    faults += report_state(src, sorted(edges))
    return faults


def main():
    repository = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(repository)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
