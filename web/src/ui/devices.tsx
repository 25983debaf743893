// The devices page ("/pair"): the pairing card, which shows the offer the service makes and the
// phone waiting for the owner, and the list of paired phones. The card is also on the setup page.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";

import type { AppState } from "../app";
import { approvalKeyText, kRoles, platformIcon, remainingShare, remainingText, rereadDue, seenText } from "../lib/devices";
import { dateText } from "../lib/format";
import { decodeOffer, type DeviceInfo, type PairingOfferInfo } from "../lib/protocol";
import { Icon } from "./icon";

function svgDataUrl(svg: string): string {
  const bytes = new TextEncoder().encode(svg);
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return `data:image/svg+xml;base64,${btoa(binary)}`;
}

async function copy(app: AppState, text: string, done: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    app.toast(done);
  } catch {
    app.toast("Kopyalanamadı", true);
  }
}

function TimerRing({ expiresAt, now }: { expiresAt: number; now: number }) {
  const r = 15;
  const around = 2 * Math.PI * r;
  const share = remainingShare(expiresAt, now);
  return (
    <div class="pair-timer-row">
      <svg class="timer-ring" viewBox="0 0 36 36" width={36} height={36} aria-hidden="true">
        <circle class="ring-track" cx={18} cy={18} r={r} />
        <circle
          class={share > 0.2 ? "ring-left" : "ring-left low"}
          cx={18}
          cy={18}
          r={r}
          stroke-dasharray={`${(share * around).toFixed(2)} ${around.toFixed(2)}`}
          transform="rotate(-90 18 18)"
        />
      </svg>
      <span class="mono">{share > 0 ? remainingText(expiresAt, now) : "Süresi doldu"}</span>
    </div>
  );
}

// The card's reads, one memory for the card on both pages.
const kOfferRead = "devices.pairing_offer";

export function PairingCard({ app, setup = false }: { app: AppState; setup?: boolean }) {
  const now = useSignal(Date.now());
  const reading = useRef(false);
  const opened = useRef(false);
  const lastTimerRead = useRef(-1);  // the second of the timer's last read
  // Codes a phone has already used: the service gives each code to one phone.
  const used = useRef(new Set<string>());
  const connected = app.status.value === "connected";

  async function read(refresh: boolean, asked = false): Promise<void> {
    if (reading.current) return;
    reading.current = true;
    try {
      const offer = await app.request("devices.pairing_offer", { refresh, setup }, decodeOffer);
      app.offer.value = offer;
      app.pending.value = offer.pending ?? null;
      app.failures.succeeded(kOfferRead);
    } catch (error) {
      // A read the lost connection took says nothing more than the banner does.
      if (!asked && app.status.value !== "connected") return;
      const text = error instanceof Error ? error.message : String(error);
      // Opening the card and its buttons answer every time; the reads it repeats by itself
      // (the timer, a new connection) say a failure that keeps coming back once.
      if (app.failures.news(kOfferRead, text) || asked) app.toast(text, true);
    } finally {
      reading.current = false;
    }
  }

  useEffect(() => {
    if (!connected) return;
    void read(false, !opened.current);
    opened.current = true;
    const timer = setInterval(() => {
      const at = Date.now();
      now.value = at;
      if (!rereadDue(at, app.offer.value, lastTimerRead.current)) return;
      lastTimerRead.current = Math.floor(at / 1000);
      void read(false);
    }, 1_000);
    return () => clearInterval(timer);
  }, [connected]);

  const offer: PairingOfferInfo | null = app.offer.value;
  const pending = offer?.pending ?? app.pending.value;
  if (offer && pending) used.current.add(offer.code);
  const codeUsed = !!offer && used.current.has(offer.code);

  async function answer(method: "pairing.confirm" | "pairing.refuse") {
    if (!pending) return;
    await app.attempt(method, { id: pending.id });
    await read(false);
  }

  return (
    <section class="pair-card card">
      <h2>Telefonu eşleştir</h2>
      <div class="qr-box scan-frame">
        {!offer ? (
          <div class="qr-skeleton" aria-busy="true" />
        ) : offer.closed ? (
          <div class="qr-closed">
            <span>Eşleştirme kapalı</span>
            <button class="btn sm" onClick={() => void read(true, true)}>
              Eşleştirmeyi aç
            </button>
          </div>
        ) : (
          <>
            <img class={codeUsed ? "qr used" : "qr"} src={svgDataUrl(offer.qr_svg)} alt="Eşleştirme QR kodu" />
            {codeUsed && (
              <div class="qr-used">
                <span>Kod kullanıldı</span>
                <button class="btn sm" onClick={() => void read(true, true)}>
                  Yeni kod
                </button>
              </div>
            )}
          </>
        )}
      </div>
      <ol class="pair-steps">
        <li>iPhone’da Yarro Wells’u aç.</li>
        <li>“QR kodu okut”a dokun ve kodu tara.</li>
      </ol>
      {offer && !offer.closed && (
        <>
          <div class="pair-code-head">
            <span class="muted">Eşleştirme kodu</span>
            <span class="mono code-text">{offer.code}</span>
            <button class="copy-link" onClick={() => void copy(app, offer.code, "Kod kopyalandı")}>
              <Icon name="copy" /> Kopyala
            </button>
          </div>
          <TimerRing expiresAt={offer.expires_at} now={now.value} />
          <button class="btn sm pair-copy" onClick={() => void copy(app, offer.uri, "Eşleştirme bağlantısı kopyalandı")}>
            <Icon name="link" /> Bağlantıyı kopyala
          </button>
        </>
      )}
      {offer && <div class="pair-addr mono">{offer.computer_name}</div>}
      {pending && (
        <div class="pair-code-block">
          <p>Bu telefon eşleşmek istiyor.</p>
          <p class="pending-name">
            <strong>{pending.name}</strong> <span class="muted">{pending.platform}</span>
          </p>
          {pending.number ? (
            <>
              <p class="muted">Telefondaki dört rakamı karşılaştır.</p>
              <div class="pair-code mono">{pending.number}</div>
            </>
          ) : (
            <p class="muted">Telefon bu kodu gösteremiyor. Cihazın adını doğrula.</p>
          )}
          <div class="pair-actions">
            <button class="btn primary sm" onClick={() => void answer("pairing.confirm")}>
              Telefonu onayla
            </button>
            <button class="btn sm" onClick={() => void answer("pairing.refuse")}>
              Reddet
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

function DeviceRow({ app, device, now }: { app: AppState; device: DeviceInfo; now: number }) {
  async function revoke() {
    if (
      !confirm(
        "Bu telefonun oturumu kapatılsın mı? Bağlantısı hemen kesilir; tekrar bağlanmak için QR kodu yeniden okutması gerekir.",
      )
    )
      return;
    await app.attempt("devices.revoke", { id: device.id });
  }
  return (
    <div class="device-row" data-device={device.id}>
      <span class="device-icon">
        <Icon name={platformIcon(device.platform)} />
      </span>
      <div class="device-main">
        <div class="device-title">
          <span class="device-name">{device.name}</span>
          <span class={device.online ? "dot on" : "dot off"} />
        </div>
        <div class="device-seen">{seenText(device, now)}</div>
        <div class="device-key muted">
          <Icon name={device.approval_key_weak === false ? "fingerprint" : "key-round"} /> {approvalKeyText(device)}
        </div>
        <div class="device-paired muted">{`Eşleştirildi: ${dateText(device.paired_at)}`}</div>
      </div>
      <div class="device-actions">
        <select
          class="input"
          aria-label="Cihaz rolü"
          value={device.role}
          onChange={(e) => void app.attempt("devices.set_role", { id: device.id, role: (e.target as HTMLSelectElement).value })}
        >
          {kRoles.map((r) => (
            <option key={r.role} value={r.role}>
              {r.label}
            </option>
          ))}
        </select>
        <button class="btn outline-danger" onClick={() => void revoke()}>
          Oturumu kapat
        </button>
      </div>
    </div>
  );
}

export function DevicesPage({ app }: { app: AppState }) {
  const now = useSignal(Date.now());
  useEffect(() => {
    const timer = setInterval(() => (now.value = Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  const devices = app.devices.value;
  return (
    <div class="page-inner device-page">
      <header class="page-head">
        <h1>Cihazlar</h1>
      </header>
      <div class="pair-layout">
        <PairingCard app={app} />
        <section class="devices card">
          <h2 class="devices-head">Bağlı cihazlar</h2>
          <div class="devices-list">
            {devices.length === 0 ? (
              <div class="empty">Henüz bağlı telefon yok.</div>
            ) : (
              devices.map((device) => <DeviceRow key={device.id} app={app} device={device} now={now.value} />)
            )}
          </div>
        </section>
      </div>
    </div>
  );
}
