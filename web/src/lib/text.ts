// Streamed text: the service places each piece by its byte offset in the UTF-8 form.

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

// The text after a delta at `offset`, or null when the delta does not continue the text
// exactly (a gap or a repeat): the next full item corrects it.
export function appendDelta(text: string, offset: number, delta: string): string | null {
  return offset === utf8Length(text) ? text + delta : null;
}

// What of a long text is drawn before the reader asks for the whole: the first `limit`
// characters, ended at the last line break or space in its final eighth when there is one,
// and never inside a surrogate pair. Laying out a text costs with its length, so one item of
// megabytes would hold up the whole page.
export const kShownChars = 8_000;

export function clipText(text: string, limit = kShownChars): string | null {
  if (text.length <= limit) return null;
  let end = limit;
  const soft = Math.max(text.lastIndexOf("\n", end), text.lastIndexOf(" ", end));
  if (soft > limit - limit / 8) end = soft;
  else if (/[\uD800-\uDBFF]/.test(text[end - 1]!)) end -= 1;
  return text.slice(0, end);
}

// A browser lays out one unbroken word in time that grows with the square of its length
// (50,000 letters: seconds), so long runs get a break opportunity every 64 characters.
const kRun = /\S{64}(?=\S)/gu;
const kRunInHtml = /(<[^>]*>)|(?:&[#\w]+;|[^\s<&]){64}(?=[^\s<])/gu;

// The text in pieces, cut inside runs only; the pieces join to the text.
export function splitRuns(text: string): string[] {
  const pieces: string[] = [];
  let from = 0;
  for (const match of text.matchAll(kRun)) {
    const end = match.index + match[0].length;
    pieces.push(text.slice(from, end));
    from = end;
  }
  pieces.push(text.slice(from));
  return pieces;
}

// The same for rendered HTML: a <wbr> in its text, never inside a tag or an entity.
export function breakRunsInHtml(html: string): string {
  return html.replace(kRunInHtml, (all: string, tag: string | undefined) => tag ?? `${all}<wbr>`);
}
