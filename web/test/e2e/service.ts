// The real service for the panel's browser tests: `yarro-wells serve` on a temporary data
// folder and a free loopback port, and Debian's Chromium driven by playwright-core.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium, type Browser, type Page } from "playwright-core";

export const kPassword = "doğru parola 1234";
export const executable = process.env.YW_EXECUTABLE ?? "";
export const artifacts = process.env.YW_ARTIFACTS ?? join(tmpdir(), "yw-panel-artifacts");
export const fakeAgent = process.env.YW_FAKE_AGENT ?? "";

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => resolve(typeof address === "object" && address ? address.port : 0));
    });
  });
}

export class Service {
  readonly home = mkdtempSync(join(tmpdir(), "yw-panel-"));
  port = 0;
  private child: ChildProcess | null = null;
  log = "";
  // Folders searched before the machine's PATH (the fake agent programs).
  private pathFront: string[] = [];

  get url(): string {
    return `http://localhost:${this.port}`;
  }

  private env(): NodeJS.ProcessEnv {
    const path = [...this.pathFront, process.env.PATH ?? "/usr/bin:/bin"].join(":");
    // No port mapping on the machine's real router.
    return { PATH: path, HOME: this.home, YARRO_WELLS_HOME: join(this.home, "data"), YW_PORT_MAPPING: "off" };
  }

  async setup(password: string | null = kPassword): Promise<void> {
    this.port = await freePort();
    mkdirSync(join(this.home, "data"), { recursive: true });
    writeFileSync(join(this.home, "data", "config.toml"), `listen = "127.0.0.1:${this.port}"\n`);
    if (password === null) return;
    const set = spawnSync(executable, ["set-password", "--stdin"], {
      env: this.env(),
      input: `${password}\n`,
      timeout: 60_000,
      cwd: this.home,
    });
    if (set.status !== 0) throw new Error(`set-password failed: ${set.stderr}`);
  }

  // Installs the fake agent as `claude` and `codex` on the service's PATH. A session of an
  // agent (not a version probe) runs the named script file of the fake agent's steps.
  installAgents(scripts: { claude: string; codex: string }): void {
    if (!fakeAgent) throw new Error("YW_FAKE_AGENT names the fake agent program");
    const bin = join(this.home, "bin");
    mkdirSync(bin, { recursive: true });
    const session = { claude: "stream-json", codex: "app-server" };
    for (const name of ["claude", "codex"] as const) {
      const wrapper =
        `#!/bin/sh\nexport FAKE_AGENT_MODE=${name} FAKE_AGENT_LOG='${join(this.home, `${name}.log`)}'\n` +
        `case " $* " in *" ${session[name]} "*) export FAKE_AGENT_SCRIPT_FILE='${scripts[name]}' ;; esac\n` +
        `exec python3 '${fakeAgent}' "$@"\n`;
      writeFileSync(join(bin, name), wrapper, { mode: 0o755 });
    }
    this.pathFront = [bin];
  }

  // Writes the fake agent's scripts into the home's scripts folder and installs the agents with
  // them; gives the claude script's path, which a test may write again before a session.
  installAgentScripts(claude: string, codex = "expect-eof\n"): string {
    const scripts = join(this.home, "scripts");
    mkdirSync(scripts, { recursive: true });
    const claudeFile = join(scripts, "claude.txt");
    writeFileSync(claudeFile, claude);
    writeFileSync(join(scripts, "codex.txt"), codex);
    this.installAgents({ claude: claudeFile, codex: join(scripts, "codex.txt") });
    return claudeFile;
  }

  async start(): Promise<void> {
    // Run from a folder without web/ beside it: the files can come only from the executable.
    this.child = spawn(executable, ["serve"], { env: this.env(), cwd: this.home, stdio: ["ignore", "ignore", "pipe"] });
    this.child.stderr?.on("data", (chunk) => (this.log += chunk));
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      try {
        const health = await fetch(`${this.url}/api/health`);
        if (health.ok) return;
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`the service did not start:\n${this.log}`);
  }

  async kill(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((r) => child.once("exit", r));
    child.kill("SIGKILL");
    await exited;
  }

  async stop(): Promise<void> {
    await this.kill();
    rmSync(this.home, { recursive: true, force: true });
  }

  // Whether this build serves the panel and answers the login routes (they arrive with the
  // HTTP front door).
  async hasLogin(): Promise<boolean> {
    const page = await fetch(`${this.url}/`);
    const answer = await fetch(`${this.url}/api/auth/session`);
    return page.status === 200 && answer.status === 200 && (answer.headers.get("content-type") ?? "").includes("json");
  }
}

// Signs in over HTTP and asks for a WebSocket: whether this build upgrades "/ws".
export async function hasWebSocket(service: Service, password = kPassword): Promise<boolean> {
  const login = await fetch(`${service.url}/api/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json", origin: service.url },
    body: JSON.stringify({ password }),
  });
  const cookie = (login.headers.get("set-cookie") ?? "").split(";")[0] ?? "";
  if (login.status !== 204 || !cookie) return false;
  const upgraded = await new Promise<boolean>((resolve) => {
    const ask = request(`${service.url}/ws`, {
      headers: {
        connection: "Upgrade",
        upgrade: "websocket",
        origin: service.url,
        cookie,
        "sec-websocket-version": "13",
        "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==",
      },
      timeout: 5_000,
    });
    ask.on("upgrade", (_response, socket) => {
      socket.destroy();
      resolve(true);
    });
    ask.on("response", (response) => {
      response.resume();
      resolve(false);
    });
    ask.on("error", () => resolve(false));
    ask.on("timeout", () => ask.destroy());
    ask.end();
  });
  await fetch(`${service.url}/api/auth/logout`, { method: "POST", headers: { origin: service.url, cookie } });
  return upgraded;
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-sync",
      "--no-first-run",
      "--metrics-recording-only",
      "--disable-features=Translate,OptimizationHints,MediaRouter",
    ],
  });
}

// Every CSP violation of the page, seen from inside it and from the console.
export async function watchCsp(page: Page): Promise<string[]> {
  const violations: string[] = [];
  page.on("console", (message) => {
    if (/Content.Security.Policy|Refused to/i.test(message.text())) violations.push(message.text());
  });
  await page.exposeFunction("ywCspViolation", (text: string) => violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      (window as unknown as { ywCspViolation(t: string): void }).ywCspViolation(
        `${event.violatedDirective} ${event.blockedURI}`,
      );
    });
  });
  return violations;
}

export async function screenshots(page: Page, name: string): Promise<void> {
  mkdirSync(artifacts, { recursive: true });
  const size = page.viewportSize() ?? { width: 1280, height: 800 };
  for (const width of [1280, 800, 620]) {
    await page.setViewportSize({ width, height: 800 });
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(artifacts, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize(size);
}
