// Agent and release-note text as HTML: CommonMark with tables, task lists, strikethrough,
// footnotes, math spans and alert blocks. Raw HTML stays text; a link or image whose decoded
// destination fails the filter points at "#".
import MarkdownIt, { type MarkdownItOptions, type Renderer, type StateInline, type Token } from "markdown-it";
import footnote from "markdown-it-footnote";
import alerts from "markdown-it-github-alerts";
import taskLists from "markdown-it-task-lists";

import { linkAllowed } from "./links";
import { breakRunsInHtml } from "./text";

const md = new MarkdownIt({ html: false, linkify: true, breaks: false, typographer: false });
// Every destination is parsed; the filter below decides what it points at.
md.validateLink = () => true;
md.use(footnote);
md.use(taskLists);
md.use(alerts, {
  icons: {},
  titles: { note: "Not", tip: "İpucu", important: "Önemli", warning: "Uyarı", caution: "Dikkat" },
});

// The alert title may come from the text itself: written escaped.
md.renderer.rules.alert_open = (tokens, idx) => {
  const { title, type } = tokens[idx]!.meta as { title: string; type: string };
  const kind = md.utils.escapeHtml(type);
  return `<div class="markdown-alert markdown-alert-${kind}"><p class="markdown-alert-title">${md.utils.escapeHtml(title)}</p>`;
};

function filtered(attr: string) {
  return (tokens: Token[], idx: number) => {
    const token = tokens[idx]!;
    const destination = String(token.attrGet(attr) ?? "");
    if (!linkAllowed(destination)) token.attrSet(attr, "#");
  };
}
const filterHref = filtered("href");
const filterSrc = filtered("src");
const render = (tokens: Token[], idx: number, options: Required<MarkdownItOptions>, self: Renderer) =>
  self.renderToken(tokens, idx, options);

const linkOpen = md.renderer.rules.link_open;
md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  filterHref(tokens, idx);
  tokens[idx]!.attrSet("target", "_blank");
  tokens[idx]!.attrSet("rel", "noopener noreferrer");
  return linkOpen ? linkOpen(tokens, idx, options, env, self) : render(tokens, idx, options, self);
};
const image = md.renderer.rules.image!;
md.renderer.rules.image = (tokens, idx, options, env, self) => {
  filterSrc(tokens, idx);
  return image(tokens, idx, options, env, self);
};

// Math spans: $x^2$ shown as its source in a span of its own.
md.inline.ruler.after("escape", "math_span", (state: StateInline, silent: boolean) => {
  const start = state.pos;
  if (state.src.charCodeAt(start) !== 0x24 || state.src.charCodeAt(start + 1) === 0x24) return false;
  const end = state.src.indexOf("$", start + 1);
  if (end < 0) return false;
  const body = state.src.slice(start + 1, end);
  if (!body || /^\s|\s$/.test(body)) return false;
  if (!silent) state.push("math_span", "span", 0).content = body;
  state.pos = end + 1;
  return true;
});
md.renderer.rules.math_span = (tokens, idx) => `<span class="math">${md.utils.escapeHtml(tokens[idx]!.content)}</span>`;

export function renderMarkdown(text: string): string {
  return breakRunsInHtml(md.render(text));
}

// How far a growing text has settled: the end of its last blank line outside a code fence,
// scanning from `start` (itself such an end, or 0). What lies before that end keeps its
// rendering, so a stream renders each settled piece once and re-renders only the rest.
export function settle(text: string, start: number): number {
  let end = start;
  let fence = false;
  let at = start;
  for (let next = text.indexOf("\n", at); next >= 0; at = next + 1, next = text.indexOf("\n", at)) {
    const line = text.slice(at, next);
    const trimmed = line.trimStart();
    if (trimmed.startsWith("```") || trimmed.startsWith("~~~")) fence = !fence;
    else if (!fence && trimmed === "" && text.slice(end, at).trim() !== "") end = next + 1;
  }
  return end;
}
