// The agents page, the panel's home: the list of agents beside a pane that is empty at "/",
// holds the new agent form at "/new" and the chat at "/chat/<id>".
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";

import type { AppState } from "../app";
import { filterAgents, kFilters, secondLine, waitingCount, type AgentFilter } from "../lib/agents";
import { relativeTime } from "../lib/format";
import { homePath, kStatus } from "../lib/items";
import type { AgentSummary } from "../lib/protocol";
import type { Route } from "../lib/router";
import { sharedPlace, sharedTitle } from "../lib/share";
import { ChatPage } from "./chat";
import { Icon } from "./icon";
import { Link } from "./link";
import { NewAgentPage } from "./new_agent";
import { ProviderMark } from "./provider_mark";

// Relative times move on without an event; a tick redraws the list twice a minute.
function useNow(every = 30_000): number {
  const now = useSignal(Date.now());
  useEffect(() => {
    const timer = setInterval(() => (now.value = Date.now()), every);
    return () => clearInterval(timer);
  }, []);
  return now.value;
}

function AgentRow({ app, agent, active, now }: { app: AppState; agent: AgentSummary; active: boolean; now: number }) {
  const line = secondLine(agent);
  const status = kStatus[agent.status] ?? kStatus.idle!;
  return (
    <Link href={`/chat/${encodeURIComponent(agent.id)}`} class={active ? "agent-row active" : "agent-row"}>
      <ProviderMark provider={agent.provider} providers={app.providers.value} />
      <span class="agent-main">
        <span class="agent-top">
          <span class="agent-title ellipsis">{agent.title || "Yeni sohbet"}</span>
          <span class="time">{relativeTime(agent.updated_at, now)}</span>
        </span>
        <span class={line.preview ? "agent-line preview ellipsis" : "agent-line ellipsis"}>{line.text}</span>
        <span class="agent-foot">
          <span class="cwd mono ellipsis">{homePath(agent.cwd, app.server.value?.home_dir)}</span>
          <span class={`pill ${status.class}`}>{status.label}</span>
        </span>
      </span>
    </Link>
  );
}

// The chat another computer shares with this one, above this computer's own agents while the
// session lasts.
function SharedRow({ app, active }: { app: AppState; active: string | null }) {
  const share = app.share.value;
  if (!share || share.side !== "guest" || share.stage !== "open" || !share.agent_id) return null;
  return (
    <Link
      href={`/chat/${encodeURIComponent(share.agent_id)}`}
      class={active === share.agent_id ? "agent-row shared-row active" : "agent-row shared-row"}
    >
      <ProviderMark provider={share.agent_there?.provider ?? ""} providers={app.providers.value} />
      <span class="agent-main">
        <span class="agent-top">
          <span class="agent-title ellipsis">{sharedTitle(share)}</span>
        </span>
        <span class="agent-foot">
          <span class="cwd mono ellipsis">{sharedPlace(share)}</span>
        </span>
      </span>
    </Link>
  );
}

function AgentsList({ app, activeId }: { app: AppState; activeId: string | null }) {
  const filter = useSignal<AgentFilter>("all");
  const now = useNow();
  const all = app.agents.value;
  const rows = filterAgents(all.values(), filter.value);
  const waiting = waitingCount(all.values());
  return (
    <section class="agents-list">
      <header class="agents-list-head">
        <div class="agents-title">
          <h1>Ajanlar</h1>
          <Link href="/new" class="round mint">
            <Icon name="plus" /> Yeni ajan
          </Link>
        </div>
        <div class="segmented" role="radiogroup" aria-label="Filtre">
          {kFilters.map((f) => (
            <button
              key={f.filter}
              role="radio"
              aria-checked={f.filter === filter.value}
              class={f.filter === filter.value ? "on" : undefined}
              onClick={() => (filter.value = f.filter)}
            >
              {f.label}
              {f.filter === "waiting" && waiting > 0 && <span class="count amber">{waiting}</span>}
            </button>
          ))}
        </div>
      </header>
      <div class="agents-rows">
        <SharedRow app={app} active={activeId} />
        {all.size === 0 ? (
          <div class="agents-empty">
            <p>Henüz ajan yok</p>
            <Link href="/new" class="btn primary lg">
              <Icon name="plus" /> Yeni ajan
            </Link>
          </div>
        ) : rows.length === 0 ? (
          <div class="empty">Bu filtrede ajan yok.</div>
        ) : (
          rows.map((agent) => <AgentRow key={agent.id} app={app} agent={agent} active={agent.id === activeId} now={now} />)
        )}
      </div>
    </section>
  );
}

export function AgentsPage({ app, route }: { app: AppState; route: Route }) {
  const pane = route.page === "chat" ? "pane-chat" : route.page === "new" ? "pane-new" : "pane-home";
  return (
    <div class={`agents ${pane}`}>
      <AgentsList app={app} activeId={route.page === "chat" ? route.agentId : null} />
      <section class="agents-pane">
        {route.page === "chat" ? (
          <ChatPage key={route.agentId} app={app} agentId={route.agentId} />
        ) : route.page === "new" ? (
          <NewAgentPage app={app} />
        ) : (
          <div class="pane-blank">
            <Icon name="bot" />
          </div>
        )}
      </section>
    </div>
  );
}
