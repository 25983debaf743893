import assert from "node:assert/strict";
import { test } from "node:test";

import {
  atBottom,
  changeDiff,
  composerPlaceholder,
  diffCounts,
  diffLines,
  durationText,
  homePath,
  noticeText,
  permissionTitle,
  resolutionLabel,
  shortPath,
  toolLead,
  toolTarget,
  usageText,
} from "../../src/lib/items";
import type { AgentSummary } from "../../src/lib/protocol";
import { pastedImages } from "../../src/ui/chat";

test("durations by size", () => {
  const cases: [number, string][] = [
    [0, "0 ms"],
    [999, "999 ms"],
    [1000, "1 sn"],
    [59_999, "59 sn"],
    [60_000, "1 dk 0 sn"],
    [83_500, "1 dk 23 sn"],
    [3_599_999, "59 dk 59 sn"],
    [3_600_000, "1 sa 0 dk"],
    [7_380_000, "2 sa 3 dk"],
  ];
  for (const [ms, text] of cases) assert.equal(durationText(ms), text, `${ms} ms`);
});

test("tool targets shorten long paths and name MCP tools", () => {
  assert.equal(shortPath("src/main.cpp"), "src/main.cpp");
  assert.equal(shortPath("a/b/c"), "a/b/c");
  assert.equal(shortPath("a/b/c/d"), "…/b/c/d");
  assert.equal(shortPath("/home/x/proje/src/a.ts"), "…/proje/src/a.ts");
  assert.equal(toolTarget({ type: "mcp", server: "github", tool: "search" }, "mcp__x"), "github · search");
  assert.equal(toolTarget({ type: "shell", command: "make test" }, "Bash"), "make test");
  assert.equal(toolTarget(undefined, "Özel"), "Özel");
  assert.equal(toolLead({ type: "search", tool: "web" }, false), "Web'de arandı");
  assert.equal(toolLead({ type: "search", tool: "grep" }, false), "Arandı");
  assert.equal(toolLead({ type: "plan" }, true), "Plan yazılıyor");
  assert.equal(toolLead({ type: "other" }, false), "Araç");
});

test("diff lines are classed and counted", () => {
  const diff = "--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n ortak\n-eski\n+yeni\n+daha";
  assert.deepEqual(
    diffLines(diff).map((l) => l.class),
    ["d-file", "d-file", "d-hunk", "", "d-del", "d-add", "d-add"],
  );
  assert.deepEqual(diffCounts(diff), { added: 2, removed: 1 });
  // Lines of two files' diffs, one after the other, whose texts start as file lines do.
  const two = "--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n---eski\n+++yeni\n+++ikinci\n--- a/y\n+++ b/y\n@@ -2,0 +3 @@\n+son";
  assert.deepEqual(
    diffLines(two).map((l) => l.class),
    ["d-file", "d-file", "d-hunk", "d-del", "d-add", "d-add", "d-file", "d-file", "d-hunk", "d-add"],
  );
  assert.deepEqual(diffCounts(two), { added: 3, removed: 1 });
});

test("a file written is the diff that makes it, its lines added", () => {
  const cases: [string, string, string[], { added: number; removed: number } | null][] = [
    ["two lines", "a\nb\n", ["--- a/p", "+++ b/p", "@@ -0,0 +1,2 @@", "+a", "+b"], { added: 2, removed: 0 }],
    ["one line", "tek\n", ["--- a/p", "+++ b/p", "@@ -0,0 +1 @@", "+tek"], { added: 1, removed: 0 }],
    ["no final newline", "a\n\nb", ["--- a/p", "+++ b/p", "@@ -0,0 +1,3 @@", "+a", "+", "+b", "\\ No newline at end of file"], { added: 3, removed: 0 }],
    ["lines that look like a diff's", "-- x\n++y\n", ["--- a/p", "+++ b/p", "@@ -0,0 +1,2 @@", "+-- x", "+++y"], { added: 2, removed: 0 }],
    ["cut by the service", "a\nb\n… [truncated]", ["--- a/p", "+++ b/p", "@@ -0,0 +1,2 @@", "+a", "+b", "… [truncated]"], { added: 2, removed: 0 }],
    ["empty", "", [], null],
  ];
  for (const [name, preview, lines, counts] of cases) {
    const diff = changeDiff({ type: "write", path: "p", preview });
    assert.deepEqual(diff?.split("\n") ?? [], lines, name);
    assert.deepEqual(diff ? diffCounts(diff) : null, counts, name);
  }
  assert.equal(changeDiff({ type: "edit", path: "p", diff: "@@ -1 +1 @@\n-a\n+b" }), "@@ -1 +1 @@\n-a\n+b");
  assert.equal(changeDiff({ type: "shell", command: "ls" }), null);
});

test("permission titles and resolutions", () => {
  assert.equal(permissionTitle("tool", { type: "shell" }), "Komut çalıştırılsın mı?");
  assert.equal(permissionTitle("tool", { type: "write" }), "Dosya oluşturulsun mu?");
  assert.equal(permissionTitle("tool", { type: "fetch" }), "Sayfa açılsın mı?");
  assert.equal(permissionTitle("tool", { type: "mcp" }), "İşlem yapılsın mı?");
  assert.equal(permissionTitle("plan", undefined), "Plan onayı");
  assert.equal(resolutionLabel({ decision: { decision: "allow" }, by: "user" }), "İzin verildi");
  assert.equal(resolutionLabel({ decision: { decision: "deny" }, by: "expired" }), "Süresi doldu");
  assert.equal(resolutionLabel({ decision: { decision: "answer" }, by: "user" }), "Yanıtlandı");
  assert.equal(resolutionLabel({ decision: { decision: "deny" }, by: "user" }), "Reddedildi");
  assert.equal(resolutionLabel(null), "İzin istiyor");
});

test("notices by code, else their own text", () => {
  assert.equal(noticeText("compacted", "x"), "Sohbet geçmişi özetlendi (bağlam sıkıştırıldı).");
  assert.equal(noticeText("something_new", "kendi metni"), "kendi metni");
  assert.equal(noticeText(null, "kendi metni"), "kendi metni");
});

test("the view follows new content while fewer than 80 pixels are below it", () => {
  assert.equal(atBottom(1000, 1000 - 400 - 79, 400), true);
  assert.equal(atBottom(1000, 1000 - 400 - 80, 400), false);
});

test("head line texts", () => {
  assert.equal(homePath("/home/ayşe/proje", "/home/ayşe"), "~/proje");
  assert.equal(homePath("/home/ayşe", "/home/ayşe/"), "~");
  assert.equal(homePath("/home/ayşegül/x", "/home/ayşe"), "/home/ayşegül/x");
  const agent = { usage: { turns: 3, input_tokens: 12_000, output_tokens: 3_400, cost_usd: 0.425 } } as unknown as AgentSummary;
  assert.equal(usageText(agent), "3 tur · 15.400 token · $0.42");
  assert.equal(usageText({ usage: { turns: 0, input_tokens: 0, output_tokens: 0, cost_usd: null } } as unknown as AgentSummary), "0 tur · 0 token");
  // The cost is shown only when some turn reported one.
  const costs: [Record<string, number>, string][] = [
    [{ turns: 1, cost_usd: 0, cost_unknown_turns: 1 }, "1 tur · 0 token"],
    [{ turns: 2, cost_usd: 0.02, cost_unknown_turns: 1 }, "2 tur · 0 token · $0.02"],
    [{ turns: 2, cost_usd: 0 }, "2 tur · 0 token · $0.00"],
    [{ turns: 0, cost_usd: 0 }, "0 tur · 0 token · $0.00"],
  ];
  for (const [usage, text] of costs) assert.equal(usageText({ usage } as unknown as AgentSummary), text, JSON.stringify(usage));
  assert.equal(composerPlaceholder("running"), "Sıraya mesaj ekle…");
  assert.equal(composerPlaceholder("idle"), "Mesaj yaz…");
  assert.equal(composerPlaceholder("needs_input"), "Önce yukarıdaki isteği yanıtla");
  assert.equal(composerPlaceholder("closed"), "Mesaj yazarak ajanı yeniden başlat");
});

test("a paste yields only its image files", () => {
  const file = (type: string) => ({ kind: "file", type, getAsFile: () => ({ type }) });
  const text = { kind: "string", type: "text/plain", getAsFile: () => null };
  const list = (items: unknown[]) => items as unknown as DataTransferItemList;
  assert.deepEqual(pastedImages(list([text])), []);
  assert.deepEqual(pastedImages(list([file("application/pdf")])), []);
  assert.deepEqual(
    pastedImages(list([text, file("image/png"), file("image/jpeg")])).map((f) => f.type),
    ["image/png", "image/jpeg"],
  );
  assert.deepEqual(pastedImages(null), []);
});
