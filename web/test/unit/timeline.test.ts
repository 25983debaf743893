import assert from "node:assert/strict";
import { test } from "node:test";

import { effect } from "@preact/signals";

import { OpenTimeline } from "../../src/app";
import type { TimelineItem } from "../../src/lib/protocol";
import { appendDelta, breakRunsInHtml, clipText, splitRuns, utf8Length } from "../../src/lib/text";
import { applyTextDelta, dropStreamed, groupItems, itemText, Timeline, type ChunkView, type Entry, type Streamed } from "../../src/lib/timeline";

function item(id: string, pos: number, seq: number, type = "assistant_message", text = ""): TimelineItem {
  return { id, agent_id: "a1", seq, pos, kind: { type, text, streaming: true } };
}

function merged(items: TimelineItem[]): Timeline {
  const timeline = new Timeline();
  timeline.merge(items);
  return timeline;
}

test("text deltas are placed by UTF-8 byte offsets", () => {
  // "Güneş" is 5 letters and 7 bytes.
  assert.equal(utf8Length("Güneş"), 7);
  assert.equal(appendDelta("Güneş", 7, " doğdu"), "Güneş doğdu");
  assert.equal(appendDelta("Güneş", 5, " doğdu"), null, "a character offset is a gap");
  assert.equal(appendDelta("", 0, "İ"), "İ");
});

test("a streamed message grows only by deltas that continue it", () => {
  const state = merged([item("m1", 1, 4, "assistant_message", "Merhaba")]);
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
  state.merge([final]);
  streamed = dropStreamed(streamed, [final.id]);
  assert.equal(itemText(streamed, state.items[0]!), "Merhaba, dünya çiçek!!");
  assert.equal(streamed.size, 0);
});

test("deltas for unknown items or other kinds change nothing", () => {
  const state = merged([item("u1", 1, 1, "user_message", "soru"), item("r1", 2, 2, "reasoning", "")]);
  assert.equal(applyTextDelta(state, new Map(), "nope", 0, "x"), null);
  assert.equal(applyTextDelta(state, new Map(), "u1", 12, "x"), null);
  assert.ok(applyTextDelta(state, new Map(), "r1", 0, "düşünüyor"));
});

test("items merge by id and sort by position; max_seq is the largest seen", () => {
  const state = merged([item("c", 30, 5), item("a", 10, 2)]);
  state.merge([item("b", 20, 3), item("a", 10, 7)]);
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

// Each entry as its items' ids and change numbers.
const drawn = (views: ChunkView[]) => views.flatMap((view) => view.entries.map((e: Entry) => (Array.isArray(e) ? e : [e]).map((i) => `${i.id}@${i.seq}`)));
const regrouped = (items: TimelineItem[]) => groupItems(items).map((e) => (Array.isArray(e) ? e : [e]).map((i) => `${i.id}@${i.seq}`));
const longestRun = (items: TimelineItem[]) => Math.max(0, ...groupItems(items).map((e) => (Array.isArray(e) ? e.length : 0)));

test("chunks updated item by item draw the whole list's groups, a run of tool calls in one chunk, and only changed chunks are new", () => {
  const tool = (n: number, seq = n) => item(`t${n}`, n, seq, "tool_call");
  const text = (n: number, seq = n) => item(`m${n}`, n, seq, "assistant_message", `ileti ${n}`);
  // Items at positions 100..; a live item comes at the end, an older page at the front.
  const range = (from: number, to: number, make: (n: number) => TimelineItem) =>
    Array.from({ length: to - from }, (_, i) => make(from + i));
  const mixed = (n: number) => (n % 5 < 3 ? tool(n) : text(n));
  const asTool = (n: number, seq: number) => ({ ...tool(n, seq), id: `m${n}` });
  const cases: [string, TimelineItem[][]][] = [
    ["live items one by one", range(100, 140, mixed).map((i) => [i])],
    ["one page, then live ones", [range(100, 130, mixed), ...range(130, 140, mixed).map((i) => [i])]],
    ["older pages in at the front", [range(200, 220, mixed), range(180, 200, mixed), range(150, 180, mixed), range(100, 150, mixed)]],
    ["older items one by one at the front", range(100, 130, mixed).reverse().map((i) => [i])],
    ["a long run of tool calls across chunks", [range(100, 125, tool), range(125, 130, text), range(130, 150, tool)]],
    ["a run of live tool calls after a full chunk", [range(100, 104, text), ...range(104, 120, tool).map((i) => [i]), [text(120)]]],
    ["an older page whose run goes on into the chunk after", [range(110, 130, mixed), range(100, 110, tool)]],
    ["a middle item updated into a tool call and back", [range(100, 130, text), [asTool(113, 500)], [text(113, 501)]]],
    ["chunk edges updated into tool calls: two runs joined", [range(100, 116, (n) => (n % 4 === 0 || n % 4 === 3 ? text(n) : tool(n))), [asTool(103, 510)], [asTool(104, 511)], [text(104, 512)]]],
    ["a run's only break moved away: the runs join", [[...range(100, 104, tool), text(104), ...range(105, 109, tool)], [{ ...text(104, 520), pos: 200 }]]],
    ["an item whose position moved", [range(100, 130, mixed), [{ ...text(112, 600), pos: 140 }], [{ ...text(112, 601), pos: 99 }]]],
    [
      "out of order inside a chunk: split, then updated",
      [
        range(0, 12, (n) => text(n * 10)),
        ...range(21, 27, text).map((i) => [i]),
        range(11, 20, tool),
        [tool(19, 700), text(22, 701), text(25, 702), tool(11, 703)],
        [text(1000)],
      ],
    ],
    ["deltas' items replaced while streaming", [range(100, 110, text), ...range(0, 6, (k) => ({ ...text(109, 200 + k), kind: { type: "assistant_message", text: "x".repeat(k), streaming: k < 5 } })).map((i) => [i])]],
  ];
  for (const [name, steps] of cases) {
    const timeline = new Timeline(4, 8);
    const held = new Map<string, TimelineItem>();
    let before: ChunkView[] = [];
    for (const [n, step] of steps.entries()) {
      timeline.merge(step);
      for (const i of step) held.set(i.id, i);
      const all = [...held.values()].sort((a, b) => a.pos - b.pos);
      const views = timeline.views();
      assert.deepEqual(drawn(views), regrouped(all), `${name}, step ${n}`);
      assert.equal(timeline.count, all.length, `${name}, step ${n}: count`);
      assert.equal(timeline.first()?.id, all[0]?.id, `${name}, step ${n}: first`);
      for (const view of views) {
        const items = view.entries.flat();
        assert.ok(items.length <= 16 + longestRun(items), `${name}, step ${n}: chunk ${view.key} stays small but for a run of tool calls`);
      }
      // A chunk none of whose items changed keeps its view.
      const touched = new Set(step.map((i) => i.id));
      for (const view of views) {
        const old = before.find((b) => b.key === view.key);
        const ids = view.entries.flat().map((i) => i.id);
        if (old && !ids.some((id) => touched.has(id)) && old.entries.flat().length === ids.length)
          assert.equal(view, old, `${name}, step ${n}: chunk ${view.key} redrawn without a change`);
      }
      before = views;
    }
  }
});

test("an item updated in the middle of a long chat changes its chunk alone", () => {
  const timeline = new Timeline();
  for (let n = 0; n < 1_000; n++) timeline.merge([item(`m${n}`, n, n + 1)]);
  const before = timeline.views();
  timeline.merge([{ ...item("m500", 500, 2_000), kind: { type: "assistant_message", text: "yeni" } }]);
  const after = timeline.views();
  assert.equal(after.length, before.length);
  const changed = after.filter((view, i) => view !== before[i]);
  assert.equal(changed.length, 1);
  assert.equal((changed[0]!.entries.find((e) => !Array.isArray(e) && e.id === "m500") as TimelineItem).kind.text, "yeni");
  assert.equal(timeline.get("m500")?.seq, 2_000);
  assert.equal(timeline.maxSeq, 2_000);
});

test("live items reach the page's view once a frame; a page of items at once", () => {
  const frames: OpenTimeline[] = [];
  const open = new OpenTimeline((changed) => frames.push(changed));
  const shown = () => open.view.value.chunks.flatMap((c) => c.entries.flat().map((i) => i.id));
  open.merge([item("m1", 1, 1, "assistant_message", "")]);
  assert.deepEqual(shown(), ["m1"], "a page is drawn at once");
  open.streamed.value = applyTextDelta(open.timeline, open.streamed.value, "m1", 0, "akıyor")!;

  const views: unknown[] = [];
  const stop = effect(() => void views.push(open.view.value));
  // An update of the streaming item and two new items: held at once, drawn with the next
  // frame; a delta after the update continues the updated text.
  const update = { ...item("m1", 1, 5, "assistant_message", "akıyor!"), kind: { type: "assistant_message", text: "akıyor!", streaming: true } };
  open.mergeLive([update]);
  open.mergeLive([item("m2", 2, 6)]);
  const next = applyTextDelta(open.timeline, open.streamed.value, "m1", utf8Length("akıyor!"), " devam");
  assert.ok(next, "the delta continues the updated item");
  open.streamed.value = next;
  open.mergeLive([item("m3", 3, 7)]);
  assert.equal(open.timeline.maxSeq, 7);
  assert.equal(open.heldThrough, 7);
  assert.deepEqual(shown(), ["m1"]);
  assert.equal(frames.length, 3);
  open.publish();
  open.publish();
  assert.deepEqual(shown(), ["m1", "m2", "m3"]);
  assert.equal(open.streamed.value.get("m1")?.text, "akıyor! devam", "a delta that came before the frame stays");
  assert.equal(views.length, 2, "one new view for the three events");
  stop();
});
