import { useComputed, useSignal, type ReadonlySignal } from "@preact/signals";
import type { ComponentChildren, RefObject } from "preact";
import { memo } from "preact/compat";
import { useEffect, useRef } from "preact/hooks";

import type { AppState, OpenTimeline } from "../app";
import {
  atBottom,
  composerPlaceholder,
  homePath,
  isRunning,
  kEfforts,
  kStatus,
  messageId,
  usageText,
} from "../lib/items";
import type { AgentSummary } from "../lib/protocol";
import type { ChunkView } from "../lib/timeline";
import { navigate } from "../lib/router";
import { kSharedChatPrefix, sharedPlace, sharedTitle } from "../lib/share";
import { AccessModes, pasteImages, pastedImages, Thumbs, type Image } from "./controls";
import { Icon } from "./icon";
import { Item } from "./items";

export { pastedImages };

// The back button and the title of a chat's head: `badge` by the title, `children` below it.
function HeadTitle({ title, badge, children }: { title: string; badge?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <>
      <button class="round back" aria-label="Geri" onClick={() => navigate("/")}>
        <Icon name="arrow-left" />
      </button>
      <div class="chat-title">
        <div class="title-line">
          <h1 class="ellipsis">{title}</h1>
          {badge}
        </div>
        {children}
      </div>
    </>
  );
}

type AgentSignal = ReadonlySignal<AgentSummary | undefined>;

function Head({ app, agent: current }: { app: AppState; agent: AgentSignal }) {
  const menu = useSignal(false);
  const agent = current.value!;
  const providers = app.providers.value;
  const models = providers.find((p) => p.provider === agent.provider)?.models ?? [];
  const model = (agent.model as string | null) ?? "";
  const effort = (agent.effort as string | null) ?? "";
  const efforts = models.find((m) => m.id === model)?.efforts ?? Object.keys(kEfforts);
  const archived = agent.archived_at != null;
  const status = kStatus[agent.status] ?? kStatus.idle!;
  const mode = (agent.mode as string) ?? "ask";

  async function setModel(nextModel: string, nextEffort: string) {
    const done = await app.attempt("agents.set_model", {
      agent_id: agent.id,
      model: nextModel || null,
      effort: nextEffort || null,
    });
    if (done !== null) app.toast("Model güncellendi");
  }

  async function archive() {
    menu.value = false;
    const done = await app.attempt("agents.archive", { agent_id: agent.id, archived: !archived });
    if (done !== null) app.toast(archived ? "Sohbet arşivden çıkarıldı" : "Sohbet arşivlendi");
  }

  async function remove() {
    menu.value = false;
    if (!confirm("Bu sohbet ve tüm geçmişi silinsin mi?")) return;
    const done = await app.attempt("agents.delete", { agent_id: agent.id });
    if (done !== null) navigate("/");
  }

  return (
    <header class="chat-head">
      <HeadTitle title={agent.title || "Yeni sohbet"} badge={<span class={`pill ${status.class}`}>{status.label}</span>}>
        <div class="mono ellipsis">{homePath(agent.cwd, app.server.value?.home_dir)}</div>
        <div class="usage">{usageText(agent)}</div>
      </HeadTitle>
      <div class="chat-controls">
        <AccessModes mode={mode} onChange={(m) => void app.attempt("agents.set_mode", { agent_id: agent.id, mode: m })} />
        <div class="selects">
          {models.length > 0 && (
            <select class="select pill mono" value={model} onChange={(e) => setModel((e.target as HTMLSelectElement).value, effort)}>
              <option value="">Varsayılan model</option>
              {models.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label}
                </option>
              ))}
            </select>
          )}
          <select class="select pill mono" value={effort} onChange={(e) => setModel(model, (e.target as HTMLSelectElement).value)}>
            <option value="">Varsayılan düşünme</option>
            {efforts.map((level) => (
              <option key={level} value={level}>
                {kEfforts[level] ?? level}
              </option>
            ))}
          </select>
          <div class="menu-wrap">
            <button class="round sm" aria-label="Diğer" onClick={() => (menu.value = !menu.value)}>
              <Icon name="ellipsis" />
            </button>
            {menu.value && (
              <div class="menu" role="menu">
                <button role="menuitem" onClick={archive}>
                  {archived ? "Arşivden çıkar" : "Arşivle"}
                </button>
                <button role="menuitem" class="danger" onClick={remove}>
                  Sil
                </button>
              </div>
            )}
          </div>
        </div>
      </div>
    </header>
  );
}

// The message the composer holds and the id it was last sent with. A failed send may still
// have left it queued: sent again as it was, it goes with the same id, which the service takes
// as that message and not as a second one.
type Held = { id: string; text: string; images: Image[] };

function Queue({ app, agent: current, held }: { app: AppState; agent: AgentSignal; held: RefObject<Held | null> }) {
  const agent = current.value!;
  const queued = (agent.queued as { id: string; text: string; image_count: number }[] | undefined) ?? [];
  if (!queued.length) return null;
  return (
    <div class="queue">
      <div class="queue-head">
        <span>{`Sırada ${queued.length} mesaj`}</span>
        <button class="btn sm" onClick={() => void app.attempt("agents.send_queued_now", { agent_id: agent.id })}>
          {isRunning(agent.status) ? "Durdur ve şimdi gönder" : "Gönder"}
        </button>
      </div>
      {queued.map((message) => (
        <div class="queued" key={message.id}>
          <span class="queued-text">{message.text}</span>
          {message.image_count > 0 && <span class="pill st-idle">Görsel</span>}
          <button
            class="queued-x round sm"
            aria-label="Kaldır"
            onClick={() => {
              // Taken back, the composer's message is a new one when it is sent again.
              if (held.current?.id === message.id) held.current = null;
              void app.attempt("agents.unqueue", { agent_id: agent.id, message_id: message.id });
            }}
          >
            <Icon name="x" />
          </button>
        </div>
      ))}
    </div>
  );
}

function Composer({ app, agent, agentId, held }: { app: AppState; agent: AgentSignal; agentId: string; held: RefObject<Held | null> }) {
  const text = useSignal("");
  const images = useSignal<Image[]>([]);
  const sending = useSignal(false);
  const status = useComputed(() => agent.value?.status).value;
  const running = isRunning(status);

  async function submit() {
    if (sending.value || (!text.value.trim() && !images.value.length)) return;
    sending.value = true;
    const kept = held.current;
    const same = kept !== null && kept.text === text.value && kept.images === images.value;
    const message: Held = { id: same ? kept.id : messageId("msg"), text: text.value, images: images.value };
    held.current = message;
    const sent = await app.attempt("agents.send", {
      agent_id: agentId,
      text: message.text,
      images: message.images,
      client_message_id: message.id,
    });
    sending.value = false;
    if (sent !== null) {
      if (held.current === message) held.current = null;
      text.value = "";
      images.value = [];
    }
  }

  async function paste(event: ClipboardEvent) {
    const read = await pasteImages(event);
    if (read.length) images.value = [...images.value, ...read];
  }

  return (
    <div class="composer">
      <div class="composer-box">
        <Thumbs images={images.value} onRemove={(i) => (images.value = images.value.filter((_, j) => j !== i))} />
        <textarea
          rows={2}
          placeholder={composerPlaceholder(status)}
          value={text.value}
          onInput={(e) => (text.value = (e.target as HTMLTextAreaElement).value)}
          onPaste={paste}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
            e.preventDefault();
            void submit();
          }}
        />
        <div class="composer-bar">
          <span class="hint">
            {running ? "Enter sıraya ekler" : "Enter gönderir · Shift+Enter yeni satır · görsel yapıştırabilirsin"}
          </span>
          <span class="composer-actions">
            {running && (
              <button class="btn sm stop" onClick={() => void app.attempt("agents.interrupt", { agent_id: agentId })}>
                <Icon name="square" /> Durdur
              </button>
            )}
            <button class="btn sm primary" disabled={sending.value} onClick={() => void submit()}>
              {running ? "Sıraya ekle" : "Gönder"}
            </button>
          </span>
        </div>
      </div>
    </div>
  );
}

// A chunk's height before it is first drawn, a guess for each item, so that the scroll bar
// of a chat with older pages not yet drawn is about right.
const kItemHeightGuess = 48;

// A chunk of neighbouring items: redrawn when one of its items changes, and laid out and
// painted by the browser only while near the view.
const Chunk = memo(function Chunk({ app, agentId, open, view }: { app: AppState; agentId: string; open: OpenTimeline; view: ChunkView }) {
  return (
    <div class="timeline-chunk" style={{ containIntrinsicSize: `auto ${kItemHeightGuess * view.items}px` }}>
      {view.entries.map((entry) =>
        Array.isArray(entry) ? (
          <div class="tool-group" key={entry[0]!.id}>
            <div class="tool-group-title">Yaptıkları</div>
            {entry.map((item) => (
              <Item key={item.id} app={app} agentId={agentId} open={open} item={item} />
            ))}
          </div>
        ) : (
          <Item key={entry.id} app={app} agentId={agentId} open={open} item={entry} />
        ),
      )}
    </div>
  );
});

type TimelineProps = { app: AppState; agentId: string; running: boolean };

// The reader's place: a row in view and its distance from the view's top.
type Place = { row: Element; top: number; scrolled: number };

// The first row that shows at the view's top: an item, or a tool call or title of a group.
// A run of tool calls that opens the chat is drawn anew when older calls join it, so a row of
// it is passed over for the next one: the run keeps its place above that row.
function rowAtTop(view: HTMLElement): Element | null {
  const top = view.getBoundingClientRect().top;
  const chunks = Array.from(view.querySelectorAll(".timeline-chunk"));
  for (const [c, chunk] of chunks.entries()) {
    if (chunk.getBoundingClientRect().bottom <= top) continue;
    for (const [i, entry] of Array.from(chunk.children).entries()) {
      const group = entry.classList.contains("tool-group");
      if ((c === 0 && i === 0 && group) || entry.getBoundingClientRect().bottom <= top) continue;
      for (const row of group ? entry.children : [entry]) {
        if (row.getBoundingClientRect().bottom > top) return row;
      }
    }
  }
  return null;
}

const topOf = (view: HTMLElement, row: Element) => row.getBoundingClientRect().top - view.getBoundingClientRect().top;

// Redrawn when the items' chunks change, not when the agent does.
const Timeline = memo(function Timeline({ app, agentId, running }: TimelineProps) {
  const open = app.timelines.get(agentId)!;
  const { chunks, hasOlder } = open.view.value;
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  // Held from a request for older items until the reader scrolls: the row read then stays
  // where it was while the page comes in above it and while its chunk, sized at first by a
  // guess, is drawn at its own size.
  const place = useRef<Place | null>(null);
  const showJump = useSignal(false);

  const toEnd = () => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  // The browser's own anchoring is off while the place is held: every move of the view is then
  // the reader's or the keeper's, and one that is not the keeper's lets the place go.
  const release = () => {
    place.current = null;
    scroller.current?.style.removeProperty("overflow-anchor");
  };
  const hold = () => {
    const el = scroller.current;
    const row = el && rowAtTop(el);
    if (!el || !row) return release();
    place.current = { row, top: topOf(el, row), scrolled: el.scrollTop };
    el.style.overflowAnchor = "none";
  };
  // The list follows its own size: new items, a growing message, a chunk drawn once near the
  // view. Told after the browser's layout, the view moves without another layout of its own,
  // at most once a frame.
  useEffect(() => {
    const el = scroller.current;
    if (!el?.firstElementChild) return;
    const grow = new ResizeObserver(() => {
      const kept = place.current;
      if (kept?.row.isConnected) {
        const moved = topOf(el, kept.row) - kept.top;
        if (Math.abs(moved) >= 0.5) el.scrollTop += moved;
        kept.scrolled = el.scrollTop;
        return;
      }
      if (kept) release();
      if (stick.current) toEnd();
    });
    grow.observe(el.firstElementChild);
    return () => grow.disconnect();
  }, []);

  return (
    <div class="timeline-wrap">
      <div
        class="timeline"
        ref={scroller}
        onScroll={(e) => {
          const el = e.currentTarget as HTMLDivElement;
          const kept = place.current;
          if (kept && Math.abs(el.scrollTop - kept.scrolled) > 1) release();
          stick.current = atBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
          showJump.value = !stick.current;
        }}
      >
        <div class="timeline-inner">
          {hasOlder && (
            <button
              class="btn sm quiet load-older"
              onClick={() => {
                hold();
                stick.current = false;
                void app.loadOlder(agentId);
              }}
            >
              Daha eski mesajları göster
            </button>
          )}
          {chunks.length === 0 && <div class="empty">Henüz mesaj yok.</div>}
          {chunks.length > 0 && (
            <div class="timeline-items">
              {chunks.map((view) => (
                <Chunk key={view.key} app={app} agentId={agentId} open={open} view={view} />
              ))}
            </div>
          )}
          {running && (
            <div class="working">
              <Icon name="loader-circle" class="spin" /> Çalışıyor…
            </div>
          )}
        </div>
      </div>
      {showJump.value && (
        <button
          class="jump-bottom round sm"
          onClick={() => {
            release();
            stick.current = true;
            showJump.value = false;
            toEnd();
          }}
        >
          <Icon name="arrow-down" /> En alta git
        </button>
      )}
    </div>
  );
});

// The chat another computer shares with this one has no agent here: its head names the other
// computer's agent, and it has no composer, since this side only watches.
function SharedChat({ app, chatId }: { app: AppState; chatId: string }) {
  const share = app.share.value;
  const current = share && share.agent_id === chatId ? share : null;
  const where = sharedPlace(current);
  return (
    <div class="chat-page shared-chat">
      <header class="chat-head">
        <HeadTitle title={sharedTitle(current)}>{where && <div class="mono ellipsis">{where}</div>}</HeadTitle>
      </header>
      <Timeline app={app} agentId={chatId} running={false} />
    </div>
  );
}

// The page reads whether the agent is known and whether it runs; the head, the queue and the
// composer read the agent themselves, so that its changes redraw them and not the timeline.
export function ChatPage({ app, agentId }: { app: AppState; agentId: string }) {
  useEffect(() => {
    app.openTimeline(agentId);
    return () => app.closeTimeline(agentId);
  }, [agentId]);
  const open = app.timelines.get(agentId) ?? app.openTimeline(agentId);
  const agent = useComputed(() => app.agents.value.get(agentId));
  const known = useComputed(() => agent.value !== undefined);
  const running = useComputed(() => agent.value?.status === "running");
  const held = useRef<Held | null>(null);

  if (open.loading.value && !known.value) return <div class="chat-page"><div class="empty">Yükleniyor…</div></div>;
  if (!known.value && agentId.startsWith(kSharedChatPrefix) && !open.missing.value) return <SharedChat app={app} chatId={agentId} />;
  if (!known.value) return <div class="chat-page"><div class="empty">Sohbet bulunamadı.</div></div>;
  return (
    <div class="chat-page">
      <Head app={app} agent={agent} />
      {open.loading.value ? (
        <div class="timeline-wrap">
          <div class="empty">Yükleniyor…</div>
        </div>
      ) : (
        <Timeline app={app} agentId={agentId} running={running.value} />
      )}
      <Queue app={app} agent={agent} held={held} />
      <Composer app={app} agent={agent} agentId={agentId} held={held} />
    </div>
  );
}
