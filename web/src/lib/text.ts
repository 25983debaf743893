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
