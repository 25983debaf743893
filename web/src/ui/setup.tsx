import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";

import type { AppState } from "../app";
import { linkAllowed } from "../lib/links";
import type { ProviderState, SetupStatus } from "../lib/protocol";
import { permissionPill, providerPill, providerReady, restartGuidance, setupSteps } from "../lib/setup";
import { PairingCard } from "./devices";
import { Icon } from "./icon";
import { Link } from "./link";

const kPollEvery = 2_000;

const kClaudeDocs = "https://docs.anthropic.com/en/docs/claude-code/setup";
const kClaudeWindowsInstall = "irm https://claude.ai/install.ps1 | iex";
const kCodexProject = "https://github.com/openai/codex";
const kGitForWindows = "https://git-scm.com/download/win";

function ProviderRow({
  state,
  name,
  command,
  link,
  hint,
}: {
  state: ProviderState | undefined;
  name: string;
  command: string;
  link: string;
  hint?: string;
}) {
  const pill = providerPill(state);
  return (
    <div class="setup-row">
      <span class={providerReady(state) ? "step ok" : "step"}>{providerReady(state) && <Icon name="check" />}</span>
      <div class="setup-text">
        <div class="setup-title">
          {name} <span class={pill.class}>{pill.text}</span>
        </div>
        {hint && <div class="muted">{hint}</div>}
        <code class="command">{command}</code>
      </div>
      <div class="setup-actions">
        <a class="btn sm quiet" href={link} target="_blank" rel="noopener">
          <Icon name="external-link" />
        </a>
      </div>
    </div>
  );
}

function PermissionRow({
  app,
  title,
  detail,
  granted,
  request,
  open,
  children,
}: {
  app: AppState;
  title: string;
  detail: string;
  granted: boolean | null;
  request?: string;
  open: string;
  children?: preact.ComponentChildren;
}) {
  const pill = permissionPill(granted);
  return (
    <div class="setup-row">
      <span class={granted ? "step ok" : "step"}>{granted && <Icon name="check" />}</span>
      <div class="setup-text">
        <div class="setup-title">
          {title} <span class={pill.class}>{pill.text}</span>
        </div>
        <div class="muted">{detail}</div>
        {children}
      </div>
      <div class="setup-actions">
        {request && (
          <button class="btn sm" onClick={() => action(app, request)}>
            İzin iste
          </button>
        )}
        <button class="btn sm quiet" onClick={() => action(app, open)}>
          Ayarları aç
        </button>
      </div>
    </div>
  );
}

async function action(app: AppState, name: string, done?: string): Promise<void> {
  try {
    await app.http.setupAction(name);
    if (done) app.toast(done);
  } catch (error) {
    app.toast((error as Error).message, true);
  }
}

function MacPermissions({ app, status }: { app: AppState; status: SetupStatus }) {
  if (!app.session.value?.local)
    return (
      <section class="card">
        <h2>macOS izinleri</h2>
        <p class="muted">İzinleri bu Mac’te aç.</p>
      </section>
    );
  const screenNote =
    status.screen_recording && status.screen_capture_works === false
      ? "Ekran henüz okunamıyor. Yarro Wells’u yeniden başlat."
      : !status.screen_recording
        ? "İzni verdikten sonra Yarro Wells’u yeniden başlat."
        : null;
  return (
    <section class="card">
      <h2>macOS izinleri</h2>
      <PermissionRow
        app={app}
        title="Erişilebilirlik"
        detail="Fare ve klavye"
        granted={status.accessibility}
        request="request_accessibility"
        open="open_accessibility"
      />
      <PermissionRow
        app={app}
        title="Ekran kaydı"
        detail="Ekranı telefonda izle"
        granted={status.screen_recording}
        request="request_screen_recording"
        open="open_screen_recording"
      >
        {screenNote && <div class="note">{screenNote}</div>}
      </PermissionRow>
      <PermissionRow
        app={app}
        title="Tam disk erişimi"
        detail="Korumalı klasörlere erişim"
        granted={status.full_disk_access}
        open="open_full_disk_access"
      >
        <div class="note">Ayarları aç. Yarro Wells’u Finder’dan Tam Disk Erişimi listesine sürükle.</div>
        <button class="btn sm quiet" onClick={() => action(app, "reveal_app")}>
          Uygulamayı göster
        </button>
      </PermissionRow>
      <PermissionRow
        app={app}
        title="Otomasyon"
        detail="AppleScript ile uygulama denetimi"
        granted={status.automation}
        request="request_automation"
        open="open_automation"
      />
    </section>
  );
}

export function SetupPage({ app }: { app: AppState }) {
  const status = useSignal<SetupStatus | null>(null);

  useEffect(() => {
    let live = true;
    const poll = async () => {
      try {
        const next = await app.http.setupStatus();
        if (live) status.value = next;
      } catch {
        // The indicator keeps waiting; the next poll tries again.
      }
    };
    void poll();
    const timer = setInterval(poll, kPollEvery);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const s = status.value;
  const windows = s?.platform === "windows";
  const steps = s ? setupSteps(s) : [];
  const done = steps.filter(Boolean).length;
  const provider = (id: string) => s?.providers.find((p) => p.provider === id);
  const restart = s && restartGuidance(s);

  return (
    <div class="page-inner setup">
      <header class="page-head">
        <h1>Kurulum ve izinler</h1>
        <span class={s ? "live on" : "live"}>
          <span class={s ? "dot on" : "dot"} />
          {s ? "Durum canlı" : "Durum bekleniyor"}
        </span>
      </header>
      {s && (
        <div class="setup-grid">
          <div class="setup-main">
            <div class="setup-progress">
              <div class="progress-segs">
                {steps.map((ok, i) => (
                  <span key={i} class={ok ? "seg ok" : "seg"} />
                ))}
              </div>
              <span>{`${done} / ${steps.length} hazır`}</span>
            </div>
            {s.ready && (
              <div class="callout ok ready">
                <span>Hazır</span>
                <Link href="/" class="btn sm primary">
                  Panele git
                </Link>
              </div>
            )}
            <section class="card">
              <h2>Komut satırı araçları</h2>
              <ProviderRow
                state={provider("claude")}
                name="Claude Code"
                command={windows ? kClaudeWindowsInstall : "npm install -g @anthropic-ai/claude-code"}
                link={kClaudeDocs}
                hint={windows ? "PowerShell'de bir kez çalıştırıp giriş yap:" : "Terminal'de bir kez çalıştırıp giriş yap:"}
              />
              <ProviderRow
                state={provider("codex")}
                name="Codex"
                command="npm install -g @openai/codex"
                link={kCodexProject}
              />
              {windows && (
                <div class="setup-row">
                  <span class={s.git ? "step ok" : "step"}>{s.git && <Icon name="check" />}</span>
                  <div class="setup-text">
                    <div class="setup-title">Git for Windows</div>
                    <div class="muted">Claude Code Windows'ta komutları Git Bash ile çalıştırır.</div>
                  </div>
                  <div class="setup-actions">
                    <a class="btn sm quiet" href={kGitForWindows} target="_blank" rel="noopener">
                      <Icon name="external-link" />
                    </a>
                  </div>
                </div>
              )}
              <p class="hint">
                {windows
                  ? "Claude Code veya Codex ile giriş yap. Claude Code için Git Bash gerekir."
                  : "Claude Code veya Codex ile giriş yap."}
              </p>
              {windows && <p class="hint">Güvenlik Duvarı sorarsa “Özel ağlar”ı seç.</p>}
            </section>
            {s.platform === "macos" && <MacPermissions app={app} status={s} />}
            {restart && (
              <div class="callout warn restart">
                {restart.spinner && <Icon name="loader-circle" class="spin" />}
                <span>{restart.text}</span>
                {restart.button && (
                  <button class="btn sm" onClick={() => action(app, "restart", "Yarro Wells yeniden başlatılıyor")}>
                    Yeniden başlat
                  </button>
                )}
              </div>
            )}
            <section class="card phone-card">
              <h2>iPhone uygulaması</h2>
              <p class="muted">Yarro Wells’u TestFlight ile kur.</p>
              <button
                class="btn primary sm"
                disabled={!s.ios_invite_url}
                onClick={() => s.ios_invite_url && linkAllowed(s.ios_invite_url) && window.open(s.ios_invite_url, "_blank", "noopener")}
              >
                Davet linki
              </button>
            </section>
          </div>
          <aside class="devices-col">
            <PairingCard app={app} setup />
            <Link href="/pair" class="btn sm">
              <Icon name="smartphone" /> Cihazlar
            </Link>
          </aside>
        </div>
      )}
    </div>
  );
}
