// An open timeline as the panel holds it: items in position order, the highest change number
// seen and whether older items exist; beside it, the text streamed so far per item (with its
// UTF-8 length, so that a growing message costs nothing per delta beyond the delta itself).
//
// The items are changed in place, an event costing what it brings, not the chat's length. For
// the page they are cut into chunks of neighbouring items, each drawn as a unit: a change
// redraws its chunk alone, and the browser lays out and paints only the chunks near the view.
import type { TimelineItem } from "./protocol";
import { utf8Length } from "./text";

export interface StreamedText {
  text: string;
  bytes: number;
}
export type Streamed = Map<string, StreamedText>;

// A single item, or consecutive tool calls drawn as one group.
export type Entry = TimelineItem | TimelineItem[];

// What the page draws of a chunk; a new one whenever the chunk changes, so that an unchanged
// chunk is the same object as before. `continues`: its first entry is a group of tool calls
// that goes on from the chunk before, and has no title of its own.
export interface ChunkView {
  key: number;
  entries: Entry[];
  continues: boolean;
}

interface Chunk {
  key: number;
  items: TimelineItem[];
  view: ChunkView | null;
}

// Live items come at the end and older pages at the front: each fills the chunk there, so a
// chunk's items stay in it and keep what the reader opened in them.
export const kChunkItems = 50;

const isTool = (item: TimelineItem | undefined) => item?.kind.type === "tool_call";

// The first index whose item lies after `pos`.
function after(items: TimelineItem[], pos: number): number {
  let low = 0;
  let high = items.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (items[mid]!.pos <= pos) low = mid + 1;
    else high = mid;
  }
  return low;
}

// The index of a held item: among those at its position.
function indexOf(items: TimelineItem[], item: TimelineItem): number {
  for (let i = after(items, item.pos) - 1; i >= 0 && items[i]!.pos === item.pos; i--) if (items[i]!.id === item.id) return i;
  return -1;
}

export class Timeline {
  readonly items: TimelineItem[] = [];
  maxSeq = 0;
  hasOlder = false;
  private readonly chunks: Chunk[] = [];
  private readonly held = new Map<string, { item: TimelineItem; chunk: Chunk }>();
  private nextKey = 1;

  constructor(private readonly chunkItems = kChunkItems) {}

  get(id: string): TimelineItem | undefined {
    return this.held.get(id)?.item;
  }

  // Known ids are replaced, new ones inserted by position.
  merge(incoming: TimelineItem[]): void {
    for (const item of incoming) {
      const known = this.held.get(item.id);
      if (known && known.item.pos === item.pos) {
        this.items[indexOf(this.items, known.item)] = item;
        known.chunk.items[indexOf(known.chunk.items, known.item)] = item;
        known.chunk.view = null;
        known.item = item;
      } else {
        if (known) this.remove(known.item, known.chunk);
        this.items.splice(after(this.items, item.pos), 0, item);
        this.held.set(item.id, { item, chunk: this.place(item) });
      }
      this.maxSeq = Math.max(this.maxSeq, item.seq);
    }
  }

  // The chunks as the page draws them, in order.
  views(): ChunkView[] {
    const out: ChunkView[] = [];
    let before: TimelineItem | undefined;
    for (const chunk of this.chunks) {
      const continues = isTool(before) && isTool(chunk.items[0]);
      if (!chunk.view) chunk.view = { key: chunk.key, entries: groupItems(chunk.items), continues };
      else if (chunk.view.continues !== continues) chunk.view = { ...chunk.view, continues };
      out.push(chunk.view);
      before = chunk.items[chunk.items.length - 1];
    }
    return out;
  }

  // The chunk the new item goes into: the one whose items surround it; between two chunks,
  // the end of the one before or the start of the one after while either has room.
  private place(item: TimelineItem): Chunk {
    const chunks = this.chunks;
    let low = 0;
    let high = chunks.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (chunks[mid]!.items[chunks[mid]!.items.length - 1]!.pos <= item.pos) low = mid + 1;
      else high = mid;
    }
    const next = chunks[low];
    const previous = chunks[low - 1];
    let chunk: Chunk;
    if (next && item.pos >= next.items[0]!.pos) {
      chunk = next;
      chunk.items.splice(after(chunk.items, item.pos), 0, item);
      // Only an item out of order lands inside a chunk; one grown past twice the size is split.
      if (chunk.items.length > 2 * this.chunkItems) {
        const rest = this.split(low);
        if (indexOf(chunk.items, item) < 0) chunk = rest;
      }
    } else if (previous && previous.items.length < this.chunkItems) {
      chunk = previous;
      chunk.items.push(item);
    } else if (next && next.items.length < this.chunkItems) {
      chunk = next;
      chunk.items.unshift(item);
    } else {
      chunk = { key: this.nextKey++, items: [item], view: null };
      chunks.splice(low, 0, chunk);
    }
    chunk.view = null;
    return chunk;
  }

  // The second half, a chunk of its own after the first.
  private split(at: number): Chunk {
    const chunk = this.chunks[at]!;
    const rest: Chunk = { key: this.nextKey++, items: chunk.items.splice(this.chunkItems), view: null };
    chunk.view = null;
    this.chunks.splice(at + 1, 0, rest);
    for (const item of rest.items) {
      const known = this.held.get(item.id);
      if (known) known.chunk = rest;
    }
    return rest;
  }

  private remove(item: TimelineItem, chunk: Chunk): void {
    this.items.splice(indexOf(this.items, item), 1);
    chunk.items.splice(indexOf(chunk.items, item), 1);
    chunk.view = null;
    if (!chunk.items.length) this.chunks.splice(this.chunks.indexOf(chunk), 1);
    this.held.delete(item.id);
  }
}

// Consecutive tool calls form one group.
export function groupItems(items: TimelineItem[]): Entry[] {
  const out: Entry[] = [];
  for (const item of items) {
    const last = out[out.length - 1];
    if (isTool(item)) {
      if (Array.isArray(last)) last.push(item);
      else out.push([item]);
    } else out.push(item);
  }
  return out;
}

// A full item ends the streamed copy of its text.
export function dropStreamed(streamed: Streamed, ids: Iterable<string>): Streamed {
  let next: Streamed | null = null;
  for (const id of ids) {
    if (!streamed.has(id)) continue;
    next ??= new Map(streamed);
    next.delete(id);
  }
  return next ?? streamed;
}

const kStreamingKinds = new Set(["assistant_message", "reasoning"]);

// The streamed texts after a delta, or null when it changes nothing (unknown item, another
// kind, or an offset that is not the current end of the text).
export function applyTextDelta(
  timeline: Timeline,
  streamed: Streamed,
  itemId: string,
  offset: number,
  delta: string,
): Streamed | null {
  let current = streamed.get(itemId);
  if (!current) {
    const item = timeline.get(itemId);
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
