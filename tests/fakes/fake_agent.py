#!/usr/bin/env python3
"""Fake agent program for tests: stands in for Claude Code, Codex and ACP agents.

Mode: FAKE_AGENT_MODE ("claude", "codex" or "acp"); when unset, the program's own file
name decides ("claude", "codex", anything else is "acp"). The modes differ only in what
"--version" prints (unless FAKE_AGENT_VERSION replaces it):
    claude  "2.1.0 (Claude Code)"      codex  "codex-cli 0.50.0"      acp  "fake-acp 1.0.0"

Script: the steps run in order; they come from the file named by FAKE_AGENT_SCRIPT_FILE,
else from FAKE_AGENT_SCRIPT (one step per line). Blank lines and lines starting with "#"
are skipped. With "--version" among the arguments the script runs first and the version
line is printed after it (so "sleep 60" makes a version probe hang). Steps:
    expect REGEX        read one line of standard input; it must match REGEX (re.search),
                        else exit 97 ("expected REGEX, got LINE" on stderr); end of input
                        exits 98
    expect-eof          read standard input until it ends (lines are logged)
    send TEXT           write TEXT and "\n" to standard output
    repeat N TEXT       write TEXT and "\n" N times to standard output
    flood BYTES         write BYTES times "x" and "\n" to standard output
    stderr TEXT         write TEXT and "\n" to standard error
    stderr-lines N P    write N lines "P1" .. "PN" to standard error
    stderr-flood BYTES P  write P, BYTES times "E" and "\n" to standard error
    sleep SECONDS       sleep (fractions allowed); standard input is not read meanwhile
    wait-file PATH      wait until PATH exists, so that a test holds the script at a point
                        of its choosing; standard input is not read meanwhile
    close-stdin         close standard input (later writes to us fail)
    spawn session|group|bare|tool
                        start a grandchild that sleeps 300 s, in a session of its own, in
                        our process group, or (bare) in our session with a group of its own
                        and an empty environment, as `env -i cmd &` in a tool's shell; its
                        pid is logged; (tool) as Claude Code's Bash tool: a shell in a session
                        of its own runs `env -i sleep 300 &` and ends before the pid is logged
    exit CODE           exit with CODE (the script's end exits 0)
    only-args REGEX     the steps after it, up to the next "only-args", run only when the
                        arguments (joined by spaces) match REGEX (re.search); "only-args" alone
                        ends the section, so one script can answer several kinds of runs
TEXT runs to the end of the line; "\n", "\r" and "\t" in it (and in FAKE_AGENT_VERSION)
become a line feed, a carriage return and a tab, and "${SESSION_ID}" becomes the session id
the program was started with (the argument after "--session-id" or "--resume", as Claude Code
reports it back), or "s-1" when it was given none.

Log: when FAKE_AGENT_LOG names a file, one JSON object per line is appended:
    {"pid": ..., "argv": [...], "env": {...}, "cwd": "..."}   at start, the environment
                                                             read from /proc (exact)
    {"stdin": "LINE"}                                        each line read
    {"grandchild": PID}                                      each spawn step
"""

import json
import os
import re
import subprocess
import sys
import time

LOG = os.environ.get("FAKE_AGENT_LOG")
VERSIONS = {"claude": "2.1.0 (Claude Code)", "codex": "codex-cli 0.50.0", "acp": "fake-acp 1.0.0"}


def log(record):
    if LOG:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def exact_environment():
    # os.environ may gain variables at interpreter start (locale coercion); /proc does not.
    env = {}
    with open("/proc/self/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            if b"=" in entry:
                name, value = entry.split(b"=", 1)
                env.setdefault(name.decode("utf-8", "replace"), value.decode("utf-8", "replace"))
    return env


def mode():
    chosen = os.environ.get("FAKE_AGENT_MODE")
    if chosen:
        return chosen
    name = os.path.basename(sys.argv[0])
    return name if name in ("claude", "codex") else "acp"


def script_lines():
    path = os.environ.get("FAKE_AGENT_SCRIPT_FILE")
    if path:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    else:
        text = os.environ.get("FAKE_AGENT_SCRIPT", "")
    return [line for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def session_id():
    args = sys.argv[1:]
    for flag in ("--session-id", "--resume"):
        if flag in args[:-1]:
            return args[args.index(flag) + 1]
    return "s-1"


def unescape(text):
    text = text.replace("${SESSION_ID}", session_id())
    return text.replace("\\n", "\n").replace("\\r", "\r").replace("\\t", "\t")


def read_line():
    line = sys.stdin.readline()
    if line == "":
        return None
    line = line[:-1] if line.endswith("\n") else line
    log({"stdin": line})
    return line


def flood(stream, count, letter):
    chunk = letter * (1 << 20)
    while count > 0:
        stream.write(chunk[: min(count, len(chunk))])
        count -= len(chunk)
    stream.write("\n")
    stream.flush()


def run(step):
    word, _, rest = step.strip().partition(" ")
    if word == "expect":
        line = read_line()
        if line is None:
            sys.stderr.write("expected %s, got end of input\n" % rest)
            sys.exit(98)
        if not re.search(rest, line):
            sys.stderr.write("expected %s, got %s\n" % (rest, line))
            sys.exit(97)
    elif word == "expect-eof":
        while read_line() is not None:
            pass
    elif word == "send":
        sys.stdout.write(unescape(rest) + "\n")
        sys.stdout.flush()
    elif word == "repeat":
        count, _, text = rest.partition(" ")
        line = unescape(text) + "\n"
        for _ in range(int(count)):
            sys.stdout.write(line)
        sys.stdout.flush()
    elif word == "flood":
        flood(sys.stdout, int(rest), "x")
    elif word == "stderr-flood":
        count, _, prefix = rest.partition(" ")
        sys.stderr.write(prefix)
        flood(sys.stderr, int(count), "E")
    elif word == "stderr":
        sys.stderr.write(unescape(rest) + "\n")
        sys.stderr.flush()
    elif word == "stderr-lines":
        count, _, prefix = rest.partition(" ")
        for i in range(1, int(count) + 1):
            sys.stderr.write("%s%d\n" % (prefix, i))
        sys.stderr.flush()
    elif word == "sleep":
        time.sleep(float(rest))
    elif word == "wait-file":
        while not os.path.exists(rest):
            time.sleep(0.01)
    elif word == "close-stdin":
        sys.stdin.close()
        try:
            os.close(0)
        except OSError:
            pass
    elif word == "spawn" and rest == "tool":
        shell = subprocess.run(
            ["/bin/sh", "-c", "env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $!"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True, check=True)
        log({"grandchild": int(shell.stdout)})
    elif word == "spawn":
        bare = rest == "bare"
        child = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(300)"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=(rest == "session"), process_group=0 if bare else None,
            env={} if bare else None)
        log({"grandchild": child.pid})
    elif word == "exit":
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(int(rest))
    else:
        sys.stderr.write("unknown step: %s\n" % step)
        sys.exit(96)


def main():
    log({"pid": os.getpid(), "argv": sys.argv, "env": exact_environment(), "cwd": os.getcwd()})
    active = True
    for step in script_lines():
        word, _, rest = step.strip().partition(" ")
        if word == "only-args":
            active = rest == "" or re.search(rest, " ".join(sys.argv[1:])) is not None
        elif active:
            run(step)
    if "--version" in sys.argv[1:]:
        print(unescape(os.environ.get("FAKE_AGENT_VERSION", VERSIONS.get(mode(), VERSIONS["acp"]))))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
