import { useSignal, useSignalEffect, type ReadonlySignal } from "@preact/signals";
import { useEffect } from "preact/hooks";

import { renderMarkdown } from "../lib/markdown";

// Markdown of a settled text. The renderer keeps raw HTML as text and filters every link.
export function Markdown({ text, class: extra }: { text: string; class?: string }) {
  return <div class={extra ? `md ${extra}` : "md"} dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}

// Markdown of a text that grows: rendered at most once per animation frame, so a long
// stream of small deltas costs one render per frame, not one per delta.
export function StreamingMarkdown({ text, class: extra }: { text: ReadonlySignal<string>; class?: string }) {
  const html = useSignal(renderMarkdown(text.peek()));
  const frame = useSignal(0);
  useSignalEffect(() => {
    text.value;
    if (frame.peek()) return;
    frame.value = requestAnimationFrame(() => {
      frame.value = 0;
      html.value = renderMarkdown(text.peek());
    });
  });
  useEffect(() => () => cancelAnimationFrame(frame.peek()), []);
  return <div class={extra ? `md streaming ${extra}` : "md streaming"} dangerouslySetInnerHTML={{ __html: html.value }} />;
}
