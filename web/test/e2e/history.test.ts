// Long chats in Chromium against the running service, their history made by the fake agent as
// `claude`: a chat of 2,000 small messages opens at its newest page, pages older ones in above
// the reader's place and, after a reconnect, catches up from what it holds; a chat of 1,000
// messages of 50 KB, half of them one unbroken run, opens at its newest page with each long
// text drawn in part until asked for whole; a chat whose agent writes fast, cut off while it
// writes, shows every message once it is back; a chat of tool calls, whose rows are smaller
// than a page's first guess, keeps the reader's place as older pages come in.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import type { Browser, BrowserContext, Page } from "playwright-core";

import { exposeApp, historyScript, messageText, requestOn, seedChat, signIn, turnEnded, type BashCall } from "./history";
import { executable, launchBrowser, Service, watchCsp } from "./service";

type Sent = { id: number; method: string; params: Record<string, unknown>; at: number; socket: number };
type Page1 = { items: { id: string; seq: number; pos: number; kind: { type: string } }[]; max_seq: number; has_older: boolean; has_newer: boolean };

const kSmall = 2_000;
const kMore = 1_000;
const kLarge = 1_000;
const kBusy = 3_000;
const kCutAt = 50;
const kStoredAt = 1_300;
const kToolRuns = 475;

let browser: Browser;
const service = new Service();
let seeder: BrowserContext;
let seedPage: Page;
let context: BrowserContext;
let page: Page;
let csp: string[];
let scriptFile = "";
let longChat = "";
const sent: Sent[] = [];
const answers = new Map<number, unknown>();
const refused = new Set<number>();
// The frames the page saw, counted in order either way, and when `timeline` events came on
// which of its sockets.
let frames = 0;
let sockets = 0;
const live: { agentId: string; at: number; socket: number }[] = [];

const asked = (method: string, agentId: string) => sent.filter((f) => f.method === method && f.params.agent_id === agentId);
// The page a request was answered with, or null when the service refused it.
const outcomeOf = async (frame: Sent): Promise<Page1 | null> => {
  for (const deadline = Date.now() + 60_000; Date.now() < deadline; await new Promise((r) => setTimeout(r, 50))) {
    if (answers.has(frame.id)) return answers.get(frame.id) as Page1;
    if (refused.has(frame.id)) return null;
  }
  throw new Error(`no answer to ${frame.method} ${frame.id}`);
};
const answerOf = async (frame: Sent): Promise<Page1> => {
  const page = await outcomeOf(frame);
  assert.ok(page, `${frame.method} ${frame.id} was refused`);
  return page;
};

// The assistant messages' first lines as the chat shows them, in order.
const shownMessages = () =>
  page.locator(".msg-row.assistant .md p:first-child").evaluateAll((all) => all.map((p) => p.textContent ?? ""));

// The highest change number the open chat holds.
const heldSeq = (agentId: string) =>
  page.evaluate((id) => {
    const app = (window as unknown as { ywApp: { timelines: Map<string, { timeline: { maxSeq: number } }> } }).ywApp;
    return app.timelines.get(id)!.timeline.maxSeq;
  }, agentId);

// Cut off: offline, so that no new socket opens until the page is online again, and the socket
// closed. Offline, its close handshake may not finish while frames come in, so the panel is
// told at once, as a dropped network would tell it later.
async function cutOff(): Promise<void> {
  await context.setOffline(true);
  await page.evaluate(() => {
    const app = window as unknown as { ywApp: { connection: { socket: WebSocket } } };
    const socket = app.ywApp.connection.socket;
    socket.close();
    socket.onclose?.(new CloseEvent("close"));
  });
  await page.locator(".host-status", { hasText: "Bağlantı yok" }).waitFor();
}

// On each socket, the catch-up pages of the chat asked for after its subscription wait in the
// page, as behind a slow uplink, until one of its live items has come in there: the catch-up
// then goes on with live items merged, however fast the service answers. Ended by `ywUnhold`.
const holdCatchUp = (agentId: string) =>
  page.evaluate((id) => {
    const send = WebSocket.prototype.send;
    type Hold = { subscribed: boolean; live: boolean; held: string[] };
    const sockets = new WeakMap<WebSocket, Hold>();
    (window as unknown as { ywUnhold(): void }).ywUnhold = () => {
      WebSocket.prototype.send = send;
    };
    WebSocket.prototype.send = function (this: WebSocket, data) {
      let socket = sockets.get(this);
      if (!socket) {
        const state: Hold = { subscribed: false, live: false, held: [] };
        sockets.set(this, (socket = state));
        this.addEventListener("message", (event) => {
          const frame = JSON.parse(String(event.data)) as { event?: { type: string; agent_id?: string } };
          if (!state.subscribed || state.live || frame.event?.type !== "timeline" || frame.event.agent_id !== id) return;
          state.live = true;
          for (const held of state.held.splice(0)) send.call(this, held);
        });
      }
      if (typeof data === "string" && !socket.live) {
        const frame = JSON.parse(data) as { method?: string; params?: { agent_id?: string; after_seq?: number } };
        const ours = frame.params?.agent_id === id;
        if (ours && frame.method === "timeline.subscribe") socket.subscribed = true;
        else if (socket.subscribed && (socket.held.length > 0 || (ours && frame.method === "timeline.fetch" && frame.params?.after_seq !== undefined))) {
          socket.held.push(data);
          return;
        }
      }
      send.call(this, data);
    };
  }, agentId);

const openChat = (agentId: string) =>
  page.evaluate((path) => {
    history.pushState(null, "", path);
    dispatchEvent(new PopStateEvent("popstate"));
  }, `/chat/${agentId}`);

// Whether the element lies within the timeline's visible part.
const inView = (selector: string) =>
  page.evaluate((selector) => {
    const el = [...document.querySelectorAll(selector)].at(-1);
    const view = document.querySelector(".timeline")!.getBoundingClientRect();
    const box = el?.getBoundingClientRect();
    return !!box && box.bottom > view.top && box.top < view.bottom;
  }, selector);

before(async () => {
  assert.ok(executable, "YW_EXECUTABLE names the built service");
  browser = await launchBrowser();
  await service.setup();
  scriptFile = service.installAgentScripts("");
  mkdirSync(join(service.home, "proje"), { recursive: true });
  await service.start();
  seeder = await browser.newContext();
  seedPage = await seeder.newPage();
  await exposeApp(seedPage);
  await signIn(seedPage, service);
  const first = Array.from({ length: kSmall }, (_, i) => messageText(i + 1, 2_000));
  const second = Array.from({ length: kMore }, (_, i) => messageText(kSmall + i + 1, 2_000));
  longChat = await seedChat(seedPage, scriptFile, historyScript([first, second]), {
    cwd: join(service.home, "proje"),
    title: "Uzun sohbet",
    prompt: "Geçmişi doldur",
    lastText: `İleti ${kSmall}.`,
  });

  context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "tr-TR" });
  page = await context.newPage();
  csp = await watchCsp(page);
  page.on("pageerror", (error) => csp.push(`page error: ${error.message}`));
  await exposeApp(page);
  page.on("websocket", (ws) => {
    const socket = ++sockets;
    ws.on("framesent", (frame) => {
      const request = JSON.parse(String(frame.payload)) as Sent;
      if (request.method) sent.push({ ...request, at: frames++, socket });
    });
    ws.on("framereceived", (frame) => {
      const reply = JSON.parse(String(frame.payload)) as {
        id?: number;
        kind: string;
        result?: unknown;
        event?: { type: string; agent_id?: string };
      };
      if (reply.kind === "response" && reply.id !== undefined) answers.set(reply.id, reply.result);
      if (reply.kind === "error" && reply.id !== undefined) refused.add(reply.id);
      if (reply.event?.type === "timeline") live.push({ agentId: reply.event.agent_id ?? "", at: frames++, socket });
    });
  });
  await signIn(page, service, `/chat/${longChat}`);
});

after(async () => {
  await context?.close();
  await seeder?.close();
  await browser?.close();
  await service.stop();
});

describe("a long chat against the service", () => {
  test("it opens at its newest page; older pages come in above, the reader's place kept", async () => {
    await page.locator(".msg-row.assistant", { hasText: `İleti ${kSmall}.` }).waitFor({ timeout: 30_000 });
    const [subscribe, ...again] = asked("timeline.subscribe", longChat);
    assert.deepEqual(subscribe?.params, { agent_id: longChat }, "nothing held: no after_seq");
    assert.deepEqual(again, []);
    const newest = await answerOf(subscribe!);
    assert.ok(newest.has_older && !newest.has_newer && newest.items.length === 200, JSON.stringify({ ...newest, items: newest.items.length }));
    assert.deepEqual(asked("timeline.fetch", longChat), [], "the newest page alone before the newest message shows");
    await page.waitForFunction(() => {
      const el = document.querySelector(".timeline")!;
      return el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    });
    assert.ok(await inView(".msg-row.assistant"), "the newest message is in view");
    let shown = await shownMessages();
    assert.equal(shown.length, newest.items.filter((i) => i.kind.type === "assistant_message").length);
    assert.equal(shown.at(-1), `İleti ${kSmall}.`);

    // Each page: 200 items before the oldest held, the message read before it stays put.
    for (let pages = 1; ; pages++) {
      const button = page.getByRole("button", { name: "Daha eski mesajları göster" });
      if ((await button.count()) === 0) break;
      assert.ok(pages <= 11, "the pages end");
      const oldest = await page.evaluate((id) => {
        const app = (window as unknown as { ywApp: { timelines: Map<string, { timeline: { first(): { pos: number } } }> } }).ywApp;
        return app.timelines.get(id)!.timeline.first().pos;
      }, longChat);
      await page.evaluate(() => (document.querySelector(".timeline")!.scrollTop = 0));
      const reading = page.locator(".msg-row.assistant").first();
      const text = (await reading.textContent()) ?? "";
      const top = async () => (await reading.boundingBox())!.y;
      const before = await top();
      await button.click();
      const fetch = asked("timeline.fetch", longChat).at(-1)!;
      assert.deepEqual(fetch.params, { agent_id: longChat, before_pos: oldest, limit: 200 });
      await answerOf(fetch);
      await page.waitForFunction((n) => document.querySelectorAll(".msg-row.assistant").length > n, shown.length);
      const kept = page.locator(".msg-row.assistant", { hasText: text.slice(0, 40) }).first();
      assert.ok(Math.abs((await kept.boundingBox())!.y - before) <= 2, `page ${pages}: the message read moved from ${before} to ${(await kept.boundingBox())!.y}`);
      shown = await shownMessages();
    }
    assert.deepEqual(
      shown,
      Array.from({ length: kSmall }, (_, i) => `İleti ${i + 1}.`),
      "every message once, in order",
    );
    assert.match((await page.locator(".msg-user").first().textContent()) ?? "", /Geçmişi doldur/);
  });

  test("a reconnect subscribes after the held max_seq and fetches what it missed 500 at a time", async () => {
    const held = await heldSeq(longChat);
    const from = sent.length;
    // Cut off while the agent takes another turn.
    await cutOff();
    await requestOn(seedPage, "agents.send", { agent_id: longChat, text: "Devam et", images: [], client_message_id: "msg-devam" });
    await turnEnded((m, p) => requestOn(seedPage, m, p), longChat, `İleti ${kSmall + kMore}.`);
    await context.setOffline(false);
    await page.locator(".msg-row.assistant", { hasText: `İleti ${kSmall + kMore}.` }).waitFor({ timeout: 60_000 });

    const since = (method: string) => sent.slice(from).filter((f) => f.method === method && f.params.agent_id === longChat);
    const [subscribe, ...again] = since("timeline.subscribe");
    assert.deepEqual(subscribe?.params, { agent_id: longChat, after_seq: held });
    assert.deepEqual(again, []);
    let last = await answerOf(subscribe!);
    const fetches = since("timeline.fetch");
    assert.ok(fetches.length >= 2, `${fetches.length} catch-up fetches for ${kMore} new messages`);
    for (const fetch of fetches) {
      assert.ok(last.has_newer, "fetched only while the page before said has_newer");
      assert.deepEqual(fetch.params, { agent_id: longChat, after_seq: Math.max(...last.items.map((i) => i.seq)), limit: 500 });
      last = await answerOf(fetch);
    }
    assert.equal(last.has_newer, false);
    const shown = await shownMessages();
    assert.deepEqual(shown.slice(kSmall - 2), Array.from({ length: kMore + 2 }, (_, i) => `İleti ${kSmall - 1 + i}.`));
    assert.equal(shown.length, kSmall + kMore);
  });

  test("1,000 messages of 50 KB: the newest page shows, long texts in part until asked for whole", async () => {
    const texts = Array.from({ length: kLarge }, (_, i) => messageText(i + 1, 50_000, i % 2 === 1));
    const large = await seedChat(seedPage, scriptFile, historyScript([texts]), {
      cwd: join(service.home, "proje"),
      title: "Büyük iletiler",
      prompt: "Büyük geçmiş",
      lastText: `İleti ${kLarge}.`,
    });
    await openChat(large);
    const newest = page.locator(".msg-row.assistant", { hasText: `İleti ${kLarge}.` });
    await newest.waitFor({ timeout: 60_000 });
    const [subscribe, ...again] = asked("timeline.subscribe", large);
    assert.deepEqual(subscribe?.params, { agent_id: large });
    assert.deepEqual(again, [], "subscribed once: the socket held while the page was drawn");
    const first = await answerOf(subscribe!);
    assert.ok(first.has_older && first.items.length < 60, `the newest page: ${first.items.length} items`);
    assert.deepEqual(asked("timeline.unsubscribe", longChat).length, 1, "the chat left was unsubscribed");
    await page.waitForFunction(() => {
      const el = document.querySelector(".timeline")!;
      return el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    });
    assert.ok(await inView(".msg-row.assistant"), "the newest message is in view");

    // The newest message is an unbroken run: it wraps within the column, and is drawn whole
    // on demand.
    const md = newest.locator(".md");
    const drawn = (await md.textContent()) ?? "";
    assert.ok(drawn.length < 10_000, `drawn in part: ${drawn.length} characters`);
    const whole = newest.getByRole("button", { name: "Tamamını göster" });
    await whole.click();
    await page.waitForFunction((n) => (document.querySelectorAll(".msg-row.assistant .md").item(n)?.textContent?.length ?? 0) >= 50_000, (await page.locator(".msg-row.assistant .md").count()) - 1);
    assert.equal(await whole.count(), 0);
    assert.equal((await md.textContent())?.replace(/\s/g, ""), texts.at(-1)!.replace(/\s/g, ""));
    const fits = await md.evaluate((el) => el.scrollWidth <= el.clientWidth + 1);
    assert.ok(fits, "the unbroken run wraps within the column");
    assert.equal(await page.locator(".host-status", { hasText: "Bağlı" }).count(), 1);
    assert.deepEqual(asked("timeline.subscribe", large).length, 1, "no reconnection");
  });

  test("cut off while the agent writes fast, the chat catches up with every message", async () => {
    // The agent stops after message kCutAt until the page is cut off, and after kStoredAt until
    // the page has subscribed again, so that the rest of the turn is written while it catches up.
    const cutGate = join(service.home, "gate-cut");
    const onlineGate = join(service.home, "gate-online");
    const chat = await seedChat(
      seedPage,
      scriptFile,
      historyScript([
        [messageText(1, 200)],
        {
          texts: Array.from({ length: kBusy }, (_, i) => messageText(i + 2, 200)),
          pace: { every: 10, seconds: 0.03 },
          waits: [
            { after: kCutAt - 1, file: cutGate },
            { after: kStoredAt - 1, file: onlineGate },
          ],
        },
      ]),
      { cwd: join(service.home, "proje"), title: "Hızlı ajan", prompt: "Başla", lastText: "İleti 1." },
    );
    await openChat(chat);
    await page.locator(".msg-row.assistant", { hasText: "İleti 1." }).waitFor({ timeout: 60_000 });
    await requestOn(seedPage, "agents.send", { agent_id: chat, text: "Hızlı yaz", images: [], client_message_id: "msg-hizli" });
    await page.locator(".msg-row.assistant", { hasText: `İleti ${kCutAt}.` }).waitFor({ timeout: 60_000 });

    await cutOff();
    const from = sent.length;
    const held = await heldSeq(chat);
    await holdCatchUp(chat);
    writeFileSync(cutGate, "");
    // Offline until the chat lacks more than a page of the subscription and one of the catch-up.
    for (const deadline = Date.now() + 120_000; ; await new Promise((r) => setTimeout(r, 50))) {
      const newest = (await requestOn(seedPage, "timeline.fetch", { agent_id: chat, limit: 1 })) as Page1 & { items: { kind: { text?: string } }[] };
      if (newest.items[0]?.kind.text?.startsWith(`İleti ${kStoredAt}.`)) break;
      assert.ok(Date.now() < deadline, `stored since the cut: ${JSON.stringify(newest.items[0]?.kind)}`);
    }
    const missed = (await requestOn(seedPage, "timeline.fetch", { agent_id: chat, after_seq: held, limit: 1_000 })) as Page1;
    assert.ok(missed.has_newer, `${missed.items.length} items stored since the cut`);
    await context.setOffline(false);
    // Subscribed again: what the agent writes from now on comes in live on that socket.
    for (const deadline = Date.now() + 120_000; ; await new Promise((r) => setTimeout(r, 50))) {
      const subscribe = sent.slice(from).filter((f) => f.method === "timeline.subscribe" && f.params.agent_id === chat).at(-1);
      if (subscribe && answers.has(subscribe.id)) break;
      assert.ok(Date.now() < deadline, "the page subscribes again");
    }
    writeFileSync(onlineGate, "");
    await turnEnded((m, p) => requestOn(seedPage, m, p), chat, `İleti ${kBusy + 1}.`);
    // The page draws what came in live behind the service's pace; a catch-up page may come
    // after the last item did.
    await page.locator(".msg-row.assistant", { hasText: `İleti ${kBusy + 1}.` }).waitFor({ timeout: 180_000 });
    const pages = () =>
      sent.slice(from).filter((f) => f.params.agent_id === chat && (f.method === "timeline.subscribe" || f.method === "timeline.fetch"));
    for (const deadline = Date.now() + 120_000; ; await new Promise((r) => setTimeout(r, 100))) {
      const last = answers.get(pages().at(-1)!.id) as Page1 | undefined;
      if (last && !last.has_newer) break;
      assert.ok(Date.now() < deadline, "the catch-up ends");
    }
    assert.deepEqual(
      await shownMessages(),
      Array.from({ length: kBusy + 1 }, (_, i) => `İleti ${i + 1}.`),
      "every message once, in order",
    );

    // Each subscription is followed by its catch-up pages on its socket; a socket the service
    // drops for lagging behind starts another, and a page it refuses, busy with other replies,
    // is asked for again.
    const asks = pages();
    assert.equal(asks[0]?.method, "timeline.subscribe");
    assert.deepEqual(asks[0].params, { agent_id: chat, after_seq: held });
    let raced = 0;
    let start = asks[0];
    for (const [i, ask] of asks.entries()) {
      if (ask.method === "timeline.subscribe") {
        start = ask;
        continue;
      }
      const before = asks[i - 1]!;
      assert.equal(before.socket, ask.socket, "a catch-up page follows a page on its own socket");
      const last = await outcomeOf(before);
      if (!last) {
        assert.deepEqual(ask.params, before.params, "a refused page is asked for again");
        continue;
      }
      assert.ok(last.has_newer, "fetched only while the page before said has_newer");
      assert.deepEqual(ask.params, { agent_id: chat, after_seq: Math.max(...last.items.map((i) => i.seq)), limit: 500 });
      raced += live.filter((e) => e.socket === ask.socket && e.agentId === chat && e.at > start.at && e.at < ask.at).length;
    }
    assert.ok(raced > 0, "live items came in while the chat caught up");
    await page.evaluate(() => (window as unknown as { ywUnhold(): void }).ywUnhold());
  });

  test("3,800 items of tool calls: each older page comes in above the row read, which stays put", async () => {
    // Runs of seven Bash calls, each followed by a text.
    const entries: (string | BashCall)[] = [];
    for (let run = 1; run <= kToolRuns; run++) {
      for (let call = 1; call <= 7; call++) entries.push({ command: `ls /srv/kuyu-${run}-${call}`, output: `dosya-${run}-${call}` });
      entries.push(`Koşu ${run} bitti.`);
    }
    const chat = await seedChat(seedPage, scriptFile, historyScript([entries]), {
      cwd: join(service.home, "proje"),
      title: "Araçlar",
      prompt: "Araçları çalıştır",
      lastText: `Koşu ${kToolRuns} bitti.`,
    });
    await openChat(chat);
    await page.locator(".msg-row.assistant", { hasText: `Koşu ${kToolRuns} bitti.` }).waitFor({ timeout: 60_000 });

    // The first row wholly in view, named by its text, and where it is.
    const topRow = () =>
      page.evaluate(() => {
        const view = document.querySelector(".timeline")!.getBoundingClientRect();
        for (const row of document.querySelectorAll(".timeline .tool .target, .timeline .msg-row.assistant .md p")) {
          const box = row.getBoundingClientRect();
          if (box.top >= view.top) return { text: row.textContent ?? "", y: box.top };
        }
        return null;
      });
    const rowY = (text: string) =>
      page.evaluate((text) => {
        const rows = document.querySelectorAll(".timeline .tool .target, .timeline .msg-row.assistant .md p");
        const row = [...rows].find((r) => r.textContent === text);
        return row ? row.getBoundingClientRect().top : null;
      }, text);
    // Two frames after the first chunk is drawn: what it draws has been laid out and answered.
    const settled = async () => {
      await page.waitForFunction(() => document.querySelector(".timeline-chunk > *")!.checkVisibility({ contentVisibilityAuto: true }));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };

    for (let load = 1; load <= 5; load++) {
      await page.evaluate(() => (document.querySelector(".timeline")!.scrollTop = 0));
      await settled();
      const before = (await topRow())!;
      assert.ok(before, "a row is in view");
      const rows = await page.locator(".timeline .tool").count();
      await page.getByRole("button", { name: "Daha eski mesajları göster" }).click();
      await page.waitForFunction((n) => document.querySelectorAll(".timeline .tool").length > n, rows);
      await settled();
      const after = await rowY(before.text);
      assert.ok(after !== null && Math.abs(after - before.y) <= 2, `load ${load}: ${before.text} moved from ${before.y} to ${after}`);
    }
  });

  test("no CSP violation", () => {
    assert.deepEqual(csp, []);
  });
});
