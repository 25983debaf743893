import assert from "node:assert/strict";
import { test } from "node:test";

import type { TimelineItem } from "../../src/lib/protocol";
import { appendDelta, breakRunsInHtml, clipText, splitRuns, utf8Length } from "../../src/lib/text";
import { applyTextDelta, dropStreamed, emptyTimeline, itemText, mergeItems, type Streamed } from "../../src/lib/timeline";

function item(id: string, pos: number, seq: number, type = "assistant_message", text = ""): TimelineItem {
  return { id, agent_id: "a1", seq, pos, kind: { type, text, streaming: true } };
}

test("text deltas are placed by UTF-8 byte offsets", () => {
  // "Güneş" is 5 letters and 7 bytes.
  assert.equal(utf8Length("Güneş"), 7);
  assert.equal(appendDelta("Güneş", 7, " doğdu"), "Güneş doğdu");
  assert.equal(appendDelta("Güneş", 5, " doğdu"), null, "a character offset is a gap");
  assert.equal(appendDelta("", 0, "İ"), "İ");
});

test("a streamed message grows only by deltas that continue it", () => {
  let state = mergeItems(emptyTimeline(), [item("m1", 1, 4, "assistant_message", "Merhaba")]);
  let streamed: Streamed = new Map();
  const steps: [number, string, boolean][] = [
    [7, ", dünya", true], // 7 bytes so far
    [15, " çiçek", true], // ", dünya" adds 8 bytes
    [15, " çiçek", false], // a repeat
    [40, "!", false], // a gap
    [23, "!", true],
  ];
  for (const [offset, delta, applies] of steps) {
    const next = applyTextDelta(state, streamed, "m1", offset, delta);
    assert.equal(next !== null, applies, `offset ${offset}`);
    if (next) streamed = next;
  }
  assert.equal(itemText(streamed, state.items[0]!), "Merhaba, dünya çiçek!");
  // The full item corrects the text and ends the streamed copy.
  const final = { ...item("m1", 1, 9), kind: { type: "assistant_message", text: "Merhaba, dünya çiçek!!", streaming: false } };
  state = mergeItems(state, [final]);
  streamed = dropStreamed(streamed, [final]);
  assert.equal(itemText(streamed, state.items[0]!), "Merhaba, dünya çiçek!!");
  assert.equal(streamed.size, 0);
});

test("deltas for unknown items or other kinds change nothing", () => {
  const state = mergeItems(emptyTimeline(), [item("u1", 1, 1, "user_message", "soru"), item("r1", 2, 2, "reasoning", "")]);
  assert.equal(applyTextDelta(state, new Map(), "nope", 0, "x"), null);
  assert.equal(applyTextDelta(state, new Map(), "u1", 12, "x"), null);
  assert.ok(applyTextDelta(state, new Map(), "r1", 0, "düşünüyor"));
});

test("items merge by id and sort by position; max_seq is the largest seen", () => {
  let state = mergeItems(emptyTimeline(), [item("c", 30, 5), item("a", 10, 2)]);
  state = mergeItems(state, [item("b", 20, 3), item("a", 10, 7)]);
  assert.deepEqual(
    state.items.map((i) => [i.id, i.seq]),
    [
      ["a", 7],
      ["b", 3],
      ["c", 5],
    ],
  );
  assert.equal(state.maxSeq, 7);
});

test("a long text is drawn in part: at a space or line break near the limit, never in a pair", () => {
  const cases: [string, string, number, string | null][] = [
    ["at the limit: whole", "a".repeat(100), 100, null],
    ["unbroken: cut at the limit", "a".repeat(101), 100, "a".repeat(100)],
    ["a space in the last eighth", `${"a".repeat(90)} ${"b".repeat(20)}`, 100, "a".repeat(90)],
    ["a line break after it", `${"a".repeat(89)}\n${"a".repeat(5)} ${"b".repeat(20)}`, 100, `${"a".repeat(89)}\n${"a".repeat(5)}`],
    ["a space too early: cut at the limit", `${"a".repeat(50)} ${"b".repeat(60)}`, 100, `${"a".repeat(50)} ${"b".repeat(49)}`],
    ["an emoji across the limit stays whole", `${"a".repeat(99)}😀${"b".repeat(10)}`, 100, "a".repeat(99)],
  ];
  for (const [name, text, limit, shown] of cases) assert.equal(clipText(text, limit), shown, name);
});

test("long unbroken runs may break every 64 characters, never inside a pair, a tag or an entity", () => {
  const a = (n: number) => "a".repeat(n);
  const pieces: [string, string, string[]][] = [
    ["a run of 64 stays whole", `x ${a(64)} y`, [`x ${a(64)} y`]],
    ["a run of 130 breaks twice", a(130), [a(64), a(64), "aa"]],
    ["only inside the run", `söz ${a(65)}`, [`söz ${a(64)}`, "a"]],
    ["emoji count as one character", "😀".repeat(65), ["😀".repeat(64), "😀"]],
  ];
  for (const [name, text, want] of pieces) {
    assert.deepEqual(splitRuns(text), want, name);
    assert.equal(splitRuns(text).join(""), text, name);
  }
  const html: [string, string, string][] = [
    ["text", `<p>${a(65)}</p>`, `<p>${a(64)}<wbr>a</p>`],
    ["not in a tag", `<a href="${a(100)}">b</a>`, `<a href="${a(100)}">b</a>`],
    ["entities whole", `<p>${"&amp;".repeat(65)}</p>`, `<p>${"&amp;".repeat(64)}<wbr>&amp;</p>`],
    ["a run ending at a tag", `<p>${a(64)}<em>b</em></p>`, `<p>${a(64)}<em>b</em></p>`],
  ];
  for (const [name, text, want] of html) assert.equal(breakRunsInHtml(text), want, name);
});
