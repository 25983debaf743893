// An open timeline as the panel holds it: items in position order, the highest change number
// seen, and the text streamed so far per item (with its UTF-8 length, so that a growing
// message costs nothing per delta beyond the delta itself).
import type { TimelineItem } from "./protocol";
import { utf8Length } from "./text";

export interface StreamedText {
  text: string;
  bytes: number;
}

export interface TimelineState {
  items: TimelineItem[];
  maxSeq: number;
  hasOlder: boolean;
  streamed: Map<string, StreamedText>;
}

export function emptyTimeline(): TimelineState {
  return { items: [], maxSeq: 0, hasOlder: false, streamed: new Map() };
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

// Known ids are replaced, new ones inserted by position; a full item ends its streamed text.
export function mergeItems(state: TimelineState, incoming: TimelineItem[]): TimelineState {
  const items = state.items.slice();
  const streamed = new Map(state.streamed);
  let maxSeq = state.maxSeq;
  for (const item of incoming) {
    const at = items.findIndex((known) => known.id === item.id);
    if (at >= 0) items[at] = item;
    else insertAt(items, item);
    streamed.delete(item.id);
    maxSeq = Math.max(maxSeq, item.seq);
  }
  return { ...state, items, maxSeq, streamed };
}

const kStreamingKinds = new Set(["assistant_message", "reasoning"]);

// The state after a text delta, or null when it changes nothing (unknown item, another kind,
// or an offset that is not the current end of the text).
export function applyTextDelta(
  state: TimelineState,
  itemId: string,
  offset: number,
  delta: string,
): TimelineState | null {
  const item = state.items.find((known) => known.id === itemId);
  if (!item || !kStreamingKinds.has(item.kind.type)) return null;
  const current = state.streamed.get(itemId) ?? {
    text: item.kind.text ?? "",
    bytes: utf8Length(item.kind.text ?? ""),
  };
  if (offset !== current.bytes) return null;
  const streamed = new Map(state.streamed);
  streamed.set(itemId, { text: current.text + delta, bytes: current.bytes + utf8Length(delta) });
  return { ...state, streamed };
}

export function itemText(state: TimelineState, item: TimelineItem): string {
  return state.streamed.get(item.id)?.text ?? item.kind.text ?? "";
}
