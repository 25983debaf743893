// What the update card shows for an update status.
import type { UpdateInfo } from "./protocol";

export type UpdateBody =
  | { kind: "available"; note: string }
  | { kind: "manual" }
  | { kind: "installing"; text: string }
  | { kind: "waiting"; text: string }
  | { kind: "error"; text: string; message: string }
  | { kind: "none" };

export function updateBody(info: UpdateInfo): UpdateBody {
  switch (info.status) {
    case "available":
      return info.enabled === false ? { kind: "manual" } : { kind: "available", note: info.notes ?? "" };
    case "manual":
      return { kind: "manual" };
    case "installing":
      return { kind: "installing", text: stageText(info) };
    case "waiting":
      return { kind: "waiting", text: "İşlerin bitmesi bekleniyor" };
    case "error":
      return { kind: "error", text: "Güncelleme başarısız", message: info.message ?? "" };
    default:
      return { kind: "none" };
  }
}

export function stageText(info: UpdateInfo): string {
  switch (info.stage) {
    case "verifying":
      return "Doğrulanıyor";
    case "installing":
      return "Kuruluyor";
    case "restarting":
      return "Yeniden başlıyor";
    default:
      return typeof info.progress === "number" ? `İndiriliyor %${Math.round(info.progress)}` : "İndiriliyor";
  }
}

// "1.2.0 kuruldu", or "1.1.0 sürümüne geri dönüldü" after a rollback.
export function outcomeText(info: UpdateInfo): string | null {
  const last = info.last;
  if (!last) return null;
  if (last.result === "rolled_back") return `${last.from} sürümüne geri dönüldü`;
  return `${last.to} kuruldu`;
}
