#!/usr/bin/env python3
"""Tests of check_layers.py on small trees: each case adds a few files to a clean tree (src/,
tests/ and bench/) and names the faults the check must print."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

CLEAN = {
    "docs/architecture.md": "# Architecture\n\n## Layers\n\nThe libraries, lowest first: core → store →\n"
                            "platform → daemon; `src/main.cpp` on top.\n\nOther text: json → core.\n",
    "src/daemon/README.md": "# rooms\n\n1. foundations: hub state test_program session/\n2. the front door: `http/`\n",
    "src/core/text.hpp": "#pragma once\n#include <string>\n",
    "src/store/store.hpp": '#pragma once\n#include "core/text.hpp"\n',
    "src/platform/process.hpp": "#pragma once\n#include <core/text.hpp>\n",
    "src/daemon/hub.hpp": '#pragma once\n#include "core/text.hpp"\n',
    "src/daemon/hub.cpp": '#include "daemon/hub.hpp"\n',
    "src/daemon/http/server.hpp": '#pragma once\n#include "daemon/hub.hpp"\n',
    "src/daemon/http/server.cpp": '#include "daemon/http/server.hpp"\n',
    "src/daemon/state.hpp": "#pragma once\n",
    "src/main.cpp": '#include "daemon/http/server.hpp"\n#include "daemon/state.hpp"\n',
    "tests/fakes/phone/CMakeLists.txt": "target_include_directories(phone PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})\n",
    "tests/fakes/phone/phone.hpp": '#pragma once\n#include "core/text.hpp"\n',
    "tests/e2e/service.hpp": '#pragma once\n#include "phone.hpp"\n#include "daemon/test_program.hpp"\n',
    "src/daemon/test_program.hpp": "#pragma once\n",
    "tests/e2e/serve_e2e_test.cpp": '#include "service.hpp"\n',
    "bench/hub/hub_bench.cpp": '#include "daemon/state.hpp"\n#include "store/store.hpp"\n#include "service.hpp"\n',
    "bench/hub/CMakeLists.txt": "target_include_directories(hub_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)\n",
    "src/daemon/session/test_support.hpp": '#pragma once\n#include "daemon/state.hpp"\n',
    "src/daemon/http/server_test.cpp": '#include "daemon/session/test_support.hpp"\n',
}


def check(added):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**CLEAN, **added}.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        return check_layers.check(root)


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(check({}), [])

    def test_finds_each_fault(self):
        cases = [
            ("a library includes one above it, in angle brackets",
             {"src/store/spawn.cpp": "#include <platform/process.hpp>\n"},
             ["libraries: store includes platform, which is not below it in docs/architecture.md: store/spawn.cpp:1"]),
            ("two libraries round a loop",
             {"src/core/log.cpp": '#include "store/store.hpp"\n'},
             ["libraries: a loop between core, store:",
              "libraries: core includes store, which is not below it"]),
            ("a library in no chain, and a chain naming no library",
             {"src/json/value.hpp": "#pragma once\n",
              "docs/architecture.md": CLEAN["docs/architecture.md"].replace("store →", "stor → store →")},
             ["libraries: docs/architecture.md names stor, which is no library under src/",
              "libraries: json is in no chain of docs/architecture.md"]),
            ("a room includes a layer above it",
             {"src/daemon/hub.cpp": '#include "daemon/http/server.hpp"\n'},
             ["daemon: a loop between http/, hub:",
              "daemon: hub (layer 1) includes http/ (layer 2): daemon/hub.cpp:1"]),
            ("a test is read, and lives in the room of what it tests",
             {"src/daemon/hub_test.cpp": '#include "daemon/hub.hpp"\n#include <daemon/http/server.hpp>\n'},
             ["daemon: a loop between http/, hub:\n  http/ -> hub (daemon/http/server.hpp:2)\n  hub -> http/ (daemon/hub_test.cpp:2)",
              "daemon: hub (layer 1) includes http/ (layer 2): daemon/hub_test.cpp:2"]),
            ("a quoted name is first looked for beside the including file, angle brackets never",
             {"src/core/store/store.hpp": "#pragma once\n",
              "src/core/text.cpp": '#include "store/store.hpp"\n#include <store/store.hpp>\n'},
             ["libraries: a loop between core, store:\n  core -> store (core/text.cpp:2)",
              "libraries: core includes store, which is not below it in docs/architecture.md: core/text.cpp:2"]),
            ("a room in no layer",
             {"src/daemon/cli.cpp": "int main;\n"},
             ["daemon: cli is in no layer of src/daemon/README.md"]),
            ("a room named twice, and a name that is no room",
             {"src/daemon/README.md": CLEAN["src/daemon/README.md"] + "3. more: hub hubb\n"},
             ["daemon: hub is named twice in src/daemon/README.md (layers 1 and 3)",
              "daemon: src/daemon/README.md names hubb, which is no room of src/daemon"]),
            ("a transport's test names the whole state",
             {"src/daemon/http/server_test.cpp": "AppState state;  // AppState\n"},
             ["daemon: daemon/http/server_test.cpp:1 names AppState; hand http/ the services it uses"]),
            ("a transport reaches the state's header, named or not",
             {"src/daemon/http/server.cpp": '#include "daemon/http/server.hpp"\n#include <daemon/state.hpp>\n'},
             ["state: src/daemon/http/server.cpp reaches src/daemon/state.hpp (src/daemon/http/server.cpp:2); "
              "hand http/ the services it uses"]),
            ("through a header of a room below",
             {"src/daemon/hub.hpp": '#pragma once\n#include "core/text.hpp"\n#include "daemon/state.hpp"\n'},
             ["state: src/daemon/http/server.cpp reaches src/daemon/state.hpp (src/daemon/http/server.cpp:1 -> "
              "src/daemon/http/server.hpp:2 -> src/daemon/hub.hpp:3); hand http/ the services it uses",
              "state: src/daemon/http/server.hpp reaches",
              "state: src/daemon/hub.cpp reaches src/daemon/state.hpp (src/daemon/hub.cpp:1 -> src/daemon/hub.hpp:3); "
              "hand hub the services it uses",
              "state: src/daemon/hub.hpp reaches"]),
            ("code that is not a test reaches it through a fixture",
             {"src/daemon/http/server.cpp": '#include "daemon/session/test_support.hpp"\n'},
             ["state: src/daemon/http/server.cpp reaches src/daemon/state.hpp (src/daemon/http/server.cpp:1 -> "
              "src/daemon/session/test_support.hpp:2)"]),
            ("a test outside src/ names the state",
             {"tests/e2e/serve_e2e_test.cpp": "std::shared_ptr<AppState> app;\n"},
             ["state: tests/e2e/serve_e2e_test.cpp:1 names AppState"]),
            ("an end-to-end test reads the store, or the daemon's own code",
             {"tests/e2e/serve_e2e_test.cpp": '#include "store/store.hpp"\n#include "daemon/hub.hpp"\n'},
             ["tests/e2e: tests/e2e/serve_e2e_test.cpp:1 includes src/store/store.hpp; an end-to-end test",
              "tests/e2e: tests/e2e/serve_e2e_test.cpp:2 includes src/daemon/hub.hpp, which is not test code"]),
            ("a fake includes the service's code, or an end-to-end helper",
             {"tests/fakes/phone/phone.cpp": '#include "daemon/test_program.hpp"\n#include "../../e2e/service.hpp"\n'},
             ["tests/fakes: tests/fakes/phone/phone.cpp:1 includes src/daemon/test_program.hpp; a fake",
              "tests/fakes: tests/fakes/phone/phone.cpp:2 includes tests/e2e/service.hpp; a fake"]),
            ("the program's code includes a test's file",
             {"src/core/text.cpp": '#include "../../tests/e2e/service.hpp"\n'},
             ["src: src/core/text.cpp:1 includes tests/e2e/service.hpp, outside src/"]),
        ]
        for name, added, wanted in cases:
            with self.subTest(name):
                faults = check(added)
                self.assertEqual(len(faults), len(wanted), "\n".join(faults))
                for fault, want in zip(faults, wanted):
                    self.assertTrue(fault.startswith(want), f"{fault!r} does not start with {want!r}")


if __name__ == "__main__":
    unittest.main()
