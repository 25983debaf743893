import assert from "node:assert/strict";
import { test } from "node:test";

import { linkAllowed } from "../../src/lib/links";
import { renderMarkdown } from "../../src/lib/markdown";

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

test("Markdown keeps raw HTML as text and drops unsafe links", () => {
  const html = renderMarkdown(
    '<img src=x onerror=alert(1)> [a](javascript:alert(1)) [b](//evil.example) [c](https://example.org) <script>x</script>',
  );
  assert.ok(!html.includes("<img"), html);
  assert.ok(!html.includes("<script"), html);
  assert.ok(html.includes("&lt;img"), html);
  assert.ok(!/href="javascript/i.test(html), html);
  assert.ok(!html.includes('href="//evil'), html);
  assert.ok(html.includes('href="https://example.org"'), html);
  assert.ok(html.includes('rel="noopener noreferrer"'), html);
});

test("Markdown renders tables", () => {
  const html = renderMarkdown("| a | b |\n|---|---|\n| 1 | 2 |\n");
  assert.ok(html.includes("<table>") && html.includes("<td>2</td>"), html);
});
