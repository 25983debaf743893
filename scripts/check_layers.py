#!/usr/bin/env python3
"""Checks the include graph of every source file under src/, tests/ and bench/.

- A library under src/ includes only libraries below it in the chains of docs/architecture.md
  ("Layers"), and no two libraries include one another round a loop. Nothing under src/
  includes a file outside it.
- No two rooms of src/daemon (a folder, or a file at its top with its header and its test)
  include one another round a loop, and none includes a room of a layer above its own: the
  layers are the numbered lines of src/daemon/README.md, lowest first. A test lives in the
  layer of what it tests, so a fixture that needs a higher layer belongs to that layer.
- `AppState`, the whole service state, is reached only where request handlers are given it:
  the sessions, the methods and the composition root (STATE_ROOMS). No other file under src/
  or tests/ names it, nor reaches its header (STATE_HEADER) through its includes, directly or
  through other files; a test may reach it inside a test fixture of those rooms (the sessions'
  core that the transports' tests run), since the fixture is what is handed the state. The
  benchmarks build what they measure as the composition root does, and may, as may src/main.cpp.
- The folders outside src/ each keep to what they are (FOLDERS): an end-to-end test meets the
  service from outside, so it includes nothing of the store, and of the agents and the daemon
  only their test code (is_test_code); a fake stands for another party and includes none of
  the three; each folder includes only the folders it names.

Both `#include "..."` and `#include <...>` are read, and a name is found where the compiler
finds it: a quoted name in the including file's folder first, then in the include folders: src/
(the one include folder of the project's own code), and for files outside src/ also the
folders that the CMakeLists.txt files under tests/ and bench/ add; a name in angle brackets in
the include folders only. What is found nowhere in the repository is another library's header
and not checked.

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
STATE_HEADER = "src/daemon/state.hpp"
CHECKED = ("src", "tests", "bench")
# Folder -> (the libraries of src/ it includes nothing of, those it includes only the test code
# of, the folders it may include from, why).
FOLDERS = {
    "tests/e2e": ({"store"}, {"agent", "daemon"}, {"src", "tests/e2e", "tests/fakes"},
                  "an end-to-end test meets the service only through its ports, command line and files"),
    "tests/fakes": ({"store", "agent", "daemon"}, set(), {"src", "tests/fakes"},
                    "a fake answers only what the party it stands for would"),
    "tests/real": (set(), set(), {"src", "tests/real", "tests/fakes"}, "the real programs' tests are tests of the libraries"),
    "bench": (set(), set(), {"src", "bench", "tests/e2e", "tests/fakes"},
              "a benchmark builds what it measures, with the service's tests' helpers at most"),
}
COMPOSITION_ROOT = "src/main.cpp"
INCLUDE_FOLDERS = re.compile(r"target_include_directories\s*\(([^)]*)\)")


def read_includes(path):
    """(line number, quoted, name) of each include line."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1) == '"', match.group(2)


def resolve(repository, including, quoted, name, folders):
    """The file of the repository that the compiler takes for `name`, relative to the
    repository, or None."""
    bases = [os.path.dirname(os.path.join(repository, including))] if quoted else []
    for base in bases + folders:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            if candidate.startswith(repository + os.sep):
                return os.path.relpath(candidate, repository)
            return None
    return None


def source_files(repository):
    """Every source file under the checked folders, relative to the repository."""
    found = []
    for top in CHECKED:
        for folder, _, names in os.walk(os.path.join(repository, top)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(folder, name), repository))
    return sorted(found)


def added_include_folders(repository):
    """The folders that the CMakeLists.txt files under tests/ and bench/ add to include from."""
    found = []
    for top in CHECKED[1:]:
        for folder, _, names in os.walk(os.path.join(repository, top)):
            if "CMakeLists.txt" not in names:
                continue
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for arguments in INCLUDE_FOLDERS.findall(text):
                for word in arguments.split():
                    path = word.replace("${CMAKE_CURRENT_SOURCE_DIR}", folder).replace("${PROJECT_SOURCE_DIR}", repository)
                    if os.path.isdir(path) and os.path.normpath(path) not in found:
                        found.append(os.path.normpath(path))
    return found


def include_edges(repository):
    """File -> [(line number, included file)] for every source file, relative to the repository."""
    src = os.path.join(repository, "src")
    outside = [src] + [f for f in added_include_folders(repository) if f != src]
    edges = {}
    for file in source_files(repository):
        folders = [src] if file.startswith("src" + os.sep) else outside
        found = []
        for number, quoted, name in read_includes(os.path.join(repository, file)):
            target = resolve(repository, file, quoted, name, folders)
            if target is not None:
                found.append((number, target))
        edges[file] = found
    return edges


def under_src(edges):
    """The edges among files under src/, relative to src/."""
    prefix = "src" + os.sep
    return {file[len(prefix):]: [(n, t[len(prefix):]) for n, t in includes if t.startswith(prefix)]
            for file, includes in edges.items() if file.startswith(prefix)}


def folder_of(file):
    """The checked folder a file lies in: "src", a folder of FOLDERS, or "tests" for another."""
    for folder in sorted(FOLDERS, key=len, reverse=True):
        if file.startswith(folder + os.sep):
            return folder
    return file.split(os.sep)[0]


def is_test_code(file):
    """A test, or a file that only tests use, by the names the tree gives them."""
    name = os.path.basename(file)
    stem = os.path.splitext(name)[0]
    return (stem.endswith("_test") or stem.startswith(("test_", "fake_")) or "test_support" in stem
            or not file.startswith("src" + os.sep))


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


def state_room(file):
    """The daemon room of a file under src/, None for any other file."""
    prefix = "src" + os.sep
    return daemon_room(file[len(prefix):]) if file.startswith(prefix) else None


def chain_to(edges, start, goal, passable):
    """The include lines from `start` to `goal` ("file:line" each), through files `passable`
    allows, or None."""
    came = {start: None}
    pending = [start]
    while pending:
        file = pending.pop(0)
        for number, target in edges.get(file, []):
            if target in came:
                continue
            came[target] = (file, number)
            if target == goal:
                steps, at = [], target
                while came[at] is not None:
                    at, line = came[at]
                    steps.append(f"{at}:{line}")
                return list(reversed(steps))
            if passable(target):
                pending.append(target)
    return None


def report_state_reach(edges):
    """Files outside STATE_ROOMS and the benchmarks that reach STATE_HEADER by their includes."""
    faults = []
    for file in sorted(edges):
        if file in (STATE_HEADER, COMPOSITION_ROOT) or state_room(file) in STATE_ROOMS or folder_of(file) == "bench":
            continue
        test = is_test_code(file)

        def passable(target):
            return not (test and is_test_code(target) and state_room(target) in STATE_ROOMS)

        steps = chain_to(edges, file, STATE_HEADER, passable)
        if steps:
            room = state_room(file)
            whom = f"hand {room} the services it uses" if room else "hand it the services it uses"
            faults.append(f"state: {file} reaches {STATE_HEADER} ({' -> '.join(steps)}); {whom}")
    return faults


def report_state_names_outside(repository, edges):
    """Files under tests/ (the benchmarks left out) whose code names AppState."""
    faults = []
    for file in sorted(edges):
        if not file.startswith("tests" + os.sep):
            continue
        with open(os.path.join(repository, file), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if STATE_NAME.search(line.split("//", 1)[0]):
                    faults.append(f"state: {file}:{number} names AppState; hand it the services it uses")
                    break
    return faults


def report_folders(edges):
    """Includes that leave what a folder is (FOLDERS), and src/'s of anything outside it."""
    faults = []
    for file in sorted(edges):
        here = folder_of(file)
        for number, target in edges[file]:
            there = folder_of(target)
            if here == "src":
                if there != "src":
                    faults.append(f"src: {file}:{number} includes {target}, outside src/")
                continue
            if here not in FOLDERS:
                continue
            banned, test_only, allowed, why = FOLDERS[here]
            library = target.split(os.sep)[1] if there == "src" else None
            if there not in allowed or library in banned:
                faults.append(f"{here}: {file}:{number} includes {target}; {why}")
            elif library in test_only and not is_test_code(target):
                faults.append(f"{here}: {file}:{number} includes {target}, which is not test code; {why}")
    return faults


def check(repository):
    """Every fault of the tree at `repository`, as lines to print."""
    repository = os.path.abspath(repository)
    src = os.path.join(repository, "src")
    every = include_edges(repository)
    edges = under_src(every)
    libraries = room_graph(edges, library_of)
    faults = report_loops("libraries", libraries)
    doc = os.path.join(repository, "docs", "architecture.md")
    faults += report_library_order(src, libraries, read_library_order(doc), os.path.relpath(doc, repository))
    daemon = room_graph(edges, daemon_room)
    faults += report_loops("daemon", daemon)
    readme = os.path.join(src, "daemon", "README.md")
    faults += report_layers(edges, daemon, readme, os.path.relpath(readme, repository))
    faults += report_state(src, sorted(edges))
    faults += report_state_names_outside(repository, every)
    faults += report_state_reach(every)
    faults += report_folders(every)
    return faults


def main():
    repository = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(repository)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
