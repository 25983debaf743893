// The devices page: texts of a paired phone and the pairing card's timing, free of the DOM.
import { relativeTime } from "./format";
import type { DeviceInfo, PairingOfferInfo } from "./protocol";

export const kRoles: { role: string; label: string }[] = [
  { role: "full", label: "Tam erişim" },
  { role: "approve", label: "Onay verebilir" },
  { role: "view", label: "Görüntüleyebilir" },
];

// A pairing code lives five minutes.
export const kCodeLife = 300_000;

export function seenText(device: DeviceInfo, now = Date.now()): string {
  if (device.online) return "Şu an bağlı";
  const seen = device.last_seen_at != null ? relativeTime(device.last_seen_at, now) : "—";
  return `Son görülme: ${seen}${device.stale ? " · 90 gündür bağlanmadı" : ""}`;
}

export function approvalKeyText(device: DeviceInfo): string {
  if (device.approval_key_weak == null) return "Onay anahtarı yok";
  return device.approval_key_weak ? "Yazılım anahtarı" : "Biyometrik onay";
}

// Whether the one-second tick at `now` reads the offer again: every fifth Unix second, every
// second one once the shown code has expired; not again in `last`, the second of the tick's
// last read (a late tick and the next one on time can fall in the same second).
export function rereadDue(now: number, offer: PairingOfferInfo | null, last = -1): boolean {
  const second = Math.floor(now / 1000);
  if (second === last) return false;
  const expired = offer !== null && offer.expires_at <= now;
  return second % (expired ? 2 : 5) === 0;
}

// The share of the code's life still left, 0 … 1, for the countdown ring.
export function remainingShare(expiresAt: number, now = Date.now()): number {
  return Math.max(0, Math.min(1, (expiresAt - now) / kCodeLife));
}

// "4:05"
export function remainingText(expiresAt: number, now = Date.now()): string {
  const left = Math.max(0, Math.ceil((expiresAt - now) / 1000));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
}

export function platformIcon(platform: string): string {
  const p = platform.toLowerCase();
  if (p === "ios" || p === "ipados" || p === "android") return "smartphone";
  return "monitor";
}
