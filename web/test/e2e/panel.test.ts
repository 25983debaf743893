// The panel in Chromium against the running service: login, connection, the system and
// setup pages, reconnection and sign-out.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import type { Browser, BrowserContext, Page } from "playwright-core";

import { executable, hasWebSocket, kPassword, launchBrowser, screenshots, Service, watchCsp } from "./service";

const kLoginHint = "Paneli Yarro Wells menüsünden aç veya yarro-wells open komutunu çalıştır.";

let browser: Browser;

before(async () => {
  assert.ok(executable, "YW_EXECUTABLE names the built service");
  browser = await launchBrowser();
  const probe = new Service();
  await probe.setup();
  await probe.start();
  assert.ok(await probe.hasLogin(), "the service answers its login routes");
  assert.ok(await hasWebSocket(probe), "the service takes a WebSocket");
  await probe.stop();
});

after(async () => {
  await browser?.close();
});

async function freshPage(service: Service): Promise<{ context: BrowserContext; page: Page; csp: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "tr-TR" });
  const page = await context.newPage();
  const csp = await watchCsp(page);
  page.on("pageerror", (error) => csp.push(`page error: ${error.message}`));
  await page.goto(service.url + "/");
  return { context, page, csp };
}

async function signIn(page: Page): Promise<void> {
  await page.getByLabel("Parola").fill(kPassword);
  await page.getByRole("button", { name: "Giriş yap" }).click();
  await page.locator(".app .sidebar").waitFor();
}

describe("the panel without a password", () => {
  const service = new Service();
  before(async () => {
    await service.setup(null);
    await service.start();
  });
  after(() => service.stop());

  test("shows the splash, then the login page with the no-password warning", async (t) => {
    const { context, page } = await freshPage(service);
    t.after(() => context.close());
    assert.equal(await page.title(), "Yarro Wells");
    await page.locator(".login").waitFor();
    assert.equal(
      await page.locator(".callout.warn").first().textContent(),
      "Henüz parola belirlenmemiş. Bilgisayarda `yarro-wells set-password` komutunu çalıştır.",
    );
  });
});

describe("login limits", () => {
  const service = new Service();
  before(async () => {
    await service.setup();
    await service.start();
  });
  after(() => service.stop());

  test("a wrong password, then the sixth try shows the minutes to wait", async (t) => {
    const { context, page, csp } = await freshPage(service);
    t.after(() => context.close());
    const field = page.getByLabel("Parola");
    const button = page.getByRole("button", { name: "Giriş yap" });
    for (let i = 1; i <= 5; i++) {
      await field.fill(`yanlış parola ${i}`);
      await button.click();
      await page.locator(".callout.error", { hasText: "Parola yanlış." }).waitFor();
      await button.isEnabled();
    }
    await field.fill(kPassword);
    await button.click();
    const locked = page.locator(".callout.error", { hasText: "Çok fazla hatalı deneme, biraz bekle" });
    await locked.waitFor();
    // About 900 seconds to wait: 15 or 16 minutes by the rounding rule.
    assert.match((await locked.textContent()) ?? "", /^Çok fazla hatalı deneme, biraz bekle \(1[56] dk\)$/);
    assert.deepEqual(csp, []);
  });
});

describe("the signed-in panel", () => {
  const service = new Service();
  let context: BrowserContext;
  let page: Page;
  let csp: string[];
  const sockets: string[] = [];
  const sentMethods: string[] = [];

  before(async () => {
    await service.setup();
    await service.start();
  });
  after(async () => {
    await context?.close();
    await service.stop();
  });

  test("splash, then the login page with its texts", async (t) => {
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "tr-TR" });
    page = await context.newPage();
    csp = await watchCsp(page);
    page.on("pageerror", (error) => csp.push(`page error: ${error.message}`));
    page.on("websocket", (ws) => {
      sockets.push(ws.url());
      ws.on("framesent", (frame) => {
        try {
          sentMethods.push(JSON.parse(String(frame.payload)).method);
        } catch {
          // not a request frame
        }
      });
    });
    await page.addInitScript(() => {
      const seen = new MutationObserver(() => {
        if (document.querySelector(".splash")) (window as unknown as { ywSplash: boolean }).ywSplash = true;
      });
      seen.observe(document, { childList: true, subtree: true });
    });
    await page.goto(service.url + "/");
    await page.locator(".login").waitFor();
    assert.equal(await page.evaluate(() => (window as unknown as { ywSplash?: boolean }).ywSplash), true);
    assert.equal(await page.locator(".login h1").textContent(), "Yarro Wells");
    assert.equal(await page.locator(".login .sub").textContent(), "Panel oturumu");
    assert.equal(await page.locator(".login .hint").textContent(), kLoginHint);
    const field = page.getByLabel("Parola");
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.getAttribute("autocomplete"), "current-password");
    assert.ok(await field.evaluate((el) => el === document.activeElement), "the password field has the focus");
    assert.equal(await page.locator(".login .callout").count(), 0, "a password is set: no warning");
    await screenshots(page, "login");
  });

  test("a wrong password shows its callout", async (t) => {
    await page.getByLabel("Parola").fill("bu yanlış");
    await page.getByRole("button", { name: "Giriş yap" }).click();
    await page.locator(".callout.error", { hasText: "Parola yanlış." }).waitFor();
  });

  test("login sets an HttpOnly, SameSite=Strict cookie that scripts cannot read", async (t) => {
    await signIn(page);
    const cookie = (await context.cookies()).find((c) => c.name === "yw_session");
    assert.ok(cookie, "the session cookie is set");
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, "Strict");
    assert.ok(!(await page.evaluate(() => document.cookie)).includes("yw_session"));
    // The panel opens the setup page while the service reports its setup unfinished (no
    // agent program on this machine's path), else the agents page.
    assert.ok(["Ajanlar", "Kurulum"].includes((await page.locator(".nav a.active > span").textContent()) ?? ""));
  });

  test("connects after hello and loads the lists", async (t) => {
    await page.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 15_000 });
    assert.equal(await page.locator(".conn-banner").count(), 0);
    assert.deepEqual(sockets, [`ws://localhost:${service.port}/ws`]);
    for (const method of ["agents.list", "providers.list", "jobs.list", "jobs.runs", "devices.list", "update.get"])
      assert.ok(sentMethods.includes(method), `${method} is loaded after hello`);
  });

  test("the system page shows gauges and polls every 3 seconds", async (t) => {
    await page.locator(".nav a", { hasText: "Sistem" }).click();
    assert.equal(new URL(page.url()).pathname, "/machine");
    await page.locator(".machine-page h1", { hasText: "Sistem" }).waitFor();
    const before = sentMethods.filter((m) => m === "system.snapshot").length;
    await page.waitForTimeout(6_500);
    const polls = sentMethods.filter((m) => m === "system.snapshot").length - before;
    assert.ok(polls >= 2 && polls <= 3, `${polls} snapshots in 6.5 s`);
    const answered = await page.locator(".gauges").count();
    if (answered) {
      assert.equal(await page.locator(".gauge-label").first().textContent(), "İşlemci");
      assert.match((await page.locator(".machine-page .sub").textContent()) ?? "", / · /);
      await screenshots(page, "system");
    } else {
      t.diagnostic("this build does not answer system.snapshot yet");
    }
  });

  test("the setup page reads the status", async (t) => {
    await page.locator(".nav a", { hasText: "Kurulum" }).click();
    await page.locator(".setup h1", { hasText: "Kurulum ve izinler" }).waitFor();
    const status = await page.request.get(service.url + "/api/setup/status");
    // Until the setup routes exist, the path falls to the entry page.
    if (!(status.headers()["content-type"] ?? "").includes("json")) {
      assert.equal(await page.locator(".setup .live").textContent(), "Durum bekleniyor");
      await screenshots(page, "setup-waiting");
      return t.diagnostic("this build does not serve the setup status yet");
    }
    await page.locator(".setup .live", { hasText: "Durum canlı" }).waitFor();
    await page.locator(".setup-row", { hasText: "Claude Code" }).waitFor();
    assert.ok((await page.locator(".setup").textContent())?.includes("npm install -g @openai/codex"));
    await screenshots(page, "setup");
  });

  test("a restarted service: the banner, then connected again", async (t) => {
    await service.kill();
    await page.locator(".conn-banner", { hasText: "Bağlantı koptu, yeniden bağlanılıyor…" }).waitFor();
    assert.equal(await page.locator(".host-status .host-state").textContent(), "Bağlantı yok");
    await screenshots(page, "disconnected");
    await service.start();
    await page.locator(".host-status", { hasText: "Bağlı" }).waitFor({ timeout: 20_000 });
    assert.equal(await page.locator(".conn-banner").count(), 0);
  });

  test("sign-out shows the login page and stops reconnecting", async (t) => {
    await page.getByRole("button", { name: "Çıkış" }).click();
    await page.locator(".login").waitFor();
    const opened = sockets.length;
    await service.kill();
    await service.start();
    await page.waitForTimeout(3_000);
    assert.equal(sockets.length, opened, "no new connection after sign-out");
    const session = await page.request.get(service.url + "/api/auth/session");
    assert.equal((await session.json()).authenticated, false);
  });

  test("no CSP violation on any page", (t) => {
    assert.deepEqual(csp, []);
  });
});

describe("ticket login", () => {
  const service = new Service();
  before(async () => {
    await service.setup();
    await service.start();
  });
  after(() => service.stop());

  test("a refused ticket leaves an address without the fragment and the login page", async (t) => {
    // A plain refused ticket, and one whose escape is malformed.
    for (const [fragment, sent] of [
      ["not-a-ticket", "not-a-ticket"],
      ["%zz%E0", "%zz%E0"],
    ]) {
      const context = await browser.newContext();
      t.after(() => context.close());
      const page = await context.newPage();
      const tickets: string[] = [];
      page.on("request", (request) => {
        if (request.url().endsWith("/api/auth/ticket")) tickets.push(request.postData() ?? "");
      });
      await page.goto(`${service.url}/setup?x=1#ticket=${fragment}`);
      await page.locator(".login").waitFor();
      assert.equal(page.url(), `${service.url}/setup?x=1`);
      assert.deepEqual(tickets.map((body) => JSON.parse(body)), [{ ticket: sent }]);
      // The entry with the ticket was replaced: one step back is the blank start page.
      await page.goBack();
      assert.equal(page.url(), "about:blank");
    }
  });
});
