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
