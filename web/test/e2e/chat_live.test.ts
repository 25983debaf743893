// The chat page in Chromium against the running service, with the fake agent as `claude`: a
// streamed reply that becomes the final item, a Markdown table and an unsafe link, a command
// permission answered "İzin ver", a message queued while the agent waits and taken back, and
// an interrupted turn; a message sent while the agent's program is missing and sent again
// once it is back reaches the agent once. Every item kind, paging and the question box are covered with the
// scripted peer of chat.test.ts.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import type { Browser, BrowserContext, Page } from "playwright-core";

import { executable, hasWebSocket, kPassword, launchBrowser, screenshots, Service, watchCsp } from "./service";

type Sent = { id: number; method: string; params: Record<string, unknown> };
type Answer = { id: number; kind: "response" | "error"; result?: unknown; error?: { code: string; message: string } };

const kFinal =
  "Bakıyorum, dosyalar şunlar:\n\n| dosya | satır |\n|---|---|\n| a.txt | 3 |\n\n[tıkla](JavaScript:alert(1)) ve [belge](https://example.org/a)";
// The fake agent turns "\n" in a sent line into a line feed: JSON gets "\u000a" instead.
const fakeJson = (text: string) => JSON.stringify(text).replaceAll("\\n", "\\u000a");
const script = [
  'expect "subtype":"initialize"',
  'send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[{"value":"default","displayName":"Default"}]}}}',
  'expect "text":"Dosyaları listele".*"type":"user"',
  'send {"type":"system","subtype":"init","session_id":"s-1","model":"default"}',
  'send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}',
  'send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Bakıyorum, "}}}',
  "sleep 1.5",
  'send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"dosyalar şunlar:"}}}',
  "sleep 1.0",
  `send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":${fakeJson(kFinal)}},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}}]}}`,
  'send {"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls -la"}}}',
  'expect "request_id":"p1","response":\\{"behavior":"allow"',
  'send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}}',
  'send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":1500,"total_cost_usd":0.02,"usage":{"input_tokens":100,"output_tokens":20}}',
  'expect "text":"Şimdi testleri çalıştır".*"type":"user"',
  'send {"type":"system","subtype":"init","session_id":"s-1"}',
  'send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m2"}}}',
  'send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Çalışıyorum"}}}',
  'expect "subtype":"interrupt"',
  'send {"type":"control_response","response":{"subtype":"success","request_id":"yw-2","response":{}}}',
  'send {"type":"result","subtype":"error_during_execution","is_error":true,"uuid":"r2"}',
  "expect-eof",
].join("\n");

let browser: Browser;
const service = new Service();
let context: BrowserContext;
let page: Page;
let csp: string[];
let agentId = "";
let scriptFile = "";
const sent: Sent[] = [];
const answers = new Map<number, Answer>();

const asked = (method: string) => sent.filter((frame) => frame.method === method);
const agentLog = () => {
  try {
    return readFileSync(join(service.home, "claude.log"), "utf8").slice(-3000);
  } catch {
    return "(no log)";
  }
};

async function answerTo(method: string, since = 0): Promise<Answer> {
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    const all = asked(method);
    const answer = all.length > since ? answers.get(all.at(-1)!.id) : undefined;
    if (answer) return answer;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no answer to ${method}`);
}

before(async () => {
  assert.ok(executable, "YW_EXECUTABLE names the built service");
  browser = await launchBrowser();
  await service.setup();
  scriptFile = service.installAgentScripts(script + "\n");
  mkdirSync(join(service.home, "proje"), { recursive: true });
  await service.start();
  assert.ok((await service.hasLogin()) && (await hasWebSocket(service)), "the service signs in and takes a WebSocket");
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "tr-TR" });
  page = await context.newPage();
  csp = await watchCsp(page);
  page.on("pageerror", (error) => csp.push(`page error: ${error.message}`));
  await page.addInitScript(() =>
    addEventListener("yw-panel-started", (event) => {
      (window as unknown as { ywApp: unknown }).ywApp = (event as CustomEvent).detail;
    }),
  );
  page.on("websocket", (ws) => {
    ws.on("framesent", (frame) => {
      try {
        const request = JSON.parse(String(frame.payload)) as Sent;
        if (request.method) sent.push(request);
      } catch {
        // not a request frame
      }
    });
    ws.on("framereceived", (frame) => {
      try {
        const reply = JSON.parse(String(frame.payload)) as Answer;
        if (reply.kind === "response" || reply.kind === "error") answers.set(reply.id, reply);
      } catch {
        // not JSON
      }
    });
  });
  await page.goto(`${service.url}/`);
  await page.getByLabel("Parola").fill(kPassword);
  await page.getByRole("button", { name: "Giriş yap" }).click();
  await page.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 15_000 });
  // An agent without a first task: the chat sends its first message.
  const created = await page.evaluate(async (cwd) => {
    const app = (window as unknown as { ywApp: { request(m: string, p: unknown, d: (v: unknown) => unknown): Promise<unknown> } }).ywApp;
    try {
      const agent = (await app.request(
        "agents.create",
        {
          spec: { provider: "claude", cwd, mode: "ask", model: null, effort: null, title: "Canlı sohbet", instructions: null },
          prompt: null,
          images: [],
          client_request_id: "create-live-1",
        },
        (v) => v,
      )) as { id: string };
      return { id: agent.id, error: null };
    } catch (error) {
      return { id: "", error: (error as Error).message };
    }
  }, join(service.home, "proje"));
  assert.ok(created.id, `agents.create failed: ${created.error}`);
  agentId = created.id;
  await page.locator(".nav a", { hasText: "Ajanlar" }).click();
  await page.locator(`.agent-row[href="/chat/${agentId}"]`).click();
  const subscribed = await answerTo("timeline.subscribe");
  assert.notEqual(subscribed.kind, "error", `timeline.subscribe failed: ${subscribed.error?.message}`);
});

after(async () => {
  await context?.close();
  await browser?.close();
  await service.stop();
});

describe("the chat page against the service", () => {
  test("a message streams a reply that grows, then becomes the final item", async (t) => {
    await page.locator(".chat-head h1", { hasText: "Canlı sohbet" }).waitFor();
    await page.locator(".timeline .empty", { hasText: "Henüz mesaj yok." }).waitFor();
    const box = page.locator(".composer textarea");
    await box.fill("Dosyaları listele");
    await box.press("Enter");
    const streaming = page.locator(".msg-row.assistant .md.streaming");
    await streaming.waitFor({ timeout: 20_000 });
    await page.waitForFunction(() => document.querySelector(".md.streaming")?.textContent?.includes("Bakıyorum"), null, {
      timeout: 20_000,
    });
    const early = (await streaming.textContent()) ?? "";
    assert.ok(!early.includes("dosyalar şunlar"), `the reply is still growing: ${early}`);
    await page.locator(".msg-row.assistant .md:not(.streaming) table td", { hasText: "a.txt" }).waitFor({ timeout: 20_000 });
    assert.equal(await page.locator(".md.streaming").count(), 0, "the final item replaced the streamed text");
    const md = page.locator(".msg-row.assistant .md").first();
    assert.equal(await md.locator("a", { hasText: "tıkla" }).getAttribute("href"), "#");
    assert.equal(await md.locator("a", { hasText: "belge" }).getAttribute("href"), "https://example.org/a");
    assert.match((await page.locator(".msg-user").first().textContent()) ?? "", /Dosyaları listele/);
    assert.match(String(asked("agents.send").at(-1)?.params.client_message_id), /^msg-/);
  });

  test("a message sent while the agent waits is queued and taken back", async (t) => {
    const box = page.locator(".ask-box", { hasText: "Komut çalıştırılsın mı?" });
    await box.waitFor({ timeout: 20_000 });
    assert.equal(await box.locator(".cmd").textContent(), "ls -la");
    assert.equal(await page.locator(".composer textarea").getAttribute("placeholder"), "Önce yukarıdaki isteği yanıtla");
    const composer = page.locator(".composer textarea");
    await composer.fill("sonra bunu yap");
    await composer.press("Enter");
    await page.locator(".queue-head", { hasText: "Sırada 1 mesaj" }).waitFor();
    assert.equal(await page.locator(".queued-text").textContent(), "sonra bunu yap");
    await page.locator(".queued").getByRole("button", { name: "Kaldır" }).click();
    await page.locator(".queue").waitFor({ state: "detached" });
    assert.equal((await answerTo("agents.unqueue")).kind, "response");
  });

  test("the permission answered İzin ver is shown as given and the turn ends", async (t) => {
    const box = page.locator(".ask-box", { hasText: "Komut çalıştırılsın mı?" });
    await box.getByRole("button", { name: "İzin ver" }).click();
    await box.locator(".resolution", { hasText: "İzin verildi" }).waitFor({ timeout: 20_000 });
    const respond = asked("agents.respond").at(-1)!.params;
    assert.equal(respond.agent_id, agentId);
    assert.deepEqual(respond.decision, { decision: "allow", remember: false });
    const tool = page.locator(".tool", { hasText: "ls -la" });
    await tool.locator(".state.done").waitFor({ timeout: 20_000 });
    await tool.locator(".tool-head").click();
    assert.match((await tool.locator(".tool-body").textContent()) ?? "", /a\.txt/);
    await page.locator(".turn-end", { hasText: "Tur tamamlandı" }).waitFor({ timeout: 20_000 });
    await page.locator(".chat-head .pill", { hasText: "Boşta" }).waitFor();
    await screenshots(page, "chat-live");
  });

  test("a running turn is interrupted with Durdur", async (t) => {
    const composer = page.locator(".composer textarea");
    await composer.fill("Şimdi testleri çalıştır");
    await composer.press("Enter");
    await page.locator(".working", { hasText: "Çalışıyor…" }).waitFor({ timeout: 20_000 });
    await page.locator(".md.streaming", { hasText: "Çalışıyorum" }).waitFor({ timeout: 20_000 });
    assert.equal(await composer.getAttribute("placeholder"), "Sıraya mesaj ekle…");
    await page.locator(".composer").getByRole("button", { name: "Durdur" }).click();
    await page.locator(".turn-end", { hasText: "Tur durduruldu" }).waitFor({ timeout: 20_000 });
    await page.locator(".working").waitFor({ state: "detached" });
    assert.equal(asked("agents.interrupt").length, 1, agentLog());
  });

  test("a send that failed, sent again once the program is back, reaches the agent once", async (t) => {
    const created = (await page.evaluate(async (cwd) => {
      const app = (window as unknown as { ywApp: { request(m: string, p: unknown, d: (v: unknown) => unknown): Promise<unknown> } }).ywApp;
      return app.request(
        "agents.create",
        {
          spec: { provider: "claude", cwd, mode: "ask", model: null, effort: null, title: "Yeniden deneme", instructions: null },
          prompt: null,
          images: [],
          client_request_id: "create-retry-1",
        },
        (v) => v,
      );
    }, join(service.home, "proje"))) as { id: string };
    const program = join(service.home, "bin", "claude");
    renameSync(program, `${program}.gitti`);
    await page.evaluate((path) => {
      history.pushState(null, "", path);
      dispatchEvent(new PopStateEvent("popstate"));
    }, `/chat/${created.id}`);
    await page.locator(".chat-head h1", { hasText: "Yeniden deneme" }).waitFor();
    const composer = page.locator(".composer textarea");
    await composer.fill("ikinci deneme");
    await composer.press("Enter");
    await page.locator(".toast.error", { hasText: "claude CLI is not installed or not on PATH" }).waitFor({ timeout: 20_000 });
    assert.equal(await composer.inputValue(), "ikinci deneme", "the composer keeps what failed to go");
    await page.locator(".queue-head", { hasText: "Sırada 1 mesaj" }).waitFor();

    writeFileSync(
      scriptFile,
      [
        'expect "subtype":"initialize"',
        'send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[{"value":"default","displayName":"Default"}]}}}',
        'expect "type":"user"',
        'send {"type":"system","subtype":"init","session_id":"s-2","model":"default"}',
        'send {"type":"assistant","message":{"id":"m9","content":[{"type":"text","text":"Aldım."}]}}',
        'send {"type":"result","subtype":"success","is_error":false,"uuid":"r9","session_id":"s-2","duration_ms":10,"usage":{"input_tokens":1,"output_tokens":1}}',
        "expect-eof",
      ].join("\n") + "\n",
    );
    renameSync(`${program}.gitti`, program);
    await composer.press("Enter");
    await page.locator(".turn-end", { hasText: "Tur tamamlandı" }).waitFor({ timeout: 20_000 });
    await page.locator(".msg-row.assistant", { hasText: "Aldım." }).waitFor();
    assert.equal(await composer.inputValue(), "", "sent: the composer clears");
    await page.locator(".queue").waitFor({ state: "detached" });
    const told = readFileSync(join(service.home, "claude.log"), "utf8")
      .split("\n")
      .filter((line) => line.trim())
      .map((line) => (JSON.parse(line) as { stdin?: string }).stdin ?? "")
      .join("\n");
    assert.equal(told.split("ikinci deneme").length - 1, 1, `the agent was told: ${told.slice(-2000)}`);
    assert.equal(await page.locator(".msg-user", { hasText: "ikinci deneme" }).count(), 1);
  });

  test("no CSP violation", (t) => {
    assert.deepEqual(csp, []);
  });
});
