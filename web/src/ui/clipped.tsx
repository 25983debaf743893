import { useSignal } from "@preact/signals";
import type { ComponentChildren } from "preact";

import { clipText, splitRuns } from "../lib/text";

// A long text drawn in part, and whole once the reader asks for it.
export function Clipped({ text, children }: { text: string; children: (shown: string) => ComponentChildren }) {
  const whole = useSignal(false);
  const part = whole.value ? null : clipText(text);
  return (
    <>
      {children(part ?? text)}
      {part !== null && (
        <button class="btn sm quiet show-all" onClick={() => (whole.value = true)}>
          Tamamını göster
        </button>
      )}
    </>
  );
}

// Plain text whose long runs may break anywhere every 64 characters.
export function RunsBroken({ text }: { text: string }) {
  const pieces = splitRuns(text);
  if (pieces.length === 1) return <>{text}</>;
  return <>{pieces.map((piece, i) => (i ? [<wbr key={i} />, piece] : piece))}</>;
}
