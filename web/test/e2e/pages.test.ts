// The agents, routines and devices pages in Chromium against the running service, whose agent
// programs are the fake agent installed as `claude` and `codex`.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";

import type { Browser, BrowserContext, Page, WebSocketRoute } from "playwright-core";

import { exposeApp } from "./history";
import { artifacts, executable, hasWebSocket, kPassword, launchBrowser, screenshots, Service, watchCsp } from "./service";

type Sent = { id: number; method: string; params: Record<string, unknown> };
type Answer = { id: number; kind: "response" | "error"; result?: unknown; error?: { code: string; message: string } };

// One turn of Claude Code's stream protocol: the reply streams in three pieces, then ends.
const kReply = "Merhaba! Klasörü inceledim: **iki** dosya var.";
const claudeScript = [
  'expect "subtype":"initialize"',
  'send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[{"value":"default","displayName":"Default"}]}}}',
  'expect "type":"user"',
  'send {"type":"system","subtype":"init","session_id":"s-1","model":"default"}',
  'send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}',
  'send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Merhaba! "}}}',
  "sleep 0.3",
  'send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Klasörü inceledim: "}}}',
  "sleep 0.3",
  'send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"**iki** dosya var."}}}',
  `send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":${JSON.stringify(kReply)}}]}}`,
  'send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":900,"total_cost_usd":0.01,"usage":{"input_tokens":50,"output_tokens":12}}',
  "expect-eof",
].join("\n");

let browser: Browser;
const service = new Service();
let context: BrowserContext;
let page: Page;
let csp: string[];
const sent: Sent[] = [];
const answers = new Map<number, Answer>();

const asked = (method: string) => sent.filter((frame) => frame.method === method);

// The service's answer to the panel's latest request of `method`, once it came; `since` is
// the number of such requests made before the action that asks again.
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

// The test phone in a network namespace of its own, joined to ours by a veth pair; it knows
// the computer only from the pairing link.
const phoneProgram = process.env.YW_PAIR_PHONE ?? "";
class PhoneNet {
  private constructor(readonly name: string, readonly hostIp: string) {}
  static make(): PhoneNet | null {
    if (process.getuid?.() !== 0 || !phoneProgram) return null;
    const name = `ywweb${process.pid}`;
    const net = (process.pid % 200) + 20;
    const outer = `ywq${process.pid}h`;
    const inner = `ywq${process.pid}p`;
    const steps = [
      ["netns", "add", name],
      ["link", "add", outer, "type", "veth", "peer", "name", inner],
      ["link", "set", inner, "netns", name],
      ["addr", "add", `10.232.${net}.1/30`, "dev", outer],
      ["link", "set", outer, "up"],
      ["-n", name, "addr", "add", `10.232.${net}.2/30`, "dev", inner],
      ["-n", name, "link", "set", inner, "up"],
      ["-n", name, "link", "set", "lo", "up"],
      // The phone reaches every address of the computer through the veth pair. The run has a
      // network of its own (`scripts/own-network`), so no other test's addresses, which may go
      // at any moment, are among the two the link carries.
      ["-n", name, "route", "add", "default", "via", `10.232.${net}.1`],
    ];
    const made = new PhoneNet(name, `10.232.${net}.1`);
    for (const step of steps)
      if (spawnSync("ip", step).status !== 0) {
        made.remove();
        throw new Error(`ip ${step.join(" ")} failed`);
      }
    return made;
  }
  remove(): void {
    spawnSync("ip", ["netns", "del", this.name]);
  }
}
let phoneNet: PhoneNet | null = null;

// One run of the test phone: its JSON lines as they come.
class PhoneRun {
  readonly lines: Record<string, unknown>[] = [];
  private readonly done: Promise<number | null>;
  constructor(net: PhoneNet, link: string, code?: string) {
    const child = spawn("ip", ["netns", "exec", net.name, phoneProgram, link, ...(code ? [code] : [])], { stdio: ["ignore", "pipe", "inherit"] });
    createInterface({ input: child.stdout! }).on("line", (line) => this.lines.push(JSON.parse(line) as Record<string, unknown>));
    this.done = new Promise((resolve) => child.on("exit", (status) => resolve(status)));
    setTimeout(() => child.kill("SIGKILL"), 200_000).unref();
  }
  async line(key: string, nth = 1): Promise<Record<string, unknown>> {
    for (const deadline = Date.now() + 30_000; Date.now() < deadline; await new Promise((r) => setTimeout(r, 50))) {
      const found = this.lines.filter((line) => key in line);
      if (found.length >= nth) return found[nth - 1]!;
    }
    throw new Error(`the phone said no ${key}: ${JSON.stringify(this.lines)}`);
  }
  ended(): Promise<number | null> {
    return this.done;
  }
}

// The link's payload: the kind, the computer's 32-byte id, then the code.
function linkParts(link: string): { computer: Buffer; code: string } {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const text = link.slice("yarrowells://pair/".length);
  const bytes: number[] = [];
  let bits = 0;
  let value = 0;
  for (const c of text) {
    value = (value << 5) | alphabet.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((value >> bits) & 0xff);
    }
  }
  const payload = Buffer.from(bytes);
  return { computer: payload.subarray(1, 33), code: payload.subarray(33, 41).toString("ascii") };
}

// The four digits from the published formula, computed here on our own.
function confirmationNumber(computer: Buffer, phone: string, code: string): string {
  const digest = createHash("sha256").update("yarrowells-pairing-confirmation-v1").update(computer).update(phone).update(code).digest();
  return String(digest.readUInt32BE(0) % 10_000).padStart(4, "0");
}

// The QR on the page, as a PNG, read by zbarimg.
async function scanQr(page: Page, name: string): Promise<string> {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  await page.locator(".qr-box").screenshot({ path: file });
  const read = spawnSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" });
  assert.equal(read.status, 0, `zbarimg: ${read.stderr}`);
  return read.stdout.trim();
}

before(async () => {
  assert.ok(executable, "YW_EXECUTABLE names the built service");
  browser = await launchBrowser();
  await service.setup();
  service.installAgentScripts(claudeScript + "\n");
  // A project for the folder browser: a git repository beside a plain folder.
  mkdirSync(join(service.home, "projeler", "yarro", ".git"), { recursive: true });
  mkdirSync(join(service.home, "projeler", "notlar"), { recursive: true });
  // The test phone's network, made before the service starts so its endpoint sees the address.
  phoneNet = PhoneNet.make();
  await service.start();
  assert.ok((await service.hasLogin()) && (await hasWebSocket(service)), "the service signs in and takes a WebSocket");
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "tr-TR", timezoneId: "Europe/Istanbul" });
  page = await context.newPage();
  await exposeApp(page);
  csp = await watchCsp(page);
  page.on("pageerror", (error) => csp.push(`page error: ${error.message}`));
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
  try {
    await page.goto(`${service.url}/`);
    await page.getByLabel("Parola").fill(kPassword);
    await page.getByRole("button", { name: "Giriş yap" }).click();
    await page.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 15_000 });
  } catch (error) {
    throw new Error(`${(error as Error).message}\nthe service's log:\n${service.log.slice(-4000)}`);
  }
});

after(async () => {
  await context?.close();
  await browser?.close();
  await service.stop();
  phoneNet?.remove();
});

describe("the agents page", () => {
  test("an empty service: Henüz ajan yok and a button to the form", async (t) => {
    await page.locator(".nav a", { hasText: "Ajanlar" }).click();
    const empty = page.locator(".agents-empty");
    await empty.waitFor();
    assert.match((await empty.textContent()) ?? "", /^Henüz ajan yok/);
    assert.equal(await empty.locator("a.btn.primary.lg").getAttribute("href"), "/new");
    assert.match((await page.locator(".agents").getAttribute("class")) ?? "", /\bpane-home\b/);
    for (const label of ["Tümü", "Bekleyen", "Arşiv"]) await page.locator(".agents-list-head .segmented button", { hasText: label }).waitFor();
    await screenshots(page, "agents-empty");
    // Narrow screens show the list alone at "/".
    await page.setViewportSize({ width: 800, height: 800 });
    assert.equal(await page.locator(".agents-pane").isVisible(), false);
    assert.equal(await page.locator(".agents-list").isVisible(), true);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("the new agent form lists the fake programs and browses to a folder", async (t) => {
    await page.locator(".agents-list-head a.round.mint", { hasText: "Yeni ajan" }).click();
    assert.equal(new URL(page.url()).pathname, "/new");
    await page.locator(".new-agent h1", { hasText: "Yeni ajan" }).waitFor();
    const claude = page.locator(".provider-card", { hasText: "Claude Code" });
    await claude.waitFor();
    assert.equal(await claude.getAttribute("aria-checked"), "true", "the first installed provider is chosen");
    assert.equal(await claude.locator(".provider-name").textContent(), "Claude Code");
    assert.equal(await claude.locator(".ver").textContent(), "2.1.0 (Claude Code)");
    assert.equal(await page.locator(".provider-card", { hasText: "Codex" }).locator(".ver").textContent(), "codex-cli 0.50.0");
    assert.equal(await page.getByPlaceholder("Ajan ne yapsın?").count(), 1);
    // The access starts at the service's default mode; the hint follows the choice.
    await page.locator(".access-modes [aria-checked=true]").waitFor();
    await page.locator(".access-modes").getByRole("radio", { name: "Onay iste" }).click();
    assert.equal(await page.locator(".access-modes [aria-checked=true]").textContent(), "Onay iste");
    assert.equal(await page.locator(".access-modes + .hint").textContent(), "Komut çalıştırmadan ve dosya değiştirmeden önce sorar.");

    const listed = asked("fs.list_dir").length;
    await page.getByRole("button", { name: "Klasör seç" }).click();
    const browser = page.locator(".folder-browser");
    await browser.waitFor();
    // The browser shows before its request has gone out through the socket.
    await answerTo("fs.list_dir", listed);
    assert.deepEqual(asked("fs.list_dir").at(-1)?.params, { path: null }, "no folder chosen yet: the service's first folder");
    await browser.locator(".crumbs .here", { hasText: "~" }).waitFor();
    await browser.locator(".folder-item", { hasText: "projeler" }).click();
    await browser.locator(".crumbs .here", { hasText: "projeler" }).waitFor();
    assert.deepEqual(asked("fs.list_dir").at(-1)?.params, { path: join(service.home, "projeler") });
    const yarro = browser.locator(".folder-item", { hasText: "yarro" });
    assert.equal(await yarro.locator(".git-tag").textContent(), "git");
    assert.equal(await browser.locator(".folder-item", { hasText: "notlar" }).locator(".git-tag").count(), 0);
    await browser.getByPlaceholder("Filtrele…").fill("YAR");
    assert.deepEqual(await browser.locator(".folder-item:not(.up) .folder-name").allTextContents(), ["yarro"]);
    await screenshots(page, "folder-browser");
    await yarro.click();
    await browser.locator(".crumbs .here", { hasText: "yarro" }).waitFor();
    await browser.locator(".folder-item.up", { hasText: "Üst klasör" }).waitFor();
    await browser.getByRole("button", { name: "Bu klasörü kullan" }).click();
    await browser.waitFor({ state: "detached" });
    assert.equal(await page.getByLabel("Çalışma klasörü").inputValue(), "~/projeler/yarro");
    await screenshots(page, "new-agent");
  });

  test("Ajanı başlat creates the agent, opens its chat and shows its first reply", async (t) => {
    await page.getByPlaceholder("Ajan ne yapsın?").fill("Bu klasörde ne var?");
    // A folder the service refuses: its reason as an error toast, the form as it was.
    const folder = page.getByLabel("Çalışma klasörü");
    await folder.fill("/");
    await page.locator(".start-agent").click();
    const refused = await answerTo("agents.create", 0);
    assert.equal(refused.kind, "error", "the service refuses a folder as broad as /");
    assert.equal((asked("agents.create").at(-1)!.params.spec as { cwd: string }).cwd, "/");
    await page.locator(".toast.error", { hasText: refused.error!.message }).waitFor();
    assert.equal(await page.locator(".start-agent").textContent(), "Ajanı başlat");
    assert.equal(await page.getByPlaceholder("Ajan ne yapsın?").inputValue(), "Bu klasörde ne var?");
    assert.equal(new URL(page.url()).pathname, "/new");
    // A typed "~" stands for the home folder; the full path is sent.
    await folder.fill("~/projeler/yarro");
    await page.locator(".start-agent").click();
    const create = await answerTo("agents.create", 1);
    const params = asked("agents.create").at(-1)!.params;
    assert.match(String(params.client_request_id), /^create-/);
    assert.deepEqual(params.spec, {
      provider: "claude",
      cwd: join(service.home, "projeler", "yarro"),
      mode: "ask",
      model: "default",
      effort: null,
      title: null,
      instructions: null,
    });
    assert.equal(params.prompt, "Bu klasörde ne var?");
    if (create.kind === "error") {
      // The form stays as it was, ready to try again.
      await page.locator(".toast.error", { hasText: create.error!.message }).waitFor();
      assert.equal(await page.locator(".start-agent").textContent(), "Ajanı başlat");
      assert.equal(await page.getByPlaceholder("Ajan ne yapsın?").inputValue(), "Bu klasörde ne var?");
      assert.fail(`agents.create failed: ${create.error!.message}`);
    }
    const id = (create.result as { id: string }).id;
    await page.waitForURL(`**/chat/${id}`);
    assert.match((await page.locator(".agents").getAttribute("class")) ?? "", /\bpane-chat\b/);
    // The new agent is the active row of the list; its first turn ends with the reply as the
    // row's preview.
    const row = page.locator(".agent-row.active");
    await row.waitFor();
    assert.equal(await row.getAttribute("href"), `/chat/${id}`);
    assert.equal(await row.locator(".agent-title").textContent(), "Bu klasörde ne var?");
    assert.equal(await row.locator(".cwd").textContent(), "~/projeler/yarro");
    assert.equal(await row.locator(".time").textContent(), "az önce");
    await row.locator(".pill", { hasText: "Boşta" }).waitFor({ timeout: 20_000 });
    assert.match((await row.locator(".agent-line.preview").textContent()) ?? "", /Klasörü inceledim/);
    // A filter that leaves nothing says so, beside the list that has an agent.
    await page.locator(".agents-list-head .segmented button", { hasText: "Arşiv" }).click();
    await page.locator(".agents-rows .empty", { hasText: "Bu filtrede ajan yok." }).waitFor();
    assert.equal(await page.locator(".agents-empty").count(), 0);
    await page.locator(".agents-list-head .segmented button", { hasText: "Tümü" }).click();
    await row.waitFor();
    const subscribed = await answerTo("timeline.subscribe");
    assert.notEqual(subscribed.kind, "error", `timeline.subscribe failed: ${subscribed.error?.message}`);
    const reply = page.locator(".msg-row.assistant .md", { hasText: "Klasörü inceledim" });
    await reply.waitFor({ timeout: 20_000 });
    await page.locator(".msg-row.assistant .md:not(.streaming) strong", { hasText: "iki" }).waitFor({ timeout: 20_000 });
    assert.match((await page.locator(".msg-user").first().textContent()) ?? "", /Bu klasörde ne var\?/);
    await screenshots(page, "agents-chat");
  });
});

// The reply to the next run now waits in the page, as behind a slow link, until the run's end
// has come in as an event: the panel hears of the end before it hears the start's reply.
const holdRunReply = () =>
  page.evaluate(() => {
    type Frame = { kind: string; id?: number; result?: { id: string }; event?: { type: string; run?: { id: string; status: string } } };
    const socket = (window as unknown as { ywApp: { connection: { socket: WebSocket } } }).ywApp.connection.socket;
    const deliver = socket.onmessage!;
    const ended = new Set<string>();
    let asked: number | undefined;
    let held: { message: MessageEvent; run: string } | undefined;
    socket.send = function (this: WebSocket, data) {
      const frame = JSON.parse(String(data)) as { id?: number; method?: string };
      if (frame.method === "jobs.run_now") asked = frame.id;
      WebSocket.prototype.send.call(this, data);
    };
    const release = () => {
      delete (socket as { send?: unknown }).send;
      socket.onmessage = deliver;
    };
    socket.onmessage = function (this: WebSocket, message) {
      const frame = JSON.parse(String(message.data)) as Frame;
      if (frame.kind === "response" && asked !== undefined && frame.id === asked && !ended.has(frame.result!.id)) {
        held = { message, run: frame.result!.id };
        return;
      }
      deliver.call(this, message);
      const run = frame.event?.type === "job_run_upsert" ? frame.event.run! : undefined;
      if (run && run.status !== "running") ended.add(run.id);
      if (held && ended.has(held.run)) {
        deliver.call(this, held.message);
        release();
      } else if (frame.kind !== "event" && frame.id === asked) {
        release();
      }
    };
  });

describe("the routines page", () => {
  test("empty lists, then a routine made from a preset chip with its preview", async (t) => {
    await page.locator(".nav a", { hasText: "İşler" }).click();
    await page.locator(".jobs-page h1", { hasText: "İşler" }).waitFor();
    await page.locator(".job-list .empty", { hasText: "Henüz iş yok." }).waitFor();
    assert.equal(await page.locator(".runs .empty.small").textContent(), "Henüz çalıştırma yok.");

    await page.getByRole("button", { name: "Yeni iş" }).click();
    const editor = page.locator(".editor");
    await editor.locator(".editor-head h2", { hasText: "Yeni iş" }).waitFor();
    await editor.getByPlaceholder("Örn. Sabah raporu").fill("Sabah raporu");
    assert.equal(await editor.getByLabel("Saat dilimi").inputValue(), "Europe/Istanbul", "the browser's time zone");
    // The preview of the start expression first, then of the chip's.
    await answerTo("jobs.preview_schedule");
    const previews = asked("jobs.preview_schedule").length;
    await editor.locator(".chip-btn", { hasText: "15 dakikada bir" }).click();
    assert.equal(await editor.getByLabel("Zamanlama ifadesi (cron)").inputValue(), "*/15 * * * *");
    assert.deepEqual(await editor.locator(".chip-btn.selected").allTextContents(), ["15 dakikada bir"]);
    const times = editor.locator(".schedule-preview .preview-time");
    const preview = await answerTo("jobs.preview_schedule", previews);
    await times.first().waitFor();
    assert.equal(preview.kind, "response");
    assert.deepEqual(asked("jobs.preview_schedule").at(-1)!.params, {
      schedule: { type: "cron", expr: "*/15 * * * *", timezone: "Europe/Istanbul" },
    });
    const shown = await times.allTextContents();
    assert.equal(shown.length, (preview.result as number[]).length);
    assert.ok(shown.length > 0);
    for (const text of shown) assert.match(text, /^\d\d\.\d\d\.\d{4} \d\d:(00|15|30|45)$/);
    assert.match((await editor.locator(".schedule-preview").textContent()) ?? "", /^Sonraki çalışmalar:/);

    // An expression the service refuses shows its reason in place of the times.
    const before = asked("jobs.preview_schedule").length;
    await editor.getByLabel("Zamanlama ifadesi (cron)").fill("61 * * * *");
    const refused = editor.locator(".schedule-preview .error-text");
    const reason = await answerTo("jobs.preview_schedule", before);
    await refused.waitFor();
    assert.equal(reason.kind, "error");
    assert.equal(await refused.textContent(), reason.error!.message);
    assert.equal(await editor.locator(".chip-btn.selected").count(), 0);
    await editor.locator(".chip-btn", { hasText: "15 dakikada bir" }).click();
    await times.first().waitFor();

    // Saved every quarter hour, the routine could start on its own before the card is read:
    // once an hour, half an hour from now, it cannot fall due during these tests.
    const minute = (new Date().getUTCMinutes() + 30) % 60;
    const previewed = asked("jobs.preview_schedule").length;
    await editor.getByLabel("Zamanlama ifadesi (cron)").fill(`${minute} * * * *`);
    assert.equal((await answerTo("jobs.preview_schedule", previewed)).kind, "response");
    assert.equal(await editor.locator(".chip-btn.selected").count(), 0);

    await editor.getByRole("radio", { name: "Komut" }).click();
    await editor.getByPlaceholder("brew upgrade && brew cleanup").fill("echo merhaba dünya");
    await editor.getByLabel("Zaman aşımı (dakika)").fill("90");
    await screenshots(page, "jobs-editor");
    await editor.getByRole("button", { name: "Kaydet" }).click();
    await page.locator(".toast", { hasText: "İş kaydedildi" }).waitFor();
    await editor.waitFor({ state: "detached" });
    assert.deepEqual(asked("jobs.save").at(-1)!.params, {
      id: null,
      spec: {
        name: "Sabah raporu",
        enabled: true,
        schedule: { type: "cron", expr: `${minute} * * * *`, timezone: "Europe/Istanbul" },
        action: { type: "shell", command: "echo merhaba dünya", cwd: null },
        timeout_secs: 5400,
        missed: "run_once",
        notify: "on_failure",
        priority: false,
      },
    });
    const card = page.locator(".job", { hasText: "Sabah raporu" });
    assert.equal(await card.locator(".job-kind").textContent(), "Komut");
    assert.equal(await card.locator(".job-action").textContent(), "echo merhaba dünya");
    assert.match((await card.locator(".job-meta").textContent()) ?? "", /^Tekrarlı · Sonraki ([12]\d|30) dk sonra$/);
    assert.equal(await card.locator(".pill").textContent(), "Planlandı");
  });

  test("a once routine without a time: Geçerli bir zaman seç. and no request", async (t) => {
    await page.getByRole("button", { name: "Yeni iş" }).click();
    const editor = page.locator(".editor");
    await editor.getByRole("radio", { name: "Bir kez" }).click();
    await editor.getByLabel("Çalışma zamanı").waitFor();
    const saves = asked("jobs.save").length;
    await editor.getByRole("button", { name: "Kaydet" }).click();
    await page.locator(".toast.error", { hasText: "Geçerli bir zaman seç." }).waitFor();
    await page.waitForTimeout(300);
    assert.equal(asked("jobs.save").length, saves, "nothing was sent");
    assert.equal(await editor.count(), 1, "the editor stays open");
    await editor.locator(".editor-actions").getByRole("button", { name: "Vazgeç" }).click();
    await editor.waitFor({ state: "detached" });
  });

  test("run now: the run shows in the history and finishes with its output", async (t) => {
    const card = page.locator(".job", { hasText: "Sabah raporu" });
    // A scheduled run beside this one would skip it, or be skipped and become the card's last
    // run: moved to a 29 February, the routine cannot start on its own here.
    await card.getByRole("button", { name: "Düzenle" }).click();
    const editor = page.locator(".editor");
    await editor.getByLabel("Zamanlama ifadesi (cron)").fill("0 0 29 2 *");
    await editor.getByRole("button", { name: "Kaydet" }).click();
    await editor.waitFor({ state: "detached" });
    assert.equal((asked("jobs.save").at(-1)!.params.spec as { schedule: { expr: string } }).schedule.expr, "0 0 29 2 *");
    await card.getByRole("button", { name: "Şimdi çalıştır" }).click();
    await page.locator(".toast", { hasText: "İş başlatıldı" }).waitFor();
    const started = await answerTo("jobs.run_now");
    assert.equal(started.kind, "response");
    const runId = (started.result as { id: string }).id;
    const row = page.locator(`.run[data-run="${runId}"]`);
    await row.waitFor();
    assert.equal(await row.locator(".run-name").textContent(), "Sabah raporu");
    await row.locator(".pill", { hasText: "Başarılı" }).waitFor({ timeout: 20_000 });
    assert.match((await row.locator(".run-summary").textContent()) ?? "", /^elle · \d\d\.\d\d\.\d{4} \d\d:\d\d · \d+ (ms|sn)$/);
    assert.match((await row.locator(".out").textContent()) ?? "", /merhaba dünya/);
    assert.match((await row.locator(".state").getAttribute("class")) ?? "", /\bstate ok\b/);
    assert.equal(await row.locator(".open-agent").count(), 0, "a command run has no agent");
    await card.locator(".pill", { hasText: "Başarılı" }).waitFor();
    await screenshots(page, "jobs");
  });

  test("run now whose end comes before the reply: the row shows the end", async (t) => {
    const card = page.locator(".job", { hasText: "Sabah raporu" });
    await holdRunReply();
    // The toast of the run before has gone, so the one seen below is this run's.
    await page.waitForFunction(() => ![...document.querySelectorAll(".toast")].some((toast) => toast.textContent?.includes("İş başlatıldı")));
    const runs = asked("jobs.run_now").length;
    await card.getByRole("button", { name: "Şimdi çalıştır" }).click();
    const started = await answerTo("jobs.run_now", runs);
    assert.equal(started.kind, "response");
    assert.equal((started.result as { status: string }).status, "running");
    const row = page.locator(`.run[data-run="${(started.result as { id: string }).id}"]`);
    // The toast follows the reply, drawn with the list as the reply left it.
    await page.locator(".toast", { hasText: "İş başlatıldı" }).waitFor();
    assert.equal(await row.locator(".pill").textContent(), "Başarılı");
    assert.match((await row.locator(".state").getAttribute("class")) ?? "", /\bstate ok\b/);
    assert.equal(await row.getByRole("button", { name: "Vazgeç" }).count(), 0);
  });

  test("pausing saves the switch; declining the delete sends nothing", async (t) => {
    const card = page.locator(".job", { hasText: "Sabah raporu" });
    await card.getByLabel("Duraklat").click();
    await card.locator(".switch-text", { hasText: "Devam ettir" }).waitFor();
    assert.match((await card.getAttribute("class")) ?? "", /\bdisabled\b/);
    assert.equal((asked("jobs.save").at(-1)!.params.spec as { enabled: boolean }).enabled, false);
    assert.match((await card.locator(".job-meta").textContent()) ?? "", /Sonraki Duraklatıldı$/);

    page.once("dialog", (dialog) => {
      assert.equal(dialog.message(), "Bu iş ve çalıştırma geçmişi silinsin mi?");
      void dialog.dismiss();
    });
    await card.getByRole("button", { name: "Sil" }).click();
    await page.waitForTimeout(300);
    assert.equal(asked("jobs.delete").length, 0);
    page.once("dialog", (dialog) => void dialog.accept());
    await card.getByRole("button", { name: "Sil" }).click();
    await page.locator(".job-list .empty", { hasText: "Henüz iş yok." }).waitFor();
    assert.equal(asked("jobs.delete").length, 1);
  });
});

describe("the devices page", () => {
  test("no phone paired; the pairing card shows what the service answers", async (t) => {
    const earlier = asked("devices.pairing_offer").length;
    await page.locator(".nav a", { hasText: "Cihazlar" }).click();
    await page.locator(".device-page h1", { hasText: "Cihazlar" }).waitFor();
    await page.locator(".devices-list .empty", { hasText: "Henüz bağlı telefon yok." }).waitFor();
    assert.equal(await page.locator(".device-row").count(), 0);
    await page.locator(".pair-card h2", { hasText: "Telefonu eşleştir" }).waitFor();
    assert.match((await page.locator(".pair-steps").textContent()) ?? "", /iPhone’da Yarro Wells’u aç\./);
    const offer = await answerTo("devices.pairing_offer", earlier);
    assert.deepEqual(asked("devices.pairing_offer")[earlier]?.params, { refresh: false, setup: false });
    if (offer.kind === "error") {
      await page.locator(".toast.error", { hasText: offer.error!.message }).waitFor();
      assert.equal(await page.locator(".qr-box .qr-skeleton").count(), 1, "no offer: the placeholder stays");
    } else {
      // Closed until the owner opens it here or the setup card did (no phone is paired).
      const info = offer.result as { closed?: boolean; code: string; computer_name: string };
      if (info.closed) {
        await page.locator(".qr-closed", { hasText: "Eşleştirme kapalı" }).waitFor();
      } else {
        await page.getByAltText("Eşleştirme QR kodu").waitFor();
        assert.equal(await page.locator(".pair-code-head .code-text").textContent(), info.code);
      }
      assert.equal(await page.locator(".pair-addr").textContent(), info.computer_name);
    }
    // The card reads the offer again every five seconds, and says a repeated failure once.
    const reads = asked("devices.pairing_offer").length;
    await page.waitForTimeout(5_600);
    const again = asked("devices.pairing_offer").length - reads;
    assert.ok(again >= 1 && again <= 2, `${again} reads in 5.6 s`);
    if (offer.kind === "error") assert.ok((await page.locator(".toast.error", { hasText: offer.error!.message }).count()) <= 1);
    await screenshots(page, "devices");
    // Leaving the page ends the reads.
    await page.locator(".nav a", { hasText: "İşler" }).click();
    const left = asked("devices.pairing_offer").length;
    await page.waitForTimeout(5_500);
    assert.equal(asked("devices.pairing_offer").length, left);
  });

  test("the QR gives the link; a wrong code and a refusal; the phone pairs, its role changes, revoking ends its link", async (t) => {
    const why = !phoneProgram ? "YW_PAIR_PHONE names no test phone" : process.getuid?.() !== 0 ? "the phone's namespace needs root" : "";
    if (why) {
      if (process.env.CI) assert.fail(why);
      return t.skip(`NOT RUN: ${why}`);
    }
    assert.ok(phoneNet);
    const reading = asked("devices.pairing_offer").length;
    await page.locator(".nav a", { hasText: "Cihazlar" }).click();
    let first = (await answerTo("devices.pairing_offer", reading)).result as { uri: string; code: string; closed?: boolean };
    if (first.closed) {
      const opening = asked("devices.pairing_offer").length;
      await page.getByRole("button", { name: "Eşleştirmeyi aç" }).click();
      first = (await answerTo("devices.pairing_offer", opening)).result as { uri: string; code: string };
      assert.deepEqual(asked("devices.pairing_offer")[opening]?.params, { refresh: true, setup: false });
    }
    await page.getByAltText("Eşleştirme QR kodu").waitFor();
    assert.equal(await page.locator(".pair-code-head .code-text").textContent(), first.code);
    const link = await scanQr(page, "pairing-qr");
    assert.equal(link, first.uri, "the QR carries the link");

    const wrong = new PhoneRun(phoneNet, link, "AAAA-AAAA");
    assert.deepEqual(await wrong.line("type"), { type: "rejected", reason: "bad_code" });
    assert.deepEqual(await wrong.line("closed"), { closed: "1 hello rejected" });

    // The owner refuses a phone; its number is on both screens.
    const refused = new PhoneRun(phoneNet, link);
    const refusedNumber = (await refused.line("pending")).pending as string;
    await page.locator(".pair-code-block .pair-code", { hasText: refusedNumber }).waitFor();
    await page.getByRole("button", { name: "Reddet" }).click();
    assert.deepEqual(await refused.line("type"), { type: "rejected", reason: "bad_code" });
    await page.locator(".pair-code-block").waitFor({ state: "detached" });

    // A new code, scanned anew; this phone is confirmed.
    const renewing = asked("devices.pairing_offer").length;
    await page.getByRole("button", { name: /Yeni kod|Eşleştirmeyi aç/ }).click();
    const second = (await answerTo("devices.pairing_offer", renewing)).result as { uri: string; code: string };
    assert.notEqual(second.code, first.code);
    await page.locator(".pair-code-head .code-text", { hasText: second.code }).waitFor();
    const link2 = await scanQr(page, "pairing-qr-new");
    assert.equal(link2, second.uri);
    const phone = new PhoneRun(phoneNet, link2);
    const id = (await phone.line("id")).id as string;
    const number = (await phone.line("pending")).pending as string;
    const parts = linkParts(link2);
    assert.equal(number, confirmationNumber(parts.computer, id, parts.code), "the phone's number is the formula's");
    assert.equal(await page.locator(".pair-code-block .pair-code").textContent(), number, "the panel shows the same number");
    await screenshots(page, "devices-pairing-pending");
    await page.getByRole("button", { name: "Telefonu onayla" }).click();
    assert.equal(((await phone.line("type")) as { type: string }).type, "accepted");
    await phone.line("connected");

    const row = page.locator(`.device-row[data-device="${id}"]`);
    await row.waitFor();
    assert.equal(await row.getByLabel("Cihaz rolü").inputValue(), "full");
    await row.locator(".dot.on").waitFor();
    await row.getByLabel("Cihaz rolü").selectOption("approve");
    assert.deepEqual(await phone.line("closed"), { closed: "1 device access changed" }, "a downgrade ends the link");
    await phone.line("connected", 2);
    assert.equal(await row.getByLabel("Cihaz rolü").inputValue(), "approve");
    await screenshots(page, "devices-paired-phone");

    page.once("dialog", (dialog) => void dialog.accept());
    await row.getByRole("button", { name: "Oturumu kapat" }).click();
    assert.deepEqual(await phone.line("closed", 2), { closed: "1 device access changed" }, "revoking ends the link");
    await row.waitFor({ state: "detached" });
    assert.equal(await phone.ended(), 0);
  });

  test("no CSP violation", (t) => {
    assert.deepEqual(csp, []);
  });
});

// The service's socket through a route that fails every offer read, in a context of its own.
describe("the pairing card's failing read", () => {
  test("says the failure once through new connections and the timer, again when a card opens anew, one toast on screen", async (t) => {
    const kFailure = "teklif şu an okunamıyor";
    const sockets: { panel: WebSocketRoute; service: WebSocketRoute }[] = [];
    let reads = 0;
    let hold = false; // offer reads are left unanswered
    const own = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "tr-TR" });
    try {
      await own.routeWebSocket(/\/ws$/, (panel) => {
        const service = panel.connectToServer();
        sockets.push({ panel, service });
        panel.onMessage((message) => {
          const request = JSON.parse(String(message)) as Sent;
          if (request.method !== "devices.pairing_offer") return service.send(message);
          reads += 1;
          if (hold) return;
          panel.send(JSON.stringify({ kind: "error", id: request.id, error: { code: "internal", message: kFailure } }));
        });
      });
      // Every error toast ever shown, also those already gone.
      await own.addInitScript(() => {
        const said: string[] = ((window as unknown as { said: string[] }).said = []);
        new MutationObserver((changes) => {
          for (const change of changes)
            for (const node of change.addedNodes)
              if (node instanceof HTMLElement && node.matches(".toast.error")) said.push(node.textContent ?? "");
        }).observe(document, { childList: true, subtree: true });
      });
      const tab = await own.newPage();
      const said = async () => (await tab.evaluate(() => (window as unknown as { said: string[] }).said)).filter((text) => text === kFailure).length;
      const readsPast = async (count: number) => {
        for (const deadline = Date.now() + 10_000; reads <= count; await tab.waitForTimeout(50))
          if (Date.now() > deadline) throw new Error(`no offer read after ${count}`);
        await tab.waitForTimeout(300);
      };
      await tab.goto(`${service.url}/pair`);
      await tab.getByLabel("Parola").fill(kPassword);
      await tab.getByRole("button", { name: "Giriş yap" }).click();
      await tab.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 15_000 });
      if (!(await tab.locator(".device-page").count())) await tab.locator(".nav a", { hasText: "Cihazlar" }).click();
      await tab.locator(".pair-card").waitFor();
      await readsPast(0);
      const opened = await said();
      assert.ok(opened >= 1, "opening the card says the failure");

      // A read under way when the connection goes: the banner says so, the toasts do not; the
      // new connection reads again and says nothing new.
      hold = true;
      let before = reads;
      await readsPast(before);
      hold = false;
      before = reads;
      sockets.at(-1)!.service.close();
      sockets.at(-1)!.panel.close();
      await tab.locator(".conn-banner").waitFor();
      await tab.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 15_000 });
      await readsPast(before);
      assert.equal(sockets.length, 2);
      assert.equal(await said(), opened, "the read after the new connection is quiet");
      const lost = (await tab.evaluate(() => (window as unknown as { said: string[] }).said)).filter((text) => /connection lost/.test(text));
      assert.deepEqual(lost, [], "the read the connection took says nothing");
      // So does the timer's read.
      before = reads;
      await readsPast(before);
      assert.equal(await said(), opened, "the timer's read is quiet");
      assert.equal(await tab.locator(".qr-box .qr-skeleton").count(), 1, "no offer: the placeholder stays");

      // Opening the card anew answers again.
      await tab.locator(".nav a", { hasText: "İşler" }).click();
      before = reads;
      await tab.locator(".nav a", { hasText: "Cihazlar" }).click();
      await readsPast(before);
      assert.equal(await said(), opened + 1);
      // The setup page's card, then this one again, while the toast is still up: one on screen.
      before = reads;
      await tab.locator(".nav a", { hasText: "Kurulum" }).click();
      await readsPast(before);
      before = reads;
      await tab.locator(".nav a", { hasText: "Cihazlar" }).click();
      await readsPast(before);
      assert.equal(await said(), opened + 3);
      assert.equal(await tab.locator(".toast.error", { hasText: kFailure }).count(), 1);
    } finally {
      await own.close();
    }
  });
});
