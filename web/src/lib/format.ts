// Texts and numbers the pages show, kept free of the DOM so that they can be tested alone.

// The wait before reconnection attempt `attempt` (0 for the first after a loss).
export function reconnectDelay(attempt: number): number {
  return Math.min(500 * 2 ** Math.min(attempt, 5), 15_000);
}

// Minutes to wait after a 429, from its "retry-after" seconds; 2 when the header is unusable.
export function retryMinutes(retryAfter: string | null): number {
  const text = retryAfter?.trim() ?? "";
  if (!/^\d+$/.test(text)) return 2;
  return Math.floor(Number(text) / 60) + 1;
}

export const kNoPasswordText =
  "Henüz parola belirlenmemiş. Bilgisayarda `yarro-wells set-password` komutunu çalıştır.";

// The callout of a failed login, by status.
export function loginFailureText(status: number, retryAfter: string | null): string {
  switch (status) {
    case 401:
      return "Parola yanlış.";
    case 409:
      return kNoPasswordText;
    case 429:
      return `Çok fazla hatalı deneme, biraz bekle (${retryMinutes(retryAfter)} dk)`;
    default:
      return `HTTP ${status}`;
  }
}

export function uptimeText(seconds: number): string {
  if (seconds < 86_400) return "bugün açıldı";
  return `${Math.floor(seconds / 86_400)} gündür açık`;
}

// "hot" at 90 percent and more, "warm" at 65 and more, plain below.
export function loadClass(percent: number): "" | "warm" | "hot" {
  if (percent >= 90) return "hot";
  if (percent >= 65) return "warm";
  return "";
}

const kGiB = 2 ** 30;

export function decimal(value: number, digits = 1): string {
  return value.toLocaleString("tr-TR", { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

// "5,2 / 16,0 GB"
export function memoryText(used: number, total: number): string {
  return `${decimal(used / kGiB)} / ${decimal(total / kGiB)} GB`;
}

// A disk's used and total space, in terabytes once the total reaches 1000 gigabytes.
export function diskText(used: number, total: number): string {
  const totalGb = total / kGiB;
  if (totalGb >= 1000) return `${decimal(used / kGiB / 1024)} / ${decimal(totalGb / 1024)} TB`;
  return `${decimal(used / kGiB, 0)} / ${decimal(totalGb, 0)} GB`;
}

export function percentOf(used: number, total: number): number {
  return total > 0 ? (used / total) * 100 : 0;
}

// A process's memory: MB below a gigabyte, GB from there on.
export function memorySize(bytes: number): string {
  if (bytes >= kGiB) return `${decimal(bytes / kGiB)} GB`;
  return `${decimal(bytes / 2 ** 20, 0)} MB`;
}

const kMinute = 60_000;
const kHour = 3_600_000;
const kDay = 86_400_000;

const two = (n: number) => String(n).padStart(2, "0");

// "17.12.2026" and "17.12.2026 09:05" in the browser's time zone.
export function dateText(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`;
}
export function absoluteTime(ms: number): string {
  const d = new Date(ms);
  return `${dateText(ms)} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The age of a time stamp as the panel shows it everywhere ("az önce", "2 dk önce", …).
export function relativeTime(ms: number, now = Date.now()): string {
  const age = Math.max(0, now - ms);
  if (age < 45_000) return "az önce";
  if (age < kHour) return `${Math.floor((Math.floor(age / 1000) + 30) / 60)} dk önce`;
  if (age < kDay) return `${Math.floor(age / kHour)} sa önce`;
  if (age < 7 * kDay) return `${Math.floor(age / kDay)} gün önce`;
  return absoluteTime(ms);
}

// How far away a routine's next run is ("birazdan", "5 dk sonra", "3 sa 5 dk sonra", a date).
export function untilText(at: number, now = Date.now()): string {
  const ahead = at - now;
  if (ahead < kMinute) return "birazdan";
  if (ahead < kHour) return `${Math.floor(ahead / kMinute)} dk sonra`;
  if (ahead < kDay) return `${Math.floor(ahead / kHour)} sa ${Math.floor((ahead % kHour) / kMinute)} dk sonra`;
  return absoluteTime(at);
}
