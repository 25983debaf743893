import assert from "node:assert/strict";
import { test } from "node:test";

import { effect } from "@preact/signals";

import { AppState } from "../../src/app";
import { filterAgents, initials, secondLine, waitingCount } from "../../src/lib/agents";
import { crumbs, expandHome, filterEntries } from "../../src/lib/folders";
import type { AgentSummary } from "../../src/lib/protocol";

const agent = (id: string, patch: Partial<AgentSummary> = {}): AgentSummary => ({
  id,
  provider: "claude",
  title: "",
  cwd: "/",
  status: "idle",
  updated_at: 0,
  archived_at: null,
  ...patch,
});

test("filters: all without the archived, waiting, archive; newest update first", () => {
  const agents = [
    agent("a", { updated_at: 10 }),
    agent("b", { updated_at: 30, status: "needs_input" }),
    agent("c", { updated_at: 20, archived_at: 5 }),
    agent("d", { updated_at: 40, attention: { kind: "tool", request_id: "r", tool_name: "Bash", title: "Bash" } }),
    agent("e", { updated_at: 50, archived_at: 5, status: "needs_input" }),
  ];
  const ids = (list: AgentSummary[]) => list.map((a) => a.id);
  assert.deepEqual(ids(filterAgents(agents, "all")), ["d", "b", "a"]);
  assert.deepEqual(ids(filterAgents(agents, "waiting")), ["d", "b"]);
  assert.deepEqual(ids(filterAgents(agents, "archive")), ["e", "c"]);
  assert.equal(waitingCount(agents), 2);
});

test("second line by the first that applies", () => {
  const cases: [Partial<AgentSummary>, string, boolean][] = [
    [{ attention: { kind: "plan", tool_name: "ExitPlanMode" }, preview: "x" }, "Planını onaylamanı bekliyor", false],
    [{ attention: { kind: "question", option_count: 3 } }, "Bir sorusu var · 3 seçenekten birini seç", false],
    [{ attention: { kind: "question", option_count: 0 } }, "Bir sorusu var", false],
    [{ attention: { kind: "tool", tool_name: "Bash" }, status: "needs_input" }, "Bash için izin istiyor", false],
    [{ status: "running", activity: { kind: "shell", target: "make test" } }, "make test çalıştırılıyor", false],
    [{ status: "running", activity: { kind: "read", target: "main.cpp" } }, "main.cpp okunuyor", false],
    [{ status: "running", activity: { kind: "edit", target: "a.ts" } }, "a.ts düzenleniyor", false],
    [{ status: "running", activity: { kind: "write", target: "b.ts" } }, "b.ts oluşturuluyor", false],
    [{ status: "running", activity: { kind: "search", target: "TODO" } }, "TODO aranıyor", false],
    [{ status: "running", activity: { kind: "fetch", target: "example.org" } }, "example.org açılıyor", false],
    [{ status: "running", activity: { kind: "mcp", target: "github" } }, "github kullanılıyor", false],
    [{ status: "running", activity: { kind: "sub_agent", target: "testleri incele" } }, "Alt görev: testleri incele", false],
    [{ status: "running", activity: { kind: "plan", target: "" } }, "Plan yazılıyor", false],
    [{ status: "running" }, "Çalışıyor…", false],
    [{ status: "idle", preview: "Bitti, testler geçti." }, "Bitti, testler geçti.", true],
    [{ status: "idle", preview: null }, "", true],
  ];
  for (const [patch, text, preview] of cases) assert.deepEqual(secondLine(agent("a", patch)), { text, preview }, text);
});

test("initials of a provider without a mark", () => {
  assert.equal(initials("Gemini CLI"), "GC");
  assert.equal(initials("qwen"), "QW");
  assert.equal(initials("my-agent"), "MA");
});

test("folder browser: crumbs from ~ inside home, from / outside; filter in any case", () => {
  assert.deepEqual(crumbs("/home/ayşe/proje/yarro", "/home/ayşe"), [
    { label: "~", path: "/home/ayşe" },
    { label: "proje", path: "/home/ayşe/proje" },
    { label: "yarro", path: "/home/ayşe/proje/yarro" },
  ]);
  assert.deepEqual(crumbs("/home/ayşe", "/home/ayşe/"), [{ label: "~", path: "/home/ayşe" }]);
  assert.deepEqual(crumbs("/home/ayşeler/x", "/home/ayşe"), [
    { label: "/", path: "/" },
    { label: "home", path: "/home" },
    { label: "ayşeler", path: "/home/ayşeler" },
    { label: "x", path: "/home/ayşeler/x" },
  ]);
  assert.deepEqual(crumbs("/", "/home/a"), [{ label: "/", path: "/" }]);
  const entries = ["İşler", "proje", "Proje-eski", "notlar.txt"].map((name) => ({
    name,
    path: `/h/${name}`,
    is_dir: name !== "notlar.txt",
    is_git_repo: false,
  }));
  assert.deepEqual(filterEntries(entries, "PROJE").map((e) => e.name), ["proje", "Proje-eski"]);
  assert.deepEqual(filterEntries(entries, "işl").map((e) => e.name), ["İşler"]);
  assert.deepEqual(filterEntries(entries, "").map((e) => e.name), ["İşler", "proje", "Proje-eski"]);
  assert.equal(expandHome("~/proje", "/home/ayşe"), "/home/ayşe/proje");
  assert.equal(expandHome("~", "/home/ayşe/"), "/home/ayşe");
  assert.equal(expandHome("~x", "/home/ayşe"), "~x");
  assert.equal(expandHome("/srv", "/home/ayşe"), "/srv");
});

test("agent events reach the list once a frame, the last of each agent; an agent from a reply at once", () => {
  const frames: FrameRequestCallback[] = [];
  const saved = globalThis.requestAnimationFrame;
  globalThis.requestAnimationFrame = (callback) => frames.push(callback);
  try {
    const app = new AppState();
    const writes: Map<string, AgentSummary>[] = [];
    const stop = effect(() => void writes.push(app.agents.value));
    const frame = () => frames.splice(0).forEach((callback) => callback(0));
    const shown = () => [...app.agents.value.values()].map((a) => `${a.id}:${a.title}`);

    app.apply({ type: "agent_upsert", agent: agent("a1", { title: "bir" }) });
    app.apply({ type: "agent_upsert", agent: agent("a2", { title: "iki" }) });
    app.apply({ type: "agent_upsert", agent: agent("a1", { title: "bir'" }) });
    app.apply({ type: "agent_upsert", agent: agent("a3", { title: "üç" }) });
    app.apply({ type: "agent_removed", agent_id: "a2" });
    assert.deepEqual(shown(), [], "nothing before the frame");
    assert.equal(frames.length, 1, "one frame asked for");
    frame();
    assert.deepEqual(shown(), ["a1:bir'", "a3:üç"]);
    assert.equal(writes.length, 2, "one write for the five events");

    // A reply's agent is newer than the events before it: it wins, and brings them along.
    app.apply({ type: "agent_upsert", agent: agent("a1", { title: "eski" }) });
    app.apply({ type: "agent_upsert", agent: agent("a4", { title: "dört" }) });
    app.setAgent(agent("a1", { title: "yanıttan" }));
    assert.deepEqual(shown(), ["a1:yanıttan", "a3:üç", "a4:dört"]);
    frame();
    assert.deepEqual(shown(), ["a1:yanıttan", "a3:üç", "a4:dört"]);
    stop();
  } finally {
    globalThis.requestAnimationFrame = saved;
  }
});
