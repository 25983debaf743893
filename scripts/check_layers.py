#!/usr/bin/env python3
"""Checks the include graph of the program's code (test files left out).

- No two libraries under src/ include one another, directly or round a loop.
- No two rooms of src/daemon (a folder, or a file at its top with its header) include one
  another, and none includes a room of a layer above its own: the layers are the numbered
  lines of src/daemon/README.md, lowest first.
- `AppState`, the whole service state, is named only where request handlers are given it:
  the sessions, the methods and the composition root (STATE_ROOMS). Every other room, the
  transports among them, is handed only the services it uses.

Usage: check_layers.py [repository]. Prints every fault with a file and line that makes it;
exits 1 when there is one.
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
LAYER_LINE = re.compile(r"^\s*(\d+)\.\s+[^:]+:\s*(.+)$")
STATE_NAME = re.compile(r"\bAppState\b")
STATE_ROOMS = {"state", "session/", "methods/", "serve", "commands", "entry"}


def read_includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def resolve(src, including, name):
    """The file under src/ that `name` names, as a path relative to src/, or None."""
    for base in (src, os.path.dirname(os.path.join(src, including))):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) and candidate.startswith(src + os.sep):
            return os.path.relpath(candidate, src)
    return None


def program_files(src):
    """Every file that goes into a program: the non-test sources and the headers they reach."""
    sources = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith(".cpp") and not name.endswith("_test.cpp"):
                sources.append(os.path.relpath(os.path.join(folder, name), src))
    seen = set(sources)
    edges = {}
    pending = list(sources)
    while pending:
        file = pending.pop()
        found = []
        for number, name in read_includes(os.path.join(src, file)):
            target = resolve(src, file, name)
            if target is None:
                continue
            found.append((number, target))
            if target not in seen and target.endswith(SOURCE_SUFFIXES):
                seen.add(target)
                pending.append(target)
        edges[file] = found
    return edges


def room_graph(edges, room_of):
    """Edges between rooms, each with the places that make it."""
    graph = defaultdict(lambda: defaultdict(list))
    for file, includes in edges.items():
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


def report_loops(what, graph):
    faults = []
    for members in loops(graph):
        lines = [f"{what}: a loop between {', '.join(members)}:"]
        for a in members:
            for b in sorted(graph[a]):
                if b in members:
                    places = graph[a][b]
                    more = f" and {len(places) - 1} more" if len(places) > 1 else ""
                    lines.append(f"  {a} -> {b} ({places[0]}{more})")
        faults.append("\n".join(lines))
    return faults


def library_of(file):
    parts = file.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def daemon_room(file):
    parts = file.split(os.sep)
    if len(parts) < 2 or parts[0] != "daemon":
        return None
    if len(parts) > 2:
        return parts[1] + "/"
    return os.path.splitext(parts[1])[0]


def read_layers(readme):
    """Room -> layer number, from the numbered lines of the README."""
    layers = {}
    if not os.path.isfile(readme):
        return layers
    with open(readme, encoding="utf-8") as f:
        for line in f:
            match = LAYER_LINE.match(line)
            if match:
                for room in match.group(2).replace("`", "").replace(",", " ").split():
                    layers[room] = int(match.group(1))
    return layers


def report_layers(graph, layers, readme):
    if not layers:
        return [f"daemon: {readme} lists no layers"]
    faults = []
    rooms = sorted(set(graph) | {b for a in graph for b in graph[a]})
    for room in rooms:
        if room not in layers:
            faults.append(f"daemon: {room} is in no layer of {readme}")
    for a in sorted(graph):
        for b in sorted(graph[a]):
            if a in layers and b in layers and layers[b] > layers[a]:
                faults.append(f"daemon: {a} (layer {layers[a]}) includes {b} (layer {layers[b]}): "
                              f"{', '.join(graph[a][b])}")
    return faults


def report_state(src, edges):
    """Files outside STATE_ROOMS whose code (comments left out) names AppState."""
    faults = []
    files = set(edges) | {target for includes in edges.values() for _, target in includes}
    for file in sorted(files):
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


def main():
    repository = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.abspath(os.path.join(repository, "src"))
    edges = program_files(src)
    faults = report_loops("libraries", room_graph(edges, library_of))
    daemon = room_graph(edges, daemon_room)
    faults += report_loops("daemon", daemon)
    readme = os.path.join(src, "daemon", "README.md")
    faults += report_layers(daemon, read_layers(readme), os.path.relpath(readme, repository))
    faults += report_state(src, edges)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
