import { useSignal, useSignalEffect, type ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";

import { renderMarkdown, settle } from "../lib/markdown";

// Markdown of a settled text. The renderer keeps raw HTML as text and filters every link.
export function Markdown({ text, class: extra }: { text: string; class?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class={extra ? `md ${extra}` : "md"} dangerouslySetInnerHTML={{ __html: html }} />;
}

// Markdown of a text that grows: rendered at most once per animation frame, and then only
// the part after the last settled paragraph, so a long stream of small deltas costs one small
// render per frame. The final item renders the whole text at once.
export function StreamingMarkdown({ text, class: extra }: { text: ReadonlySignal<string>; class?: string }) {
  const settled = useSignal<string[]>([]);
  const tail = useSignal("");
  const state = useRef({ end: 0, frame: 0 });
  const draw = () => {
    state.current.frame = 0;
    const full = text.peek();
    const end = settle(full, state.current.end);
    if (end > state.current.end) {
      settled.value = [...settled.value, renderMarkdown(full.slice(state.current.end, end))];
      state.current.end = end;
    }
    tail.value = renderMarkdown(full.slice(state.current.end));
  };
  useSignalEffect(() => {
    text.value;
    if (!state.current.frame) state.current.frame = requestAnimationFrame(draw);
  });
  useEffect(() => {
    draw();
    return () => cancelAnimationFrame(state.current.frame);
  }, []);
  return (
    <div class={extra ? `md streaming ${extra}` : "md streaming"}>
      {settled.value.map((html, i) => (
        <div key={i} class="md-part" dangerouslySetInnerHTML={{ __html: html }} />
      ))}
      <div class="md-part" dangerouslySetInnerHTML={{ __html: tail.value }} />
    </div>
  );
}
