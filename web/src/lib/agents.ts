// The agents list: its filters, the order of its rows and the texts of a row, free of the DOM.
import type { AgentSummary, ProviderInfo } from "./protocol";

export type AgentFilter = "all" | "waiting" | "archive";

export const kFilters: { filter: AgentFilter; label: string }[] = [
  { filter: "all", label: "Tümü" },
  { filter: "waiting", label: "Bekleyen" },
  { filter: "archive", label: "Arşiv" },
];

interface Attention {
  kind: string;
  tool_name?: string;
  title?: string;
  option_count?: number;
}
interface Activity {
  kind: string;
  target: string;
}

const archived = (agent: AgentSummary) => agent.archived_at != null;

// Waiting: an agent that is not archived and asks for an answer or carries a decision to make.
export function isWaiting(agent: AgentSummary): boolean {
  return !archived(agent) && (agent.status === "needs_input" || agent.attention != null);
}

export function filterAgents(agents: Iterable<AgentSummary>, filter: AgentFilter): AgentSummary[] {
  const kept = [...agents].filter((agent) => {
    if (filter === "archive") return archived(agent);
    if (filter === "waiting") return isWaiting(agent);
    return !archived(agent);
  });
  // The most recently updated first; the id keeps equal times in a fixed order.
  return kept.sort((a, b) => b.updated_at - a.updated_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function waitingCount(agents: Iterable<AgentSummary>): number {
  let n = 0;
  for (const agent of agents) if (isWaiting(agent)) n++;
  return n;
}

const kVerbs: Record<string, string> = {
  shell: "çalıştırılıyor",
  read: "okunuyor",
  edit: "düzenleniyor",
  write: "oluşturuluyor",
  search: "aranıyor",
  fetch: "açılıyor",
};

export function activityText(activity: Activity): string {
  if (activity.kind === "sub_agent") return `Alt görev: ${activity.target}`;
  if (activity.kind === "plan") return "Plan yazılıyor";
  const verb = kVerbs[activity.kind];
  return verb ? `${activity.target} ${verb}` : `${activity.target} kullanılıyor`;
}

// The row's second line and whether it is the preview of the last message.
export function secondLine(agent: AgentSummary): { text: string; preview: boolean } {
  const attention = agent.attention as Attention | null | undefined;
  if (attention?.kind === "plan") return { text: "Planını onaylamanı bekliyor", preview: false };
  if (attention?.kind === "question") {
    const n = attention.option_count ?? 0;
    return { text: n > 0 ? `Bir sorusu var · ${n} seçenekten birini seç` : "Bir sorusu var", preview: false };
  }
  if (attention) return { text: `${attention.tool_name || attention.title || "Araç"} için izin istiyor`, preview: false };
  if (agent.status === "running" || agent.status === "starting") {
    const activity = agent.activity as Activity | null | undefined;
    return { text: activity ? activityText(activity) : "Çalışıyor…", preview: false };
  }
  return { text: (agent.preview as string | null | undefined) ?? "", preview: true };
}

// The image of a provider's mark, or none: then its initials stand in.
export function providerMark(provider: string): string | null {
  if (provider === "claude") return "/assets/providers/claude.svg";
  if (provider === "codex") return "/assets/providers/codex.svg";
  return null;
}

const kKnownNames: Record<string, string> = { claude: "Claude Code", codex: "Codex" };

// The provider list leaves out a name it does not have; the two built-in ones are known.
export function providerName(provider: string, providers: ProviderInfo[]): string {
  return providers.find((p) => p.provider === provider)?.name ?? kKnownNames[provider] ?? provider;
}

// "Claude Code" → "CC", "gemini" → "GE".
export function initials(name: string): string {
  const words = name.split(/[\s_-]+/).filter(Boolean);
  if (words.length >= 2) return (words[0]![0]! + words[1]![0]!).toUpperCase();
  return (words[0] ?? "?").slice(0, 2).toUpperCase();
}
