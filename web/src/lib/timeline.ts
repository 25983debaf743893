// An open timeline as the panel holds it: items in position order, the highest change number
// seen and whether older items exist; beside it, the text streamed so far per item (with its
// UTF-8 length, so that a growing message costs nothing per delta beyond the delta itself).
import type { TimelineItem } from "./protocol";
import { utf8Length } from "./text";

export interface StreamedText {
  text: string;
  bytes: number;
}
export type Streamed = Map<string, StreamedText>;

export interface TimelineState {
  items: TimelineItem[];
  maxSeq: number;
  hasOlder: boolean;
}

export function emptyTimeline(): TimelineState {
  return { items: [], maxSeq: 0, hasOlder: false };
}

function insertAt(items: TimelineItem[], item: TimelineItem): void {
  let low = 0;
  let high = items.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (items[mid]!.pos <= item.pos) low = mid + 1;
    else high = mid;
  }
  items.splice(low, 0, item);
}

// Known ids are replaced, new ones inserted by position.
export function mergeItems(state: TimelineState, incoming: TimelineItem[]): TimelineState {
  const items = state.items.slice();
  const at = new Map(items.map((item, i) => [item.id, i]));
  let maxSeq = state.maxSeq;
  let inserted = false;
  for (const item of incoming) {
    const known = inserted ? items.findIndex((k) => k.id === item.id) : (at.get(item.id) ?? -1);
    if (known >= 0) items[known] = item;
    else {
      insertAt(items, item);
      inserted = true;
    }
    maxSeq = Math.max(maxSeq, item.seq);
  }
  return { ...state, items, maxSeq };
}

// A full item ends the streamed copy of its text.
export function dropStreamed(streamed: Streamed, incoming: TimelineItem[]): Streamed {
  if (!incoming.some((item) => streamed.has(item.id))) return streamed;
  const next = new Map(streamed);
  for (const item of incoming) next.delete(item.id);
  return next;
}

const kStreamingKinds = new Set(["assistant_message", "reasoning"]);

// The streamed texts after a delta, or null when it changes nothing (unknown item, another
// kind, or an offset that is not the current end of the text).
export function applyTextDelta(
  state: TimelineState,
  streamed: Streamed,
  itemId: string,
  offset: number,
  delta: string,
): Streamed | null {
  let current = streamed.get(itemId);
  if (!current) {
    const item = state.items.find((known) => known.id === itemId);
    if (!item || !kStreamingKinds.has(item.kind.type)) return null;
    const text = item.kind.text ?? "";
    current = { text, bytes: utf8Length(text) };
  }
  if (offset !== current.bytes) return null;
  const next = new Map(streamed);
  next.set(itemId, { text: current.text + delta, bytes: current.bytes + utf8Length(delta) });
  return next;
}

export function itemText(streamed: Streamed, item: TimelineItem): string {
  return streamed.get(item.id)?.text ?? item.kind.text ?? "";
}
