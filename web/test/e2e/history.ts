// Long chats made the way a user gets one: the fake agent, installed as `claude`, answers each
// message of a chat with a turn of many assistant messages, which the service stores as it
// stores any agent's. Shared by the long-history browser test and the panel's benchmark.
import { writeFileSync } from "node:fs";

import type { Page } from "playwright-core";

import { kPassword, type Service } from "./service";

// The fake agent turns "\n" in a sent line into a line feed: JSON gets "\u000a" instead.
export const fakeJson = (text: string) => JSON.stringify(text).replaceAll("\\n", "\\u000a");

const kWords = ["kuyu", "su", "taş", "ırmak", "çeşme", "gölge", "ağaç", "yağmur", "toprak", "ışık", "değirmen", "köprü"];

// Message `n`: its first paragraph is "İleti n.", and it fills `bytes` UTF-8 bytes, give or take a word, with
// paragraphs of prose; an unbroken message is one run of letters without a space.
export function messageText(n: number, bytes: number, unbroken = false): string {
  const head = `İleti ${n}.`;
  if (unbroken) return `${head}\n\n${"yarrowells".repeat(Math.ceil(bytes / 10)).slice(0, bytes)}`;
  const parts = [head, "\n\n"];
  let size = head.length + 2;
  for (let i = 0; size < bytes; i++) {
    const word = i % 40 === 39 ? "\n\n" : `${kWords[(n + i * 7) % kWords.length]!}${i % 9 === 8 ? "." : ""} `;
    parts.push(word);
    size += Buffer.byteLength(word);
  }
  return parts.join("");
}

// A Bash call of the agent's, with what it printed.
export interface BashCall {
  command: string;
  output: string;
}

// A turn of the fake agent's: its messages and tool calls; with `pace`, a pause of `seconds`
// after every `every` of them, so that the turn goes on being written; with `waits`, after
// the given number of them the agent waits until the named file exists, so that the test
// decides when it goes on; a `stopped` turn ends only when the service interrupts it.
export interface ScriptTurn {
  texts: (string | BashCall)[];
  pace?: { every: number; seconds: number };
  waits?: { after: number; file: string }[];
  stopped?: boolean;
}

// The fake agent's steps: the start-up answer, then per turn the user's message awaited and
// the turn's messages sent, each message or tool call an assistant message of its own id, a
// call followed by its result.
export function historyScript(turns: ((string | BashCall)[] | ScriptTurn)[]): string {
  const lines = [
    'expect "subtype":"initialize"',
    'send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[{"value":"default","displayName":"Default"}]}}}',
  ];
  let id = 0;
  // The service's control requests are numbered from its first, the start-up.
  let request = 1;
  turns.forEach((turn, n) => {
    const { texts, pace, waits, stopped }: ScriptTurn = Array.isArray(turn) ? { texts: turn } : turn;
    lines.push('expect "type":"user"', 'send {"type":"system","subtype":"init","session_id":"s-1","model":"default"}');
    texts.forEach((text, i) => {
      if (typeof text === "string")
        lines.push(`send {"type":"assistant","message":{"id":"m${++id}","content":[{"type":"text","text":${fakeJson(text)}}]}}`);
      else {
        const call = `t${++id}`;
        lines.push(
          `send {"type":"assistant","message":{"id":"m${id}","content":[{"type":"tool_use","id":"${call}","name":"Bash","input":{"command":${fakeJson(text.command)}}}]}}`,
          `send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"${call}","content":${fakeJson(text.output)}}]}}`,
        );
      }
      if (pace && i % pace.every === pace.every - 1) lines.push(`sleep ${pace.seconds}`);
      for (const wait of waits ?? []) if (wait.after === i + 1) lines.push(`wait-file ${wait.file}`);
    });
    if (stopped)
      lines.push(
        'expect "subtype":"interrupt"',
        `send {"type":"control_response","response":{"subtype":"success","request_id":"yw-${++request}","response":{}}}`,
        `send {"type":"result","subtype":"error_during_execution","is_error":true,"uuid":"r${n + 1}"}`,
      );
    else
      lines.push(
        `send {"type":"result","subtype":"success","is_error":false,"uuid":"r${n + 1}","session_id":"s-1","duration_ms":1000,"usage":{"input_tokens":10,"output_tokens":10}}`,
      );
  });
  lines.push("expect-eof");
  return lines.join("\n") + "\n";
}

type Request = (method: string, params: unknown) => Promise<unknown>;

// A request on the signed-in page's own connection.
export async function requestOn(page: Page, method: string, params: unknown): Promise<unknown> {
  return page.evaluate(
    async ([method, params]) => {
      const app = (window as unknown as { ywApp: { request(m: string, p: unknown, d: (v: unknown) => unknown): Promise<unknown> } }).ywApp;
      return app.request(method as string, params, (v) => v);
    },
    [method, params] as const,
  );
}

// The started application, as the entry page announces it, kept as `window.ywApp`.
export async function exposeApp(page: Page): Promise<void> {
  await page.addInitScript(() =>
    addEventListener("yw-panel-started", (event) => {
      (window as unknown as { ywApp: unknown }).ywApp = (event as CustomEvent).detail;
    }),
  );
}

export async function signIn(page: Page, service: Service, path = "/"): Promise<void> {
  await page.goto(`${service.url}${path}`);
  await page.getByLabel("Parola").fill(kPassword, { timeout: 30_000 });
  await page.getByRole("button", { name: "Giriş yap" }).click();
  await page.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 30_000 });
}

interface Page1 {
  items: { seq: number; kind: { type: string; text?: string } }[];
  max_seq: number;
}

// Waits until the chat's newest item is the end of a turn after `text` was stored. The asking
// page's connection may be closed meanwhile (a burst of stored items makes its events lag)
// and comes back.
export async function turnEnded(request: Request, agentId: string, text: string, timeoutMs = 300_000): Promise<number> {
  const deadline = Date.now() + timeoutMs;
  let seen = "nothing";
  for (;;) {
    try {
      const page = (await request("timeline.fetch", { agent_id: agentId, limit: 2 })) as Page1;
      const [before, last] = page.items;
      if (last?.kind.type === "turn_ended" && before?.kind.text?.startsWith(text)) return page.max_seq;
      seen = JSON.stringify(page.items.map((i) => i.kind.type));
    } catch (error) {
      seen = String(error);
    }
    if (Date.now() > deadline) throw new Error(`the turn ending with "${text}" did not end: ${seen}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Creates a chat whose first message the fake agent answers with the turns of `script`, and
// waits for the first turn's end. Returns the agent's id.
export async function seedChat(
  page: Page,
  scriptFile: string,
  script: string,
  spec: { cwd: string; title: string; prompt: string; lastText: string },
): Promise<string> {
  // Read by the fake agent when the agent's program starts, which the prompt below does.
  writeFileSync(scriptFile, script);
  const agent = (await requestOn(page, "agents.create", {
    spec: { provider: "claude", cwd: spec.cwd, mode: "ask", model: null, effort: null, title: spec.title, instructions: null },
    prompt: spec.prompt,
    images: [],
    client_request_id: `seed-${spec.title}`,
  })) as { id: string };
  await turnEnded((m, p) => requestOn(page, m, p), agent.id, spec.lastText);
  return agent.id;
}
