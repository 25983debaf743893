// The panel in Chromium against the built service, its chats' history made by the fake agent
// as `claude`.
// Opening a long chat: the bytes the panel receives before the chat's newest message is in
// view, the time to it, the longest the page's main thread was held meanwhile, and the tab's
// memory. Two chats: 2,000 messages of about 2 KB, and 1,000 of 50 KB (every other one an
// unbroken run). Each open is measured in a browser of its own, `--runs N` times (default 5).
// A live chat: the page's main-thread time per live item with 200 to 10,000 items held, at
// 10 items a second, the view following the end; and 300 messages a second into a chat of
// 3,000 items for 20 s, how far the page falls behind the service's store. In both, typing
// in the composer and the stop button are timed; each case `--runs N` rounds.
//   panel_bench [--runs N] [--only open|live] [--trace]
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";

import { exposeApp, historyScript, messageText, requestOn, seedChat, signIn, turnEnded } from "../../web/test/e2e/history";
import type { Page } from "playwright-core";

import { artifacts, executable, launchBrowser, Service } from "../../web/test/e2e/service";

const at = process.argv.indexOf("--runs");
const runs = (at > 0 && Number(process.argv[at + 1])) || 5;
const only = process.argv.includes("--only") ? process.argv[process.argv.indexOf("--only") + 1] : null;
// The 10-a-second cases traced: their main-thread time split by kind of work (the trace's
// own cost is in their figures).
const trace = process.argv.includes("--trace");

// The resident memory of the largest renderer process (the page's tab) of the browsers this
// program started, in bytes: one browser runs at a time while a chat is opened.
function rendererBytes(): number {
  const parents = new Map<number, number>();
  const renderers: number[] = [];
  for (const entry of readdirSync("/proc")) {
    const pid = Number(entry);
    if (!pid) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      parents.set(pid, Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) renderers.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid: number) => {
    for (let p = parents.get(pid); p; p = parents.get(p)) if (p === process.pid) return true;
    return false;
  };
  let largest = 0;
  for (const pid of renderers.filter(under)) {
    try {
      largest = Math.max(largest, Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0) * 1024);
    } catch {
      // gone meanwhile
    }
  }
  return largest;
}

interface Open {
  ms: number;
  bytes: number;
  requests: string[];
  longestTaskMs: number;
  peakTabMb: number;
}

async function openOnce(service: Service, agentId: string, newest: string): Promise<Open> {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "tr-TR" });
    const page = await context.newPage();
    await exposeApp(page);
    await signIn(page, service);
    let bytes = 0;
    let counting = false;
    const requests: string[] = [];
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    cdp.on("Network.webSocketFrameReceived", (e: { response: { payloadData: string } }) => {
      if (counting) bytes += Buffer.byteLength(e.response.payloadData);
    });
    cdp.on("Network.webSocketFrameSent", (e: { response: { payloadData: string } }) => {
      const method = (JSON.parse(e.response.payloadData) as { method?: string }).method;
      if (counting && method?.startsWith("timeline.")) requests.push(method);
    });
    await page.evaluate(() => {
      const w = window as unknown as { ywLongest: number };
      w.ywLongest = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) w.ywLongest = Math.max(w.ywLongest, entry.duration);
      }).observe({ type: "longtask" });
    });
    let peak = rendererBytes();
    const sampler = setInterval(() => (peak = Math.max(peak, rendererBytes())), 100);
    counting = true;
    const started = performance.now();
    // As a click on the chat's row in the list does.
    await page.evaluate((path) => {
      history.pushState(null, "", path);
      dispatchEvent(new PopStateEvent("popstate"));
    }, `/chat/${agentId}`);
    // In view: drawn, and the timeline scrolled to it.
    await page.waitForFunction(
      (newest) => {
        const rows = document.querySelectorAll(".msg-row.assistant");
        const last = rows[rows.length - 1];
        const view = document.querySelector(".timeline")?.getBoundingClientRect();
        const box = last?.getBoundingClientRect();
        return !!view && !!box && !!last!.textContent?.startsWith(newest) && box.bottom > view.top && box.top < view.bottom;
      },
      newest,
      { polling: "raf", timeout: 300_000 },
    );
    const ms = performance.now() - started;
    counting = false;
    // What the tab holds once drawn, and a long task still to be reported.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 500))));
    clearInterval(sampler);
    peak = Math.max(peak, rendererBytes());
    const longestTaskMs = await page.evaluate(() => (window as unknown as { ywLongest: number }).ywLongest);
    return { ms, bytes, requests, longestTaskMs, peakTabMb: peak / 2 ** 20 };
  } finally {
    await browser.close();
  }
}

// The number of the newest message the service stored ("İleti N."), and when that was read.
async function newestStored(seedPage: Page, agentId: string): Promise<{ at: number; n: number; seq: number }> {
  const page = (await requestOn(seedPage, "timeline.fetch", { agent_id: agentId, limit: 1 })) as {
    items: { seq: number; kind: { text?: string } }[];
  };
  const last = page.items.at(-1);
  return { at: Date.now(), n: Number(/^İleti (\d+)\./.exec(last?.kind.text ?? "")?.[1] ?? 0), seq: last?.seq ?? 0 };
}

// A trace of the page's main thread, split by event name: the time spent in each kind of
// work itself (its own time, without the events inside it) and how often it ran.
interface TraceEvent {
  name: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
  args?: { name?: string };
}

const kTraceCategories = ["toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "disabled-by-default-v8.gc", "blink", "cc"];

function traceBreakdown(events: TraceEvent[], items: number): { topLevelMs: number; work: Record<string, [number, number]> } {
  const mains = events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`);
  const byThread = new Map<string, { name: string; ts: number; end: number }[]>();
  const open = new Map<string, TraceEvent[]>();
  for (const e of events) {
    const thread = `${e.pid}:${e.tid}`;
    if (!mains.includes(thread)) continue;
    const spans = byThread.get(thread) ?? byThread.set(thread, []).get(thread)!;
    if (e.ph === "X" && e.dur !== undefined) spans.push({ name: e.name, ts: e.ts, end: e.ts + e.dur });
    else if (e.ph === "B") (open.get(thread) ?? open.set(thread, []).get(thread)!).push(e);
    else if (e.ph === "E") {
      const begun = open.get(thread)?.pop();
      if (begun) spans.push({ name: begun.name, ts: begun.ts, end: e.ts });
    }
  }
  // The page's thread is the renderer's main thread that worked the most.
  const total = (spans: { ts: number; end: number }[]) => spans.reduce((sum, s) => sum + s.end - s.ts, 0);
  const spans = [...byThread.values()].sort((a, b) => total(b) - total(a))[0] ?? [];
  spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const own = new Map<string, [number, number]>();
  const stack: { name: string; end: number; self: number }[] = [];
  let topLevel = 0;
  const close = (span: { name: string; self: number }) => {
    const entry = own.get(span.name) ?? [0, 0];
    own.set(span.name, [entry[0] + span.self, entry[1] + 1]);
  };
  for (const span of spans) {
    while (stack.length && stack.at(-1)!.end <= span.ts) close(stack.pop()!);
    const parent = stack.at(-1);
    const length = Math.min(span.end, parent?.end ?? span.end) - span.ts;
    if (parent) parent.self -= length;
    else topLevel += length;
    stack.push({ name: span.name, end: span.ts + length, self: length });
  }
  while (stack.length) close(stack.pop()!);
  const work = Object.fromEntries(
    [...own.entries()]
      .sort((a, b) => b[1][0] - a[1][0])
      .slice(0, 16)
      .map(([name, [us, count]]) => [name, [Number((us / 1000 / items).toFixed(2)), Number((count / items).toFixed(1))] as [number, number]]),
  );
  return { topLevelMs: topLevel / 1000 / items, work };
}

interface Live {
  held: number;
  items: number;
  taskMs: number;
  scriptMs: number;
  layoutMs: number;
  styleMs: number;
  // The longest the page's drawn end was behind the service's store, in ms.
  behindMs: number;
  itemsPerSecond: number;
  sockets: number;
  typingMs: number;
  stopMs: number | null;
  trace: ReturnType<typeof traceBreakdown> | null;
}

// Opens the chat in a browser of its own with `held` items loaded, sends `prompt`, whose turn
// writes messages up to number `last`, and measures the page while they come: its main-thread
// time (Chromium's own figures) from the first live item drawn to the last, how far its view
// was behind the store, the frames it opened sockets on, and the keys typed and the stop
// button pressed meanwhile (Event Timing: from the input to the next paint; under 16 ms it
// is not reported, and counts as 16).
async function liveOnce(service: Service, seedPage: Page, agentId: string, held: number, prompt: string, first: number, last: number, stop: boolean, trace: boolean): Promise<Live> {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "tr-TR" });
    const page = await context.newPage();
    await exposeApp(page);
    let sockets = 0;
    page.on("websocket", () => sockets++);
    await signIn(page, service, `/chat/${agentId}`);
    await page.locator(".msg-row.assistant").last().waitFor({ timeout: 60_000 });
    // Older pages until `held` items are held, drawn with the view at the end.
    const holding = await page.evaluate(
      async ([id, held]) => {
        const app = (window as unknown as { ywApp: { timelines: Map<string, { timeline: { count: number } }>; loadOlder(id: string): Promise<number> } }).ywApp;
        const count = () => app.timelines.get(id)!.timeline.count;
        while (count() < held) if (!(await app.loadOlder(id))) break;
        return count();
      },
      [agentId, held] as const,
    );
    await page.waitForFunction(() => {
      const el = document.querySelector(".timeline")!;
      return el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1_000)));
    // The newest change the page's view holds, each time it is drawn anew (a loop of frames
    // of the benchmark's own would make the page draw every frame); the inputs' timings.
    await page.evaluate((id) => {
      const w = window as unknown as {
        ywApp: { timelines: Map<string, { view: { subscribe(f: () => void): () => void }; timeline: { maxSeq: number } }> };
        ywDrawn: [number, number][];
        ywInputs: { name: string; duration: number }[];
        ywStop: () => void;
      };
      w.ywDrawn = [];
      w.ywInputs = [];
      const open = w.ywApp.timelines.get(id)!;
      w.ywStop = open.view.subscribe(() => w.ywDrawn.push([Date.now(), open.timeline.maxSeq]));
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.ywInputs.push({ name: e.name, duration: e.duration });
      }).observe({ type: "event", durationThreshold: 16, buffered: false } as PerformanceObserverInit);
    }, agentId);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
    const metrics = async () => {
      const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
      return new Map(metrics.map((m) => [m.name, m.value * 1000]));
    };
    // The number of the newest message drawn, looked for in the last two chunks.
    // (A selector over the whole document would walk every item, a cost of the benchmark's
    // own that grows with the chat.)
    const newestDrawn = () =>
      page.evaluate(() => {
        const last = document.querySelector(".timeline-items")?.lastElementChild;
        const rows = [last?.previousElementSibling, last].flatMap((chunk) => [...(chunk?.querySelectorAll(".msg-row.assistant") ?? [])]);
        return Number(/^İleti (\d+)\./.exec(rows[rows.length - 1]?.textContent ?? "")?.[1] ?? 0);
      });
    const drawn = async (n: number) => {
      for (const deadline = Date.now() + 300_000; (await newestDrawn()) < n; await new Promise((r) => setTimeout(r, 200)))
        if (Date.now() > deadline) throw new Error(`message ${n} was not drawn`);
    };

    await requestOn(page, "agents.send", { agent_id: agentId, text: prompt, images: [], client_message_id: `msg-${prompt}` });
    await drawn(first);
    // The composer focused and the stop button found before the clock starts: finding an
    // element, Playwright searches the whole page, a cost of its own that grows with the chat.
    await page.locator(".composer textarea").click();
    const stopBox = stop ? await page.locator(".composer .stop").boundingBox() : null;
    const traced: TraceEvent[] = [];
    if (trace) {
      cdp.on("Tracing.dataCollected", (e) => void traced.push(...(e.value as unknown as TraceEvent[])));
      await cdp.send("Tracing.start", { transferMode: "ReportEvents", traceConfig: { includedCategories: kTraceCategories } });
    }
    const start = await metrics();
    const startedAt = Date.now();
    const from = await newestDrawn();
    // The store read beside the page; the keys typed while the items come, and the stop
    // button pressed shortly before the agent's last message, while it still writes.
    const stored: { at: number; n: number; seq: number }[] = [];
    let polling = true;
    const poller = (async () => {
      while (polling) {
        stored.push(await newestStored(seedPage, agentId));
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    await page.keyboard.type("yazarken akıyor", { delay: 120 });
    let stopped = false;
    if (stop) {
      const lead = Math.max(10, Math.round((last - first) / 10));
      while (!stopped) {
        if ((stored.at(-1)?.n ?? 0) >= last - lead) {
          await page.mouse.click(stopBox!.x + stopBox!.width / 2, stopBox!.y + stopBox!.height / 2);
          stopped = true;
        } else await new Promise((r) => setTimeout(r, 50));
      }
    }
    await drawn(last);
    const end = await metrics();
    if (trace) {
      const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
      await cdp.send("Tracing.end");
      await complete;
      // For a closer look in Chromium's DevTools.
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(join(artifacts, `panel-live-trace-${held}.json`), JSON.stringify({ traceEvents: traced }));
    }
    const elapsed = (Date.now() - startedAt) / 1000;
    polling = false;
    await poller;
    const { drawnAt, inputs } = await page.evaluate(() => {
      const w = window as unknown as { ywDrawn: [number, number][]; ywInputs: { name: string; duration: number }[]; ywStop: () => void };
      w.ywStop();
      return { drawnAt: w.ywDrawn, inputs: w.ywInputs };
    });
    // Behind: from the moment the store was read holding an item until the page drew it.
    let behindMs = 0;
    for (const s of stored) {
      const shown = drawnAt.find(([, seq]) => seq >= s.seq);
      behindMs = Math.max(behindMs, (shown ? shown[0] : Date.now()) - s.at);
    }
    const delta = (name: string) => (end.get(name)! - start.get(name)!) / (last - from);
    const longest = (names: string[]) => Math.max(16, ...inputs.filter((i) => names.includes(i.name)).map((i) => i.duration));
    return {
      held: holding,
      items: last - from,
      taskMs: delta("TaskDuration"),
      scriptMs: delta("ScriptDuration"),
      layoutMs: delta("LayoutDuration"),
      styleMs: delta("RecalcStyleDuration"),
      behindMs,
      itemsPerSecond: (last - from) / elapsed,
      sockets,
      typingMs: longest(["keydown", "keypress", "keyup", "input", "beforeinput"]),
      stopMs: stop ? longest(["pointerdown", "pointerup", "mousedown", "mouseup", "click"]) : null,
      trace: trace ? traceBreakdown(traced, last - from) : null,
    };
  } finally {
    await browser.close();
  }
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

async function liveChats(service: Service, seedPage: Page, scriptFile: string, cwd: string): Promise<void> {
  const load = () => Number(loadavg()[0]!.toFixed(1));
  const print = (measure: string, live: Live) =>
    console.log(
      JSON.stringify({
        measure,
        held: live.held,
        live_items: live.items,
        items_per_second: Number(live.itemsPerSecond.toFixed(1)),
        main_thread_ms_per_item: Number(live.taskMs.toFixed(2)),
        script_ms: Number(live.scriptMs.toFixed(2)),
        layout_ms: Number(live.layoutMs.toFixed(2)),
        style_ms: Number(live.styleMs.toFixed(2)),
        behind_store_ms_max: live.behindMs,
        sockets: live.sockets,
        typing_ms_max: live.typingMs,
        stop_ms: live.stopMs,
        load_average: load(),
        ...(live.trace && { traced_ms_per_item: Number(live.trace.topLevelMs.toFixed(2)), traced_own_ms_and_count_per_item: live.trace.work }),
      }),
    );

  // One chat of 10,000 messages, opened with 200 to 10,000 of them held; a turn of 50
  // messages at 10 a second for each, `runs` rounds of both sizes; the stop button is
  // pressed in the last turn of each round.
  const kHistory = 10_000;
  const kLive = 50;
  const sizes = [200, 10_000];
  const history = Array.from({ length: kHistory }, (_, i) => messageText(i + 1, 200));
  const slow = Array.from({ length: runs * sizes.length }, (_, t) => ({
    texts: Array.from({ length: kLive }, (_, i) => messageText(kHistory + t * kLive + i + 1, 200)),
    pace: { every: 1, seconds: 0.1 },
    stopped: t % sizes.length === sizes.length - 1,
  }));
  const chat = await seedChat(seedPage, scriptFile, historyScript([history, ...slow]), { cwd, title: "Canlı uzun sohbet", prompt: "Geçmiş", lastText: `İleti ${kHistory}.` });
  const perSize: Live[][] = sizes.map(() => []);
  for (let t = 0; t < slow.length; t++) {
    const first = kHistory + t * kLive + 1;
    const at = t % sizes.length;
    const live = await liveOnce(service, seedPage, chat, sizes[at]!, `Canlı ${t}`, first, first + kLive - 1, slow[t]!.stopped, trace);
    print("10 items a second", live);
    perSize[at]!.push(live);
    await turnEnded((m, p) => requestOn(seedPage, m, p), chat, `İleti ${first + kLive - 1}.`).catch(() => {});
  }
  const medians = perSize.map((all) => median(all.map((live) => live.taskMs)));
  for (const [at, all] of perSize.entries())
    console.log(
      JSON.stringify({
        measure: "10 items a second, median",
        held: median(all.map((live) => live.held)),
        rounds: all.length,
        main_thread_ms_per_item: Number(medians[at]!.toFixed(2)),
        script_ms: Number(median(all.map((live) => live.scriptMs)).toFixed(2)),
        layout_ms: Number(median(all.map((live) => live.layoutMs)).toFixed(2)),
        style_ms: Number(median(all.map((live) => live.styleMs)).toFixed(2)),
        typing_ms_max: Math.max(...all.map((live) => live.typingMs)),
        stop_ms_max: Math.max(...all.map((live) => live.stopMs ?? 0)) || null,
        load_average: load(),
      }),
    );
  console.log(JSON.stringify({ measure: "10 items a second: the most held against 200", ratio: Number((medians.at(-1)! / medians[0]!).toFixed(2)), load_average: load() }));

  // 300 messages a second for 20 s into a chat of 3,000, `runs` rounds (each round's page
  // holds the newest 3,000).
  const kFastHistory = 3_000;
  const kFast = 6_000;
  const fastTurns = Array.from({ length: runs }, (_, t) => ({
    texts: Array.from({ length: kFast }, (_, i) => messageText(kFastHistory + t * kFast + i + 1, 200)),
    // 320 a second as written: the agent's own writing takes some of each pause.
    pace: { every: 16, seconds: 0.05 },
    stopped: true,
  }));
  const fast = await seedChat(
    seedPage,
    scriptFile,
    historyScript([Array.from({ length: kFastHistory }, (_, i) => messageText(i + 1, 200)), ...fastTurns]),
    { cwd, title: "Hızlı sohbet", prompt: "Geçmiş", lastText: `İleti ${kFastHistory}.` },
  );
  const fastRuns: Live[] = [];
  for (let t = 0; t < runs; t++) {
    const first = kFastHistory + t * kFast + 1;
    const live = await liveOnce(service, seedPage, fast, kFastHistory, `Hızlı ${t}`, first, first + kFast - 1, true, false);
    print("300 messages a second", live);
    fastRuns.push(live);
    await turnEnded((m, p) => requestOn(seedPage, m, p), fast, `İleti ${first + kFast - 1}.`).catch(() => {});
  }
  console.log(
    JSON.stringify({
      measure: "300 messages a second, median",
      rounds: runs,
      items_per_second: Number(median(fastRuns.map((live) => live.itemsPerSecond)).toFixed(1)),
      behind_store_ms: median(fastRuns.map((live) => live.behindMs)),
      behind_store_ms_max: Math.max(...fastRuns.map((live) => live.behindMs)),
      sockets_max: Math.max(...fastRuns.map((live) => live.sockets)),
      main_thread_ms_per_item: Number(median(fastRuns.map((live) => live.taskMs)).toFixed(2)),
      typing_ms_max: Math.max(...fastRuns.map((live) => live.typingMs)),
      stop_ms_max: Math.max(...fastRuns.map((live) => live.stopMs ?? 0)),
      load_average: load(),
    }),
  );
}

if (!executable) throw new Error("YW_EXECUTABLE names the built service");
const service = new Service();
try {
  await service.setup();
  const scriptFile = join(service.home, "claude.txt");
  service.installAgents({ claude: scriptFile, codex: join(service.home, "codex.txt") });
  const cwd = join(service.home, "proje");
  mkdirSync(cwd, { recursive: true });
  await service.start();
  const seedBrowser = await launchBrowser();
  const seedPage = await (await seedBrowser.newContext()).newPage();
  await exposeApp(seedPage);
  await signIn(seedPage, service);
  if (only !== "open") await liveChats(service, seedPage, scriptFile, cwd);
  const chats = only === "live" ? [] : [
    { name: "2,000 messages of 2 KB", texts: Array.from({ length: 2_000 }, (_, i) => messageText(i + 1, 2_000)) },
    { name: "1,000 messages of 50 KB", texts: Array.from({ length: 1_000 }, (_, i) => messageText(i + 1, 50_000, i % 2 === 1)) },
  ];
  const seeded = [];
  for (const chat of chats) {
    const newest = `İleti ${chat.texts.length}.`;
    const id = await seedChat(seedPage, scriptFile, historyScript([chat.texts]), { cwd, title: chat.name, prompt: chat.name, lastText: newest });
    seeded.push({ ...chat, id, newest, stored: chat.texts.reduce((sum, text) => sum + Buffer.byteLength(text), 0) });
  }
  await seedBrowser.close();

  for (const chat of seeded) {
    const all: Open[] = [];
    for (let i = 0; i < runs; i++) all.push(await openOnce(service, chat.id, chat.newest));
    console.log(
      JSON.stringify({
        chat: chat.name,
        history_mb: Number((chat.stored / 2 ** 20).toFixed(1)),
        runs,
        load_average: Number(loadavg()[0]!.toFixed(1)),
        to_newest_ms_median: Math.round(median(all.map((o) => o.ms))),
        to_newest_ms_max: Math.round(Math.max(...all.map((o) => o.ms))),
        bytes_before_newest_median: median(all.map((o) => o.bytes)),
        timeline_requests: all[0]!.requests,
        longest_task_ms_max: Math.round(Math.max(...all.map((o) => o.longestTaskMs))),
        peak_tab_mb_max: Math.round(Math.max(...all.map((o) => o.peakTabMb))),
      }),
    );
  }
} finally {
  await service.stop();
}
