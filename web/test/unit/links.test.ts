import assert from "node:assert/strict";
import { test } from "node:test";

import { linkAllowed } from "../../src/lib/links";
import { renderMarkdown, settle } from "../../src/lib/markdown";

test("the link filter judges decoded destinations", () => {
  const cases: [string, boolean][] = [
    ["https://example.org/a?b=1", true],
    ["http://example.org", true],
    ["mailto:owner@example.org", true],
    ["/setup", true],
    ["#notes", true],
    ["docs/readme.md", true],
    ["//evil.example", false],
    ["/\\evil.example", false],
    ["\\\\evil.example", false],
    ["%2F%2Fevil.example", false],
    ["javascript:alert(1)", false],
    ["JaVaScRiPt:alert(1)", false],
    ["java\tscript:alert(1)", false],
    ["%6A%61vascript:alert(1)", false],
    ["%256A%2561vascript:alert(1)", false],
    [" javascript:alert(1)", false],
    ["data:text/html,<b>x</b>", false],
    ["vbscript:msgbox", false],
    ["file:///etc/passwd", false],
    ["", false],
  ];
  for (const [url, allowed] of cases) assert.equal(linkAllowed(url), allowed, JSON.stringify(url));
});

test("Markdown keeps raw HTML as text and points unsafe links at #", () => {
  const html = renderMarkdown(
    '<img src=x onerror=alert(1)> [a](javascript:alert(1)) [b](//evil.example) [c](https://example.org) ' +
      "[d](JAVASCRIPT:x) ![e](data:image/png;base64,AAAA) <script>x</script>",
  );
  assert.ok(!html.includes("<img src=\"x"), html);
  assert.ok(!html.includes("<script"), html);
  assert.ok(html.includes("&lt;img"), html);
  assert.ok(!/(href|src)="(javascript|data|\/\/)/i.test(html), html);
  assert.equal(html.match(/href="#"/g)?.length, 3, html);
  assert.ok(html.includes('<img src="#" alt="e">'), html);
  assert.ok(html.includes('href="https://example.org"'), html);
  assert.ok(html.includes('rel="noopener noreferrer"'), html);
});

test("Markdown renders tables, task lists, strikethrough, footnotes, math spans and alerts", () => {
  const html = renderMarkdown(
    "| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] bitti\n- [ ] kaldı\n\n~~eski~~ $x<y$ not[^1]\n\n[^1]: dipnot\n\n" +
      "> [!WARNING] <b>dikkat</b>\n> metin\n",
  );
  for (const part of [
    "<td>2</td>",
    'class="task-list-item"',
    'type="checkbox"',
    "<s>eski</s>",
    '<span class="math">x&lt;y</span>',
    'class="footnote-ref"',
    'class="markdown-alert markdown-alert-warning"',
    "&lt;b&gt;dikkat&lt;/b&gt;",
  ])
    assert.ok(html.includes(part), `${part} in ${html}`);
  assert.ok(!html.includes("<b>"), html);
});

test("a growing text settles after blank lines outside code fences", () => {
  const text = "bir\n\niki\n\n```\nkod\n\nhâlâ kod\n```\n\nüç";
  const afterIki = text.indexOf("```");
  const afterFence = text.indexOf("üç");
  assert.equal(settle(text, 0), afterFence);
  assert.equal(settle(text, afterIki), afterFence, "the blank line inside the fence is no boundary");
  assert.equal(settle(text.slice(0, text.indexOf("hâlâ")), 0), afterIki, "an open fence holds back");
  assert.equal(settle("tek satır", 0), 0);
  assert.equal(settle("\n\nbaşta boş", 0), 0, "no empty piece");
});
