// Labels and texts of the chat page and its timeline items, free of the DOM.
import type { AgentSummary } from "./protocol";

export interface ToolDetail {
  type: string;
  command?: string;
  output?: string | null;
  exit_code?: number | null;
  path?: string;
  diff?: string | null;
  preview?: string | null;
  query?: string;
  tool?: string;
  url?: string;
  description?: string;
  result?: string | null;
  server?: string;
  input?: string | null;
  text?: string;
}

export const kStatus: Record<string, { label: string; class: string }> = {
  starting: { label: "Başlatılıyor", class: "st-running" },
  idle: { label: "Boşta", class: "st-idle" },
  running: { label: "Çalışıyor", class: "st-running" },
  needs_input: { label: "Yanıt bekliyor", class: "st-attention" },
  error: { label: "Hata", class: "st-error" },
  closed: { label: "Kapalı", class: "st-closed" },
};

export const kModes: { mode: string; label: string; description: string }[] = [
  { mode: "read_only", label: "Salt okunur", description: "Planlar ve okur; diskte hiçbir şey değişmez." },
  { mode: "ask", label: "Onay iste", description: "Komut çalıştırmadan ve dosya değiştirmeden önce sorar." },
  { mode: "auto", label: "Otomatik", description: "Dosyaları kendisi düzenler, riskli komutlarda sorar." },
  {
    mode: "full",
    label: "Tam erişim",
    description: "Ajan, komutları çalıştırabilir ve dosyaları onay almadan değiştirebilir.",
  },
];

export const kEfforts: Record<string, string> = {
  low: "Düşük",
  medium: "Orta",
  high: "Yüksek",
  xhigh: "Çok yüksek",
  max: "En yüksek",
};

export function isRunning(status: string | undefined): boolean {
  return status === "starting" || status === "running";
}

export function composerPlaceholder(status: string | undefined): string {
  switch (status) {
    case "starting":
    case "running":
      return "Sıraya mesaj ekle…";
    case "needs_input":
      return "Önce yukarıdaki isteği yanıtla";
    case "error":
    case "closed":
      return "Mesaj yazarak ajanı yeniden başlat";
    default:
      return "Mesaj yaz…";
  }
}

// A folder inside the home folder as "~/…".
export function homePath(path: string, home: string | undefined): string {
  if (!home || home === "/") return path;
  const base = home.endsWith("/") ? home.slice(0, -1) : home;
  if (path === base) return "~";
  if (path.startsWith(base + "/")) return "~" + path.slice(base.length);
  return path;
}

export function groupDigits(n: number): string {
  return Math.round(n).toLocaleString("tr-TR");
}

interface UsageFields {
  turns?: number;
  input_tokens?: number;
  output_tokens?: number;
  cost_usd?: number | null;
  cost_unknown_turns?: number;
}

// The cost total counts only the turns that reported one: when no turn did, it is unknown,
// not $0.00.
export function usageText(agent: AgentSummary): string {
  const usage = (agent.usage ?? {}) as UsageFields;
  const tokens = (usage.input_tokens ?? 0) + (usage.output_tokens ?? 0);
  const turns = usage.turns ?? 0;
  let text = `${turns} tur · ${groupDigits(tokens)} token`;
  const unknown = usage.cost_unknown_turns ?? 0;
  const known = unknown === 0 || unknown < turns;
  if (known && typeof usage.cost_usd === "number" && Number.isFinite(usage.cost_usd))
    text += ` · $${usage.cost_usd.toFixed(2)}`;
  return text;
}

// Durations of turns and runs, from milliseconds.
export function durationText(ms: number): string {
  if (ms <= 999) return `${Math.round(ms)} ms`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)} sn`;
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)} dk ${Math.floor((ms % 60_000) / 1000)} sn`;
  return `${Math.floor(ms / 3_600_000)} sa ${Math.floor((ms % 3_600_000) / 60_000)} dk`;
}

// Paths of four or more components keep their last three.
export function shortPath(path: string): string {
  const parts = path.split("/");
  if (parts.length < 4) return path;
  return "…/" + parts.slice(-3).join("/");
}

export function toolLead(detail: ToolDetail | undefined, running: boolean): string {
  switch (detail?.type) {
    case "shell":
      return "Komut";
    case "read":
      return "Okundu";
    case "edit":
      return "Düzenlendi";
    case "write":
      return "Oluşturuldu";
    case "search":
      return detail.tool === "web" ? "Web'de arandı" : "Arandı";
    case "fetch":
      return "Açıldı";
    case "sub_agent":
      return "Alt görev";
    case "plan":
      return running ? "Plan yazılıyor" : "Plan";
    default:
      return "Araç";
  }
}

export function toolTarget(detail: ToolDetail | undefined, name: string): string {
  switch (detail?.type) {
    case "shell":
      return detail.command ?? "";
    case "read":
    case "edit":
    case "write":
      return shortPath(detail.path ?? "");
    case "search":
      return detail.query ?? "";
    case "fetch":
      return detail.url ?? "";
    case "sub_agent":
      return detail.description ?? "";
    case "mcp":
      return `${detail.server ?? ""} · ${detail.tool ?? ""}`;
    default:
      return name;
  }
}

export const kToolStates: Record<string, { label: string; class: string }> = {
  running: { label: "sürüyor", class: "state running spin" },
  completed: { label: "tamam", class: "state done" },
  failed: { label: "başarısız", class: "state failed" },
  canceled: { label: "iptal", class: "state canceled" },
};

export type DiffLine = { text: string; class: "d-file" | "d-hunk" | "d-add" | "d-del" | "" };

// A hunk's head gives the number of its lines on each side, so that a line of it whose text
// starts with "++" or "--" is told from the file lines of the next file's diff.
const kHunkHead = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/;

export function diffLines(diff: string): DiffLine[] {
  let old = 0;
  let added = 0;
  return diff.split("\n").map((text) => {
    if (old > 0 || added > 0) {
      if (text.startsWith("+")) {
        added--;
        return { text, class: "d-add" };
      }
      if (text.startsWith("-")) {
        old--;
        return { text, class: "d-del" };
      }
      if (!text.startsWith("\\")) {
        old--;
        added--;
      }
      return { text, class: "" };
    }
    if (text.startsWith("+++") || text.startsWith("---")) return { text, class: "d-file" };
    if (text.startsWith("@@")) {
      const head = kHunkHead.exec(text);
      if (head) {
        old = Number(head[1] ?? 1);
        added = Number(head[2] ?? 1);
      }
      return { text, class: "d-hunk" };
    }
    if (text.startsWith("+")) return { text, class: "d-add" };
    if (text.startsWith("-")) return { text, class: "d-del" };
    return { text, class: "" };
  });
}

// The end the service gives a text it cut.
const kCutMark = "\n… [truncated]";

// A file written, as the unified diff of its making: every line of its content added. A cut
// content ends with the cut's mark, on a line of its own that counts for neither side.
export function writeDiff(path: string, content: string): string {
  const cut = content.endsWith(kCutMark);
  const body = cut ? content.slice(0, -kCutMark.length) : content;
  if (!body) return cut ? kCutMark.slice(1) : "";
  const lines = body.split("\n");
  const ended = body.endsWith("\n");
  if (ended) lines.pop();
  const out = [`--- a/${path}`, `+++ b/${path}`, `@@ -0,0 +${lines.length === 1 ? "1" : `1,${lines.length}`} @@`];
  for (const line of lines) out.push(`+${line}`);
  if (cut) out.push(kCutMark.slice(1));
  else if (!ended) out.push("\\ No newline at end of file");
  return out.join("\n");
}

// The change a tool call made to a file, as a unified diff: an edit's own, a write's content.
export function changeDiff(detail: ToolDetail | undefined): string | null {
  if (detail?.type === "edit") return detail.diff || null;
  if (detail?.type === "write") return (detail.preview && writeDiff(detail.path ?? "", detail.preview)) || null;
  return null;
}

export function diffCounts(diff: string): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const line of diffLines(diff)) {
    if (line.class === "d-add") added++;
    else if (line.class === "d-del") removed++;
  }
  return { added, removed };
}

export function permissionTitle(kind: string, detail: ToolDetail | undefined): string {
  if (kind === "plan") return "Plan onayı";
  if (kind === "question") return "Soru";
  switch (detail?.type) {
    case "shell":
      return "Komut çalıştırılsın mı?";
    case "edit":
      return "Dosya düzenlensin mi?";
    case "write":
      return "Dosya oluşturulsun mu?";
    case "fetch":
      return "Sayfa açılsın mı?";
    default:
      return "İşlem yapılsın mı?";
  }
}

// An open request asks; a resolved one says how it ended.
export function resolutionLabel(resolution: { decision: { decision: string }; by: string } | null | undefined): string {
  if (!resolution) return "İzin istiyor";
  if (resolution.by === "expired") return "Süresi doldu";
  switch (resolution.decision.decision) {
    case "allow":
      return "İzin verildi";
    case "answer":
      return "Yanıtlandı";
    default:
      return "Reddedildi";
  }
}

const kNotices: Record<string, string> = {
  compacted: "Sohbet geçmişi özetlendi (bağlam sıkıştırıldı).",
  api_retry: "Bağlantı sorunu, istek yeniden deneniyor…",
  rate_limited: "Kullanım limitine ulaşıldı.",
  resume_failed: "Önceki oturum devam ettirilemedi, yeni oturum açıldı.",
  mcp_elicitation_declined: "Bir araç senden bilgi istedi; bu henüz desteklenmiyor.",
};

export function noticeText(code: string | null | undefined, text: string): string {
  return (code && kNotices[code]) || text;
}

export function turnEndText(outcome: string): string {
  if (outcome === "failed") return "Tur hatayla bitti";
  if (outcome === "interrupted") return "Tur durduruldu";
  return "Tur tamamlandı";
}

export interface TurnSummaryFields {
  duration_ms?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  cost_usd?: number | null;
  files?: { path: string }[];
}

export function turnSummaryParts(summary: TurnSummaryFields): string[] {
  const parts: string[] = [];
  if (typeof summary.duration_ms === "number") parts.push(durationText(summary.duration_ms));
  const tokens = (summary.input_tokens ?? 0) + (summary.output_tokens ?? 0);
  if (tokens > 0) parts.push(`${groupDigits(tokens)} token`);
  if (typeof summary.cost_usd === "number") parts.push(`$${summary.cost_usd.toFixed(2)}`);
  if (summary.files?.length) parts.push(`${summary.files.length} dosya`);
  return parts;
}

// At the bottom while fewer than 80 pixels remain below the view.
export function atBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight < 80;
}

export function messageId(prefix: "msg" | "create"): string {
  return `${prefix}-${Date.now().toString(36)}-${Math.floor(Math.random() * 2 ** 32).toString(36)}`;
}
