// Opening a long chat in Chromium against the built service: the bytes the panel receives
// before the chat's newest message is in view, the time to it, the longest the page's main
// thread was held meanwhile, and the tab's memory. Two chats, their history made by the fake
// agent as `claude`: 2,000 messages of about 2 KB, and 1,000 of 50 KB (every other one an
// unbroken run). Each open is measured in a browser of its own, `--runs N` times (default 5).
//   panel_bench [--runs N]
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";

import { exposeApp, historyScript, messageText, seedChat, signIn } from "../../web/test/e2e/history";
import { executable, launchBrowser, Service } from "../../web/test/e2e/service";

const at = process.argv.indexOf("--runs");
const runs = (at > 0 && Number(process.argv[at + 1])) || 5;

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

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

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
  const chats = [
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
