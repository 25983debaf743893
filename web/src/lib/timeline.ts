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
// chunk is the same object as before.
export interface ChunkView {
  key: number;
  entries: Entry[];
  items: number;
}

interface Chunk {
  key: number;
  items: TimelineItem[];
  // Stale once its items change; `drawn` are the items of `view`, which is kept when they come
  // out the same (an item in and out again, as a run of tool calls moved to a chunk of its own).
  view: ChunkView | null;
  stale: boolean;
  drawn: TimelineItem[];
}

const sameItems = (a: TimelineItem[], b: TimelineItem[]) => a.length === b.length && a.every((item, i) => item === b[i]);

// Live items come at the end and older pages at the front: each fills the chunk there, so a
// chunk's items stay in it and keep what the reader opened in them. The chunk live items go
// into stays small, since each of them redraws it; older pages, which rarely change, fill
// larger chunks, as the browser's work each frame grows with the number of chunks. A run of
// tool calls is drawn as one box, so it is never cut between chunks: a chunk holding one may
// be larger.
export const kChunkItems = 50;
export const kOlderChunkItems = 200;

const isTool = (item: TimelineItem | undefined) => item?.kind.type === "tool_call";

// The first index whose entry lies after `pos`, in a list ordered by `posOf`: items by their
// own position, chunks by their last item's.
const itemPos = (item: TimelineItem) => item.pos;
const lastPos = (chunk: Chunk) => chunk.items[chunk.items.length - 1]!.pos;

function after<T>(list: T[], pos: number, posOf: (entry: T) => number): number {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (posOf(list[mid]!) <= pos) low = mid + 1;
    else high = mid;
  }
  return low;
}

// The index of a held item: among those at its position.
function indexOf(items: TimelineItem[], item: TimelineItem): number {
  for (let i = after(items, item.pos, itemPos) - 1; i >= 0 && items[i]!.pos === item.pos; i--) if (items[i]!.id === item.id) return i;
  return -1;
}

// The items are held in their chunks alone: an older page in at the front costs its own
// items, not the chat's length.
export class Timeline {
  maxSeq = 0;
  hasOlder = false;
  private readonly chunks: Chunk[] = [];
  private readonly held = new Map<string, { item: TimelineItem; chunk: Chunk }>();
  private nextKey = 1;
  private flat: TimelineItem[] | null = null;

  constructor(
    private readonly chunkItems = kChunkItems,
    private readonly olderItems = kOlderChunkItems,
  ) {}

  get count(): number {
    return this.held.size;
  }

  // Every item in order, gathered when asked for.
  get items(): readonly TimelineItem[] {
    return (this.flat ??= this.chunks.flatMap((chunk) => chunk.items));
  }

  first(): TimelineItem | undefined {
    return this.chunks[0]?.items[0];
  }

  get(id: string): TimelineItem | undefined {
    return this.held.get(id)?.item;
  }

  // Known ids are replaced, new ones inserted by position.
  merge(incoming: TimelineItem[]): void {
    this.flat = null;
    for (const item of incoming) {
      const known = this.held.get(item.id);
      if (known && known.item.pos === item.pos) {
        const chunk = known.chunk;
        chunk.items[indexOf(chunk.items, known.item)] = item;
        chunk.stale = true;
        const wasTool = isTool(known.item);
        known.item = item;
        if (wasTool !== isTool(item)) this.mend(chunk);
      } else {
        if (known) this.remove(known.item, known.chunk);
        const chunk = this.place(item);
        this.held.set(item.id, { item, chunk });
        this.mend(chunk);
      }
      this.maxSeq = Math.max(this.maxSeq, item.seq);
    }
  }

  // The chunks as the page draws them, in order.
  views(): ChunkView[] {
    return this.chunks.map((chunk) => {
      if (chunk.stale || !chunk.view) {
        chunk.stale = false;
        if (!chunk.view || !sameItems(chunk.drawn, chunk.items)) {
          chunk.view = { key: chunk.key, entries: groupItems(chunk.items), items: chunk.items.length };
          chunk.drawn = chunk.items.slice();
        }
      }
      return chunk.view;
    });
  }

  // The item goes into the chunk whose items surround it; between two chunks, into the one
  // whose run of tool calls it continues, else the end of the one before or the start of the
  // one after while either has room.
  private place(item: TimelineItem): Chunk {
    const chunks = this.chunks;
    const at = after(chunks, item.pos, lastPos);
    const next = chunks[at];
    const previous = chunks[at - 1];
    const tool = isTool(item);
    let chunk: Chunk;
    if (next && item.pos >= next.items[0]!.pos) {
      chunk = next;
      chunk.items.splice(after(chunk.items, item.pos, itemPos), 0, item);
    } else if (previous && ((tool && isTool(previous.items[previous.items.length - 1])) || (previous.items.length < this.chunkItems && !(tool && isTool(next?.items[0]))))) {
      chunk = previous;
      chunk.items.push(item);
    } else if (next && ((tool && isTool(next.items[0])) || next.items.length < this.olderItems)) {
      chunk = next;
      chunk.items.unshift(item);
    } else {
      chunk = { key: this.nextKey++, items: [item], view: null, stale: true, drawn: [] };
      chunks.splice(at, 0, chunk);
    }
    chunk.stale = true;
    return chunk;
  }

  // After a change to `chunk`'s items: a run of tool calls across its edges joins it with the
  // chunk there, and a chunk grown past twice the size is split where no run is cut.
  private mend(chunk: Chunk): void {
    const chunks = this.chunks;
    let at = chunks.indexOf(chunk);
    if (at < 0) return;
    const joins = (a: Chunk | undefined, b: Chunk | undefined) => !!a && !!b && isTool(a.items[a.items.length - 1]) && isTool(b.items[0]);
    if (joins(chunks[at - 1], chunk)) this.join(--at);
    if (joins(chunks[at], chunks[at + 1])) this.join(at);
    const joined = chunks[at]!;
    if (joined.items.length <= 2 * this.olderItems) return;
    // The cut nearest the older chunks' size from its start.
    const items = joined.items;
    const size = this.olderItems;
    for (let d = 0; d < items.length; d++)
      for (const cut of [size - d, size + d])
        if (cut > 0 && cut < items.length && !(isTool(items[cut - 1]) && isTool(items[cut]))) return this.split(at, cut);
  }

  // The chunk at `at` takes the items of the one after it.
  private join(at: number): void {
    const [chunk, next] = [this.chunks[at]!, this.chunks[at + 1]!];
    for (const item of next.items) this.held.get(item.id)!.chunk = chunk;
    chunk.items.push(...next.items);
    chunk.stale = true;
    this.chunks.splice(at + 1, 1);
  }

  // The items from `cut` on, a chunk of their own after it.
  private split(at: number, cut: number): void {
    const chunk = this.chunks[at]!;
    const rest: Chunk = { key: this.nextKey++, items: chunk.items.splice(cut), view: null, stale: true, drawn: [] };
    chunk.stale = true;
    this.chunks.splice(at + 1, 0, rest);
    for (const item of rest.items) this.held.get(item.id)!.chunk = rest;
  }

  private remove(item: TimelineItem, chunk: Chunk): void {
    chunk.items.splice(indexOf(chunk.items, item), 1);
    chunk.stale = true;
    this.held.delete(item.id);
    if (chunk.items.length) return this.mend(chunk);
    // Its neighbours now meet.
    const at = this.chunks.indexOf(chunk);
    this.chunks.splice(at, 1);
    const before = this.chunks[at - 1];
    if (before) this.mend(before);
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
