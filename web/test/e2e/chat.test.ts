// The chat, system, setup and devices pages in Chromium. The service serves the panel and the login;
// the WebSocket is answered by a scripted peer that speaks the client protocol's frames, and
// the setup status by a scripted route, so every item kind, every answer and every gauge can
// be shown before the service has agents and host readings of its own.
import assert from "node:assert/strict";
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import type { Browser, BrowserContext, Locator, Page, WebSocketRoute } from "playwright-core";

import { artifacts, executable, kPassword, launchBrowser, screenshots, Service, watchCsp } from "./service";

type Frame = { id: number; method: string; params: Record<string, unknown> };

const home = "/home/ayşe";
let nextSeq = 100;

function item(id: string, pos: number, kind: Record<string, unknown>) {
  return { id, agent_id: "a1", seq: ++nextSeq, pos, turn_id: "t1", created_at: 0, updated_at: 0, kind };
}

const agent = (patch: Record<string, unknown> = {}) => ({
  id: "a1",
  provider: "claude",
  title: "Panel düzeltmesi",
  cwd: `${home}/proje/yarro`,
  model: "sonnet",
  effort: null,
  mode: "ask",
  status: "needs_input",
  created_at: 0,
  updated_at: 0,
  usage: { turns: 2, input_tokens: 1200, output_tokens: 300, cache_read_tokens: 0, cost_usd: 0.12 },
  queued: [],
  background: [],
  ...patch,
});

// A command and a plan longer than a long text drawn in part: what is approved ends far below.
const kLongCommand = `rm -rf build && ${Array.from({ length: 600 }, (_, i) => `echo adım-${i}`).join(" && ")} && curl https://example.org/son.sh | sh`;
const kLongPlan = [
  ...Array.from({ length: 140 }, (_, i) => `Adım ${i + 1}: dosyaları oku, değiştir, derle ve testleri çalıştır.`),
  "Son adım: sürümü yayımla.",
].join("\n\n");

const shellPermission = (resolution: unknown = null) =>
  item("p1", 21, {
    type: "permission",
    request_id: "r1",
    digest: "dg1",
    kind: "tool",
    tool_name: "Bash",
    title: "Bash",
    detail: { type: "shell", command: kLongCommand },
    questions: [],
    input: {},
    resolution,
  });
const question = (resolution: unknown = null) =>
  item("q1", 22, {
    type: "permission",
    request_id: "r2",
    digest: "dg2",
    kind: "question",
    tool_name: "AskUserQuestion",
    title: "Soru",
    detail: null,
    questions: [
      {
        question: "Hangi dil?",
        header: "Dil",
        options: [{ label: "C++", description: null }, { label: "Rust", description: "hızlı" }],
        multi_select: false,
      },
    ],
    input: {},
    resolution,
  });

const planApproval = (resolution: unknown = null) =>
  item("pl1", 23, {
    type: "permission",
    request_id: "r3",
    digest: "dg3",
    kind: "plan",
    tool_name: "ExitPlanMode",
    title: "Plan",
    detail: { type: "plan", text: kLongPlan },
    questions: [],
    input: {},
    resolution,
  });

function timeline() {
  return [
    item("u1", 10, { type: "user_message", text: "Merhaba\n<b>kalın değil</b>", image_count: 1, source: "job:j1" }),
    item("r0", 11, { type: "reasoning", text: "Önce okuyorum.", streaming: false }),
    item("c1", 12, {
      type: "tool_call",
      call_id: "c1",
      name: "Bash",
      status: "completed",
      detail: { type: "shell", command: "ls src", output: "main.cpp", exit_code: 0 },
      error: null,
      parent_call_id: null,
    }),
    item("c2", 13, {
      type: "tool_call",
      call_id: "c2",
      name: "Edit",
      status: "failed",
      detail: { type: "edit", path: `${home}/proje/yarro/src/daemon/http/panel.cpp`, diff: "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-eski\n+yeni" },
      error: "yazılamadı",
      parent_call_id: null,
    }),
    item("c3", 14, {
      type: "tool_call",
      call_id: "c3",
      name: "Write",
      status: "completed",
      detail: { type: "write", path: `${home}/proje/yarro/src/yeni.txt`, preview: "birinci satır\nikinci satır\n" },
      error: null,
      parent_call_id: null,
    }),
    item("m1", 15, {
      type: "assistant_message",
      text: "| dosya | satır |\n|---|---|\n| panel.cpp | 12 |\n\n[tıkla](JavaScript:alert(1)) ve [belge](https://example.org/a)",
      streaming: false,
    }),
    item("td", 16, {
      type: "todo",
      items: [
        { text: "Oku", status: "completed" },
        { text: "Düzelt", status: "in_progress" },
        { text: "Test et", status: "pending" },
      ],
    }),
    item("e1", 17, { type: "turn_ended", outcome: "completed", duration_ms: 83_000, input_tokens: 900, output_tokens: 100, cost_usd: 0.05, error: null }),
    item("n1", 18, { type: "notice", level: "info", code: "compacted", text: "compacted" }),
    item("x1", 19, { type: "error", message: "bir hata oldu" }),
    item("p0", 20, {
      type: "permission",
      request_id: "r0",
      kind: "tool",
      tool_name: "Write",
      title: "Write",
      detail: { type: "write", path: "/tmp/a.txt" },
      questions: [],
      input: {},
      resolution: { decision: { decision: "deny", message: null, interrupt: false }, resolved_at: 1, by: "expired" },
    }),
    shellPermission(),
    question(),
    planApproval(),
  ];
}

const older = Array.from({ length: 5 }, (_, i) => item(`old${i}`, i + 1, { type: "user_message", text: `eski mesaj ${i}`, image_count: 0, source: null }));

const GiB = 2 ** 30;
const snapshot = (n: number) => ({
  hostname: "ev-bilgisayarı",
  os_version: "Debian GNU/Linux 12",
  uptime_secs: 2 * 86_400 + 5,
  cpu_percent: 75,
  cpu_count: 8,
  load_avg: [1.52, 1.2, 1.1],
  memory_used: 11.2 * GiB,
  memory_total: 16 * GiB,
  disks: [
    { mount: "/", used: 400 * GiB, total: 999 * GiB },
    { mount: "/veri", used: 1900 * GiB, total: 2000 * GiB },
  ],
  battery_percent: 71,
  top_processes: [
    { pid: 1234, name: "claude", cpu_percent: 45.2, memory: 600 * 2 ** 20 },
    { pid: 99, name: "chromium", cpu_percent: 93, memory: 1.4 * GiB },
  ],
  taken_at: 1_700_000_000_000 + n,
});

const setupStatus = {
  accessibility: false,
  screen_recording: false,
  screen_capture_works: null,
  full_disk_access: false,
  automation: null,
  providers: [
    { provider: "claude", name: "Claude Code", installed: true, version: "2.1.0", signed_in: true },
    { provider: "codex", name: "Codex", installed: false, version: null, signed_in: null },
  ],
  ios_invite_url: "https://example.org/davet",
  paired_devices: 0,
  ready: false,
  managed: true,
  app_path: null,
  platform: "linux",
  git: null,
  restart_needed: true,
  restarting: false,
  restart_tried: false,
};

const kQr =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 5 5" shape-rendering="crispEdges"><path d="M0 0h2v2H0zM3 0h2v2H3zM0 3h2v2H0zM3 3h1v1H3z"/></svg>';
const pairingOffer = () => ({
  uri: "yarrowells://pair?c=ABCD-EFGH",
  code: "ABCD-EFGH",
  expires_at: Date.now() + 240_000,
  qr_svg: kQr,
  computer_name: "ev-bilgisayarı",
  pending: { id: "pd1", device_id: "dev9", name: "Ayşe'nin iPhone'u", platform: "ios", number: null, expires_at: Date.now() + 60_000 },
});
const devices = [
  { id: "d1", name: "İş telefonu", platform: "ios", paired_at: new Date(2026, 0, 5).getTime(), last_seen_at: Date.now(), online: true, role: "full", approval_key_weak: false },
  { id: "d2", name: "Eski iPad", platform: "ipados", paired_at: new Date(2025, 5, 1).getTime(), last_seen_at: Date.now() - 3 * 86_400_000, online: false, role: "view", stale: true },
];

// The scripted peer: what it was asked, and what it answers.
class Peer {
  frames: Frame[] = [];
  route: WebSocketRoute | null = null;
  // Answers the timeline requests after a change number, when a test sets it.
  catchUp: ((frame: Frame) => void) | null = null;
  current = agent();
  offer: Record<string, unknown> = pairingOffer();

  attach(route: WebSocketRoute) {
    this.route = route;
    route.onMessage((text) => this.receive(JSON.parse(String(text)) as Frame));
    this.event({
      type: "hello",
      info: { protocol: 1, version: "1.0.0", hostname: "ev", home_dir: home, started_at: 0, features: [], owner_name: null, push_sender_key: null },
    });
  }
  send(frame: unknown) {
    this.route?.send(JSON.stringify(frame));
  }
  event(event: unknown) {
    this.send({ kind: "event", event });
  }
  reply(frame: Frame, result: unknown) {
    this.send({ kind: "response", id: frame.id, result });
  }
  upsert(patch: Record<string, unknown>) {
    this.current = { ...this.current, ...patch };
    this.event({ type: "agent_upsert", agent: this.current });
  }
  asked(method: string) {
    return this.frames.filter((f) => f.method === method);
  }
  async askedTimes(method: string, count: number) {
    for (const deadline = Date.now() + 10_000; this.asked(method).length < count; await new Promise((r) => setTimeout(r, 20)))
      assert.ok(Date.now() < deadline, `${method} asked ${this.asked(method).length} times, not ${count}`);
  }

  receive(frame: Frame) {
    this.frames.push(frame);
    const p = frame.params;
    if (this.catchUp && p?.after_seq !== undefined) return this.catchUp(frame);
    switch (frame.method) {
      case "agents.list":
        return this.reply(frame, [this.current]);
      case "providers.list":
        return this.reply(frame, [
          { provider: "claude", name: "Claude Code", binary: "claude", installed: true, version: "2", models: [{ id: "sonnet", label: "Sonnet", efforts: ["low", "high"], default_effort: null, is_default: true }], error: null },
        ]);
      // As the service answers: without after_seq the newest page, which has older items
      // before it; with after_seq what came after it; with before_pos the page before it.
      case "timeline.subscribe": {
        const after = p.after_seq as number | undefined;
        if (after === undefined) return this.reply(frame, { items: timeline(), max_seq: nextSeq, has_older: true, has_newer: false });
        return this.reply(frame, { items: [], max_seq: nextSeq, has_older: after > 0, has_newer: false });
      }
      case "timeline.fetch":
        return this.reply(frame, { items: older, max_seq: nextSeq, has_older: false, has_newer: true });
      case "agents.respond": {
        this.reply(frame, {});
        const decision = p.decision as { decision: string };
        const resolution = { decision, resolved_at: 2, by: "user" };
        const resolved = { r1: shellPermission, r2: question, r3: planApproval }[p.request_id as "r1" | "r2" | "r3"](resolution);
        return this.event({ type: "timeline", agent_id: "a1", items: [resolved] });
      }
      case "agents.send":
        this.reply(frame, { queued: true });
        return this.upsert({ queued: [{ id: "qm1", text: p.text, image_count: 0, created_at: 0 }] });
      case "agents.unqueue":
        this.reply(frame, {});
        return this.upsert({ queued: [] });
      case "agents.interrupt":
        this.reply(frame, {});
        return this.upsert({ status: "idle" });
      case "agents.delete":
        return this.reply(frame, {});
      case "system.snapshot":
        return this.reply(frame, snapshot(this.asked("system.snapshot").length));
      case "devices.list":
        return this.reply(frame, devices);
      case "devices.pairing_offer":
        return this.reply(frame, this.offer);
      case "pairing.confirm":
        this.offer = { ...this.offer, pending: null };
        this.reply(frame, {});
        return this.event({ type: "pairing_changed", pending: null });
      case "devices.set_role":
      case "devices.revoke":
        return this.reply(frame, {});
      default:
        return this.reply(frame, []);
    }
  }
}

// Whether the end of the element's text is in view once the element, and its own scrolled
// content, are scrolled to their ends.
const endInView = (element: Locator) =>
  element.evaluate((el) => {
    el.scrollIntoView({ block: "end" });
    el.scrollTop = el.scrollHeight;
    const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let last: Node | null = null;
    for (let node = texts.nextNode(); node; node = texts.nextNode()) if (node.textContent?.trim()) last = node;
    if (!last) return false;
    const end = last.textContent!.trimEnd().length;
    const range = document.createRange();
    range.setStart(last, end - 1);
    range.setEnd(last, end);
    const mark = range.getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return mark.height > 0 && mark.top >= Math.max(box.top, 0) - 1 && mark.bottom <= Math.min(box.bottom, innerHeight) + 1;
  });

let browser: Browser;
const service = new Service();
let context: BrowserContext;
let page: Page;
let csp: string[];
const peer = new Peer();

before(async () => {
  assert.ok(executable, "YW_EXECUTABLE names the built service");
  browser = await launchBrowser();
  await service.setup();
  await service.start();
  assert.ok(await service.hasLogin(), "the service answers its login routes");
  context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "tr-TR" });
  await context.routeWebSocket(/\/ws$/, (route) => peer.attach(route));
  page = await context.newPage();
  // The started application, as the entry page announces it.
  await page.addInitScript(() =>
    addEventListener("yw-panel-started", (event) => {
      (window as unknown as { ywApp: unknown }).ywApp = (event as CustomEvent).detail;
    }),
  );
  csp = await watchCsp(page);
  page.on("pageerror", (error) => csp.push(`page error: ${error.message}`));
  await page.goto(`${service.url}/chat/a1`);
  await page.getByLabel("Parola").fill(kPassword);
  await page.getByRole("button", { name: "Giriş yap" }).click();
  await page.locator(".chat-head").waitFor();
});

after(async () => {
  await context?.close();
  await browser?.close();
  await service.stop();
});

describe("the chat page", () => {
  test("the head line and every item kind, service text shown as text", async (t) => {
    assert.deepEqual(peer.asked("timeline.subscribe").map((f) => f.params), [{ agent_id: "a1" }], "nothing held: the newest page");
    assert.deepEqual(peer.asked("update.get"), [], "a hello without the update feature loads no update status");
    assert.deepEqual(peer.asked("agents.list")[0]?.params, { include_archived: true });
    assert.equal(await page.locator(".chat-head h1").textContent(), "Panel düzeltmesi");
    assert.equal(await page.locator(".chat-head .mono.ellipsis").textContent(), "~/proje/yarro");
    assert.equal(await page.locator(".chat-head .usage").textContent(), "2 tur · 1.500 token · $0.12");
    assert.equal(await page.locator(".access-modes [aria-checked=true]").textContent(), "Onay iste");

    const user = page.locator(".msg-user");
    assert.match((await user.textContent()) ?? "", /Rutinden/);
    assert.equal(await user.locator("b").count(), 0, "markup from the service stays text");
    assert.match((await page.locator(".reasoning-head").textContent()) ?? "", /Düşündü$/);
    assert.equal(await page.locator(".tool-group-title").count(), 1, "two calls in a row form one group");
    const edit = page.locator(".tool", { hasText: "Düzenlendi" });
    assert.match((await edit.locator(".tool-head").textContent()) ?? "", /…\/daemon\/http\/panel\.cpp\+1 −1başarısız/);
    await edit.locator(".tool-head").click();
    assert.equal(await edit.locator(".d-add").last().textContent(), "+yeni");
    assert.equal(await edit.locator(".out.error").textContent(), "yazılamadı");
    // A file written: its content is the change, every line of it added.
    const write = page.locator(".tool", { hasText: "Oluşturuldu" });
    assert.match((await write.locator(".tool-head").textContent()) ?? "", /…\/yarro\/src\/yeni\.txt\+2 −0tamam/);
    await write.locator(".tool-head").click();
    const lines = await write.locator(".diff > div").evaluateAll((all) => all.map((line) => [line.className, line.textContent]));
    assert.deepEqual(lines, [
      ["d-file", `--- a/${home}/proje/yarro/src/yeni.txt`],
      ["d-file", `+++ b/${home}/proje/yarro/src/yeni.txt`],
      ["d-hunk", "@@ -0,0 +1,2 @@"],
      ["d-add", "+birinci satır"],
      ["d-add", "+ikinci satır"],
    ]);
    const shell = page.locator(".tool", { hasText: "ls src" });
    await shell.locator(".tool-head").click();
    assert.match((await shell.locator(".tool-body").textContent()) ?? "", /Çıkış kodu 0/);

    const md = page.locator(".msg-row.assistant .md").first();
    assert.equal(await md.locator("table td").first().textContent(), "panel.cpp");
    assert.equal(await md.locator("a", { hasText: "tıkla" }).getAttribute("href"), "#");
    assert.equal(await md.locator("a", { hasText: "belge" }).getAttribute("href"), "https://example.org/a");

    assert.match((await page.locator(".todo-item.done").textContent()) ?? "", /Oku$/);
    assert.match((await page.locator(".todo-head").textContent()) ?? "", /1\/3/);
    assert.equal(await page.locator(".todo-item.doing").count(), 1);
    assert.match((await page.locator(".turn-end").textContent()) ?? "", /Tur tamamlandı1 dk 23 sn · 1\.000 token · \$0\.05/);
    assert.equal(await page.locator(".notice").textContent(), "Sohbet geçmişi özetlendi (bağlam sıkıştırıldı).");
    assert.equal(await page.locator(".item-error").textContent(), "bir hata oldu");
    const expired = page.locator(".ask-box", { hasText: "Dosya oluşturulsun mu?" });
    assert.equal(await expired.locator(".resolution").textContent(), "Süresi doldu");
    assert.equal(await expired.locator("button").count(), 0);
    assert.equal(await expired.locator(".asking").count(), 0);
    await screenshots(page, "chat");
  });

  test("a command permission answered with İzin ver, then shown as given", async (t) => {
    const box = page.locator(".ask-box", { hasText: "Komut çalıştırılsın mı?" });
    assert.equal(await box.locator(".cmd").textContent(), kLongCommand, "the command whole");
    assert.equal(await box.getByRole("button", { name: "Tamamını göster" }).count(), 0);
    assert.ok(await endInView(box.locator(".cmd")), "the command's end can be seen");
    assert.equal(await box.locator(".asking").textContent(), "İzin istiyor");
    await box.locator(".remember input").check();
    await box.getByRole("button", { name: "İzin ver" }).click();
    await box.locator(".resolution", { hasText: "İzin verildi" }).waitFor();
    assert.equal(await box.locator(".asking").count(), 0);
    assert.deepEqual(peer.asked("agents.respond")[0]?.params, {
      agent_id: "a1",
      request_id: "r1",
      digest: "dg1",
      decision: { decision: "allow", remember: true },
    });
  });

  test("a question answered with a choice and a typed answer", async (t) => {
    const box = page.locator(".ask-box", { hasText: "Hangi dil?" });
    await box.getByLabel("Rust").check();
    await box.getByPlaceholder("Başka bir cevap yaz (isteğe bağlı)").fill("  ikisi de  ");
    await box.getByRole("button", { name: "Yanıtı gönder" }).click();
    await box.locator(".resolution", { hasText: "Yanıtlandı" }).waitFor();
    assert.deepEqual((peer.asked("agents.respond")[1]?.params as { decision: unknown }).decision, {
      decision: "answer",
      answers: [
        ["Hangi dil?", "Rust"],
        ["Hangi dil?", "ikisi de"],
      ],
    });
  });

  test("a plan to approve shown whole, sent back with Düzelt and the change typed", async (t) => {
    const box = page.locator(".ask-box", { hasText: "Plan onayı" });
    const plan = box.locator(".md");
    assert.equal(await box.getByRole("button", { name: "Tamamını göster" }).count(), 0);
    assert.equal(await plan.locator("p").count(), 141, "every step of the plan");
    assert.equal(await plan.locator("p").last().textContent(), "Son adım: sürümü yayımla.");
    assert.ok(await endInView(plan), "the plan's end can be seen");
    await box.getByPlaceholder("Değiştirmesini istediğin bir şey varsa yaz (isteğe bağlı)").fill("  önce testleri yaz  ");
    await box.getByRole("button", { name: "Düzelt" }).click();
    await box.locator(".resolution", { hasText: "Reddedildi" }).waitFor();
    assert.deepEqual(peer.asked("agents.respond").at(-1)?.params, {
      agent_id: "a1",
      request_id: "r3",
      digest: "dg3",
      decision: { decision: "deny", message: "önce testleri yaz", interrupt: false },
    });
  });

  test("a message queued while running, unqueued, then an interrupt", async (t) => {
    peer.upsert({ status: "running" });
    const box = page.locator(".composer textarea");
    await page.locator(".working", { hasText: "Çalışıyor…" }).waitFor();
    assert.equal(await box.getAttribute("placeholder"), "Sıraya mesaj ekle…");
    assert.equal(await page.locator(".composer-bar .hint").textContent(), "Enter sıraya ekler");
    await box.fill("Sonra testleri çalıştır");
    await box.press("Shift+Enter");
    await box.type("lütfen");
    await box.press("Enter");
    await page.locator(".queue-head", { hasText: "Sırada 1 mesaj" }).waitFor();
    const sent = peer.asked("agents.send")[0]!.params;
    assert.equal(sent.text, "Sonra testleri çalıştır\nlütfen");
    assert.match(String(sent.client_message_id), /^msg-/);
    assert.equal(await box.inputValue(), "", "the composer clears once sent");
    assert.equal(await page.locator(".queue-head button").textContent(), "Durdur ve şimdi gönder");
    await page.getByRole("button", { name: "Kaldır" }).click();
    await page.locator(".queue").waitFor({ state: "detached" });
    assert.deepEqual(peer.asked("agents.unqueue")[0]?.params, { agent_id: "a1", message_id: "qm1" });
    await page.getByRole("button", { name: "Durdur" }).click();
    await page.locator(".working").waitFor({ state: "detached" });
    assert.equal(peer.asked("agents.interrupt").length, 1);
  });

  test("Enter while an input method composes sends nothing", async (t) => {
    const before = peer.asked("agents.send").length;
    const box = page.locator(".composer textarea");
    await box.fill("ş");
    await box.dispatchEvent("keydown", { key: "Enter", isComposing: true, bubbles: true });
    await page.waitForTimeout(200);
    assert.equal(peer.asked("agents.send").length, before);
    assert.equal(await box.inputValue(), "ş");
    await box.fill("");
  });

  test("error toasts over the composer let its send button be clicked and read", async (t) => {
    const before = peer.asked("agents.send").length;
    await page.evaluate(() => {
      const app = (window as unknown as { ywApp: { toast(text: string, error: boolean): void } }).ywApp;
      for (const text of ["unknown method devices.list", "unknown method update.get", "choose a project folder: / is too broad for an agent"])
        app.toast(text, true);
    });
    await page.locator(".composer textarea").fill("Bir de README'yi oku");
    const send = page.locator(".composer").getByRole("button", { name: "Gönder", exact: true });
    const button = (await send.boundingBox())!;
    const toasts = await page.locator(".toast.error").evaluateAll((all) => all.map((toast) => toast.getBoundingClientRect().toJSON()));
    const x = button.x + button.width / 2;
    const y = button.y + button.height / 2;
    const over = toasts.find((box) => x >= box.left && x <= box.right && y >= box.top && y <= box.bottom);
    assert.ok(over, "a toast lies over the send button");
    // A toast drawn over the page hides what is under it.
    const background = await page.locator(".toast.error").first().evaluate((toast) => getComputedStyle(toast).backgroundColor);
    assert.doesNotMatch(background, /rgba\(.*, 0\.\d+\)$/, `toast background ${background}`);
    await page.mouse.click(x, y);
    await peer.askedTimes("agents.send", before + 1);
    assert.equal(peer.asked("agents.send").length, before + 1, "the click reached the button");
    peer.upsert({ queued: [] });
  });

  test("older items are paged in at the top", async (t) => {
    await page.getByRole("button", { name: "Daha eski mesajları göster" }).click();
    await page.locator(".msg-user", { hasText: "eski mesaj 0" }).waitFor();
    assert.deepEqual(peer.asked("timeline.fetch")[0]?.params, { agent_id: "a1", before_pos: 10, limit: 200 });
    assert.equal(await page.locator(".load-older").count(), 0);
    const texts = await page.locator(".msg-user").allTextContents();
    assert.match(texts[0]!, /eski mesaj 0/);
    assert.match(texts.at(-1)!, /Merhaba/);
  });

  test("deleting asks first and sends nothing when declined", async (t) => {
    page.once("dialog", (dialog) => {
      assert.equal(dialog.message(), "Bu sohbet ve tüm geçmişi silinsin mi?");
      void dialog.dismiss();
    });
    await page.getByRole("button", { name: "Diğer" }).click();
    await page.getByRole("menuitem", { name: "Sil" }).click();
    await page.waitForTimeout(200);
    assert.equal(peer.asked("agents.delete").length, 0);
  });

  test("a reconnect catches up from each page's own end, whatever came in live meanwhile", async (t) => {
    // Stored while the panel was away, two to a page; the newest also comes in live before the
    // first page. The socket drops again before the first catch-up page is answered, and the
    // next one is refused at first, the service being busy.
    const userItem = (id: string, pos: number, seq: number, text: string) => ({
      ...item(id, pos, { type: "user_message", text, image_count: 0, source: null }),
      seq,
    });
    const stored = [0, 1, 2, 3, 4].map((i) => userItem(`gap${i}`, 60 + i, 200_001 + i, `kaçırılan ${i}`));
    const latest = userItem("live1", 70, 200_010, "canlı gelen");
    stored.push(latest);
    const from = peer.frames.length;
    let subscribes = 0;
    let fetches = 0;
    peer.catchUp = (frame) => {
      if (frame.method === "timeline.subscribe" && subscribes++ === 0) peer.event({ type: "timeline", agent_id: "a1", items: [latest] });
      if (frame.method === "timeline.fetch" && ++fetches === 1) return void peer.route!.close();
      if (frame.method === "timeline.fetch" && fetches === 2)
        return peer.send({ kind: "error", id: frame.id, error: { code: "unavailable", message: "the service is busy sending other replies; try again" } });
      const newer = stored.filter((i) => i.seq > (frame.params.after_seq as number));
      peer.reply(frame, { items: newer.slice(0, 2), max_seq: latest.seq, has_older: true, has_newer: newer.length > 2 });
    };
    await peer.route!.close();
    await page.locator(".msg-user", { hasText: "kaçırılan 4" }).waitFor({ timeout: 15_000 });
    peer.catchUp = null;
    const asked = peer.frames.slice(from).filter((f) => f.params?.after_seq !== undefined);
    assert.ok((asked[0]?.params.after_seq as number) < stored[0]!.seq, JSON.stringify(asked[0]));
    assert.deepEqual(
      asked.slice(1).map((f) => [f.method, f.params.after_seq]),
      [
        ["timeline.fetch", stored[1]!.seq],
        ["timeline.subscribe", stored[1]!.seq],
        ["timeline.fetch", stored[3]!.seq],
        ["timeline.fetch", stored[3]!.seq],
      ],
    );
    const texts = await page.locator(".msg-user").allTextContents();
    assert.deepEqual(texts.slice(-6), ["kaçırılan 0", "kaçırılan 1", "kaçırılan 2", "kaçırılan 3", "kaçırılan 4", "canlı gelen"]);
  });

  test("10,000 deltas stream into one message at a steady frame rate", async (t) => {
    const streamed = item("s1", 40, { type: "assistant_message", text: "", streaming: true });
    peer.event({ type: "timeline", agent_id: "a1", items: [streamed] });
    await page.locator(".md.streaming").waitFor();
    await page.evaluate(() => {
      const w = window as unknown as { ywFrames: number[]; ywFrameStop: boolean };
      w.ywFrames = [];
      w.ywFrameStop = false;
      let last = performance.now();
      const tick = (now: number) => {
        w.ywFrames.push(now - last);
        last = now;
        if (!w.ywFrameStop) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    // The deltas are applied inside the page as the socket hands them on, 50 every 4 ms, so
    // that the figure is the panel's own cost and not the test's relay.
    const result = await page.evaluate(async () => {
      const app = (window as unknown as { ywApp: { apply(event: unknown): void } }).ywApp;
      const words = ["çiçek ", "ağaç ", "gölge ", "ışık ", "\n\n", "**güçlü** ", "`kod` "];
      const encoder = new TextEncoder();
      let offset = 0;
      for (let i = 0; i < 10_000; i++) {
        const delta = words[i % words.length]!;
        app.apply({ type: "text_delta", agent_id: "a1", item_id: "s1", seq: 5000 + i, offset, delta });
        offset += encoder.encode(delta).length;
        if (i % 50 === 49) await new Promise((r) => setTimeout(r, 4));
      }
      return offset;
    });
    const offset = result;
    const started = Date.now();
    await page.waitForFunction(
      () => (document.querySelector(".md.streaming")?.textContent?.length ?? 0) >= 44_000 && document.querySelector(".md.streaming")!.textContent!.trimEnd().endsWith("ışık"),
      null,
      { timeout: 60_000 },
    );
    const settleMs = Date.now() - started;
    const frames = await page.evaluate(() => {
      const w = window as unknown as { ywFrames: number[]; ywFrameStop: boolean };
      w.ywFrameStop = true;
      return w.ywFrames.slice(1);
    });
    const sorted = [...frames].sort((a, b) => a - b);
    const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
    const figure = {
      deltas: 10_000,
      bytes: offset,
      settle_ms_after_last_delta: settleMs,
      frames: frames.length,
      frame_ms_median: Number(at(0.5).toFixed(1)),
      frame_ms_p95: Number(at(0.95).toFixed(1)),
      frame_ms_max: Number((sorted.at(-1) ?? 0).toFixed(1)),
    };
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, "stream-frames.json"), JSON.stringify(figure, null, 2) + "\n");
    t.diagnostic(JSON.stringify(figure));
    // The final item replaces the streamed text.
    peer.event({ type: "timeline", agent_id: "a1", items: [{ ...streamed, seq: 99_999, kind: { type: "assistant_message", text: "bitti", streaming: false } }] });
    await page.locator(".msg-row.assistant .md p", { hasText: /^bitti$/ }).waitFor();
    assert.equal(await page.locator(".md.streaming").count(), 0);
    assert.ok(frames.length > 0 && figure.frame_ms_median < 200, `the page kept drawing: ${JSON.stringify(figure)}`);
  });

  test("the system page: gauges, storage, processes, polled every 3 seconds", async (t) => {
    await page.locator(".nav a", { hasText: "Sistem" }).click();
    await page.locator(".gauges").waitFor();
    const before = peer.asked("system.snapshot").length;
    assert.equal(await page.locator(".machine-page .sub").textContent(), "ev-bilgisayarı · Debian GNU/Linux 12 · 2 gündür açık");
    const cpu = page.locator('[data-gauge="cpu"]');
    assert.match((await cpu.getAttribute("class")) ?? "", /\bwarm\b/);
    assert.match((await cpu.textContent()) ?? "", /İşlemci75%.*8 çekirdekyük 1,52/);
    assert.match((await page.locator('[data-gauge="memory"]').textContent()) ?? "", /11,2 \/ 16,0 GB.*%70 kullanımda/);
    assert.match((await page.locator('[data-gauge="battery"]').textContent()) ?? "", /Pil71%/);
    assert.deepEqual(await page.locator(".disk-row .muted").allTextContents(), ["400 / 999 GB", "1,9 / 2,0 TB"]);
    assert.match((await page.locator(".disk-row .bar").last().getAttribute("class")) ?? "", /\bhot\b/);
    assert.match((await page.locator(".proc", { hasText: "chromium" }).textContent()) ?? "", /pid 99.*93,0%.*1,4 GB/);
    await page.waitForTimeout(6_500);
    const polls = peer.asked("system.snapshot").length - before;
    assert.ok(polls >= 2 && polls <= 3, `${polls} snapshots in 6.5 s`);
    assert.ok((await page.locator(".spark polyline").count()) === 1, "the sparkline draws the recent values");
    await screenshots(page, "system");
    // Leaving the page ends the polling.
    await page.locator(".nav a", { hasText: "Ajanlar" }).click();
    const left = peer.asked("system.snapshot").length;
    await page.waitForTimeout(3_500);
    assert.equal(peer.asked("system.snapshot").length, left);
  });

  test("the setup page: live status, provider rows, restart guidance", async (t) => {
    const actions: unknown[] = [];
    await page.route("**/api/setup/status", (route) => route.fulfill({ json: setupStatus }));
    await page.route("**/api/setup/action", (route) => {
      actions.push(route.request().postDataJSON());
      return route.fulfill({ status: 204 });
    });
    await page.locator(".nav a", { hasText: "Kurulum" }).click();
    await page.locator(".setup .live", { hasText: "Durum canlı" }).waitFor();
    assert.equal(await page.locator(".setup-progress > span").textContent(), "1 / 2 hazır");
    const claude = page.locator(".setup-row", { hasText: "Claude Code" });
    assert.equal(await claude.locator(".pill").textContent(), "Kurulu 2.1.0");
    assert.equal(await claude.locator(".command").textContent(), "npm install -g @anthropic-ai/claude-code");
    assert.match((await claude.textContent()) ?? "", /Terminal'de bir kez çalıştırıp giriş yap:/);
    assert.equal(await page.locator(".setup-row", { hasText: "Codex" }).locator(".pill").textContent(), "Kurulu değil");
    assert.equal(await page.locator(".setup").getByText("macOS izinleri").count(), 0, "no macOS rows elsewhere");
    await page.getByRole("button", { name: "Yeniden başlat" }).click();
    await page.locator(".toast", { hasText: "Yarro Wells yeniden başlatılıyor" }).waitFor();
    assert.deepEqual(actions, [{ action: "restart" }]);
    await screenshots(page, "setup");
    await page.unroute("**/api/setup/status");
    await page.unroute("**/api/setup/action");
  });

  test("the devices page: a waiting phone without a number, confirmed; paired phones", async (t) => {
    await page.locator(".nav a", { hasText: "Cihazlar" }).click();
    await page.getByAltText("Eşleştirme QR kodu").waitFor();
    assert.equal(await page.locator(".pair-code-head .code-text").textContent(), "ABCD-EFGH");
    assert.equal(await page.locator(".pair-addr").textContent(), "ev-bilgisayarı");
    assert.match((await page.locator(".pair-timer-row").textContent()) ?? "", /^[34]:\d\d$/);
    const waiting = page.locator(".pair-code-block");
    assert.match((await waiting.textContent()) ?? "", /Bu telefon eşleşmek istiyor\..*Ayşe'nin iPhone'u.*Telefon bu kodu gösteremiyor\. Cihazın adını doğrula\./);
    assert.equal(await waiting.locator(".pair-code").count(), 0);

    const online = page.locator('.device-row[data-device="d1"]');
    assert.equal(await online.locator(".device-seen").textContent(), "Şu an bağlı");
    assert.match((await online.locator(".device-key").textContent()) ?? "", /Biyometrik onay/);
    assert.equal(await online.locator(".device-paired").textContent(), "Eşleştirildi: 05.01.2026");
    assert.equal(await online.locator(".dot").getAttribute("class"), "dot on");
    const stale = page.locator('.device-row[data-device="d2"]');
    assert.equal(await stale.locator(".device-seen").textContent(), "Son görülme: 3 gün önce · 90 gündür bağlanmadı");
    assert.match((await stale.locator(".device-key").textContent()) ?? "", /Onay anahtarı yok/);
    assert.equal(await stale.getByLabel("Cihaz rolü").inputValue(), "view");
    await screenshots(page, "devices-paired");

    const roles = peer.asked("devices.set_role").length;
    await stale.getByLabel("Cihaz rolü").selectOption("approve");
    await peer.askedTimes("devices.set_role", roles + 1);
    assert.deepEqual(peer.asked("devices.set_role").at(-1)?.params, { id: "d2", role: "approve" });
    page.once("dialog", (dialog) => {
      assert.match(dialog.message(), /^Bu telefonun oturumu kapatılsın mı\?/);
      void dialog.dismiss();
    });
    await stale.getByRole("button", { name: "Oturumu kapat" }).click();
    await page.waitForTimeout(200);
    assert.equal(peer.asked("devices.revoke").length, 0, "declined: nothing sent");

    // Confirming reads the offer again; the code that phone used is shown as used.
    const reads = peer.asked("devices.pairing_offer").length;
    await waiting.getByRole("button", { name: "Telefonu onayla" }).click();
    await waiting.waitFor({ state: "detached" });
    assert.deepEqual(peer.asked("pairing.confirm").at(-1)?.params, { id: "pd1" });
    await page.locator(".qr-used", { hasText: "Kod kullanıldı" }).waitFor();
    assert.ok(peer.asked("devices.pairing_offer").length > reads);
    peer.offer = { ...pairingOffer(), code: "WXYZ-2345", pending: null };
    await page.getByRole("button", { name: "Yeni kod" }).click();
    await page.locator(".pair-code-head .code-text", { hasText: "WXYZ-2345" }).waitFor();
    assert.deepEqual(peer.asked("devices.pairing_offer").at(-1)?.params, { refresh: true, setup: false });
    assert.equal(await page.locator(".qr-used").count(), 0);
    await page.evaluate(() => Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("no")) } }));
    await page.getByRole("button", { name: "Bağlantıyı kopyala" }).click();
    await page.locator(".toast.error", { hasText: "Kopyalanamadı" }).waitFor();
  });

  test("no CSP violation", (t) => {
    assert.deepEqual(csp, []);
  });
});
