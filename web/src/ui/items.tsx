import { useComputed, useSignal } from "@preact/signals";
import { memo } from "preact/compat";

import type { AppState, OpenTimeline } from "../app";
import {
  changeDiff,
  diffCounts,
  diffLines,
  kToolStates,
  noticeText,
  permissionTitle,
  resolutionLabel,
  toolLead,
  toolTarget,
  turnEndText,
  turnSummaryParts,
  type ToolDetail,
  type TurnSummaryFields,
} from "../lib/items";
import type { TimelineItem } from "../lib/protocol";
import { Clipped, RunsBroken } from "./clipped";
import { Icon } from "./icon";
import { Markdown, StreamingMarkdown } from "./markdown_view";

type Kind = TimelineItem["kind"] & Record<string, unknown>;

interface ItemProps {
  app: AppState;
  agentId: string;
  open: OpenTimeline;
  item: TimelineItem;
}

function StreamedText({ open, item, reasoning }: { open: OpenTimeline; item: TimelineItem; reasoning?: boolean }) {
  const text = useComputed(() => open.streamed.value.get(item.id)?.text ?? item.kind.text ?? "");
  if (!item.kind.streaming) return <ClippedMarkdown text={item.kind.text ?? ""} class={reasoning ? "reasoning-text" : undefined} />;
  return <StreamingMarkdown text={text} class={reasoning ? "reasoning-text" : undefined} />;
}

function UserMessage({ kind }: { kind: Kind }) {
  const source = kind.source as string | null | undefined;
  const images = (kind.image_count as number | undefined) ?? 0;
  return (
    <div class="msg-row user">
      <div class="bubble pre-wrap msg-user">
        {source?.startsWith("job:") && <span class="tag">Rutinden</span>}
        <Clipped text={(kind.text as string | undefined) ?? ""}>{(shown) => <RunsBroken text={shown} />}</Clipped>
        {images > 0 && <span class="images">{`${images} görsel`}</span>}
      </div>
    </div>
  );
}

function Reasoning({ open, item }: { open: OpenTimeline; item: TimelineItem }) {
  const shown = useSignal(false);
  const streaming = !!item.kind.streaming;
  return (
    <div class="reasoning">
      <button class="reasoning-head" onClick={() => (shown.value = !shown.value)} aria-expanded={shown.value}>
        <Icon name={shown.value ? "chevron-down" : "chevron-right"} />
        {streaming && <span class="dot on pulse" />}
        {streaming ? "Düşünüyor" : "Düşündü"}
      </button>
      {shown.value && <StreamedText open={open} item={item} reasoning />}
    </div>
  );
}

function ClippedMarkdown({ text, class: extra }: { text: string; class?: string }) {
  return <Clipped text={text}>{(shown) => <Markdown text={shown} class={extra} />}</Clipped>;
}

function Pre({ text, class: name }: { text: string; class: string }) {
  return (
    <Clipped text={text}>
      {(shown) => (
        <pre class={name}>
          <RunsBroken text={shown} />
        </pre>
      )}
    </Clipped>
  );
}

function Diff({ diff }: { diff: string }) {
  return (
    <Clipped text={diff}>
      {(shown) => (
        <pre class="diff">
          {diffLines(shown).map((line, i) => (
            <div key={i} class={line.class || undefined}>
              {line.text || " "}
            </div>
          ))}
        </pre>
      )}
    </Clipped>
  );
}

function ToolBody({ detail, diff, kind }: { detail: ToolDetail | undefined; diff: string | null; kind: Kind }) {
  const error = kind.error as string | null | undefined;
  const status = kind.status as string;
  return (
    <div class="tool-body">
      {detail?.type === "shell" && (
        <>
          <div class="label">Girdi</div>
          <Pre class="in" text={detail.command ?? ""} />
          {detail.output != null && (
            <>
              <div class="label">Çıktı</div>
              <Pre class={status === "failed" ? "out error" : "out"} text={detail.output} />
            </>
          )}
          {detail.exit_code != null && <div class="exit">{`Çıkış kodu ${detail.exit_code}`}</div>}
        </>
      )}
      {diff && <Diff diff={diff} />}
      {detail?.type === "sub_agent" && (
        <>
          <div>{detail.description}</div>
          {detail.result && <ClippedMarkdown text={detail.result} />}
        </>
      )}
      {detail?.type === "mcp" && (
        <>
          <div class="mono">{`${detail.server} · ${detail.tool}`}</div>
          {detail.input && <Pre class="in" text={detail.input} />}
          {detail.output && <Pre class="out" text={detail.output} />}
        </>
      )}
      {detail?.type === "plan" && <ClippedMarkdown text={detail.text ?? ""} />}
      {(detail?.type === "search" || detail?.type === "fetch" || detail?.type === "read") && (
        <div class="mono">{detail.query ?? detail.url ?? detail.path}</div>
      )}
      {detail?.type === "other" && (
        <>
          {detail.input && <Pre class="in" text={detail.input} />}
          {detail.output && <Pre class="out" text={detail.output} />}
        </>
      )}
      {error && <div class="out error">{error}</div>}
    </div>
  );
}

function ToolCall({ kind }: { kind: Kind }) {
  const shown = useSignal(false);
  const detail = kind.detail as ToolDetail | undefined;
  const status = (kind.status as string) ?? "running";
  const state = kToolStates[status] ?? kToolStates.running!;
  const diff = changeDiff(detail);
  const change = diff ? diffCounts(diff) : null;
  return (
    <div class="tool">
      <div class="tool-head clickable" onClick={() => (shown.value = !shown.value)} role="button" aria-expanded={shown.value}>
        <span class="lead">{toolLead(detail, status === "running")}</span>
        <span class="target mono ellipsis">{toolTarget(detail, kind.name as string)}</span>
        {change && (
          <span class="counts mono">
            <span class="d-add">{`+${change.added}`}</span> <span class="d-del">{`−${change.removed}`}</span>
          </span>
        )}
        <span class={state.class}>{state.label}</span>
      </div>
      {shown.value && <ToolBody detail={detail} diff={diff} kind={kind} />}
    </div>
  );
}

function Todo({ kind }: { kind: Kind }) {
  const items = (kind.items as { text: string; status: string }[]) ?? [];
  const done = items.filter((i) => i.status === "completed").length;
  return (
    <div class="todo">
      <div class="todo-head">
        Yapılacaklar <span class="muted">{`${done}/${items.length}`}</span>
      </div>
      {items.map((entry, i) => (
        <div
          key={i}
          class={`todo-item${entry.status === "in_progress" ? " doing" : ""}${entry.status === "completed" ? " done" : ""}`}
        >
          <Icon name={entry.status === "completed" ? "check" : entry.status === "in_progress" ? "loader-circle" : "circle"} />
          <span>{entry.text}</span>
        </div>
      ))}
    </div>
  );
}

interface Question {
  question: string;
  header?: string | null;
  options: { label: string; description?: string | null }[];
  multi_select?: boolean;
}

function Permission({ app, agentId, kind }: { app: AppState; agentId: string; kind: Kind }) {
  const remember = useSignal(false);
  const busy = useSignal(false);
  const note = useSignal("");
  const chosen = useSignal<Record<string, string[]>>({});
  const free = useSignal<Record<string, string>>({});
  const detail = kind.detail as ToolDetail | undefined;
  const permissionKind = (kind.kind as string) ?? "tool";
  const resolution = kind.resolution as { decision: { decision: string }; by: string } | null | undefined;
  const questions = (kind.questions as Question[] | undefined) ?? [];
  // The agent's status alone: its other changes do not redraw the item.
  const status = useComputed(() => app.agents.value.get(agentId)?.status);
  const stale = !resolution && status.value !== undefined && status.value !== "needs_input";

  async function respond(decision: Record<string, unknown>) {
    if (busy.value) return;
    busy.value = true;
    await app.attempt("agents.respond", {
      agent_id: agentId,
      request_id: kind.request_id,
      digest: kind.digest ?? null,
      decision,
    });
    busy.value = false;
  }

  function answers(): [string, string][] {
    const pairs: [string, string][] = [];
    for (const q of questions) {
      for (const label of chosen.value[q.question] ?? []) pairs.push([q.question, label]);
      const typed = (free.value[q.question] ?? "").trim();
      if (typed) pairs.push([q.question, typed]);
    }
    return pairs;
  }

  const what = detail?.type === "shell" ? detail.command : (detail?.path ?? detail?.url ?? "");
  return (
    <div class={`ask-box${resolution ? " resolved" : ""}`}>
      <div class="ask-title">
        <Icon name="shield-check" /> {permissionTitle(permissionKind, detail)}
        {!resolution && !stale && <span class="asking">{resolutionLabel(resolution)}</span>}
      </div>
      {/* What the answer applies to is drawn whole, however long: the owner approves all of it. */}
      {permissionKind === "tool" &&
        (detail?.type === "shell" ? (
          <pre class="cmd">
            <RunsBroken text={what ?? ""} />
          </pre>
        ) : what ? (
          <div class="mono">{what}</div>
        ) : null)}
      {permissionKind === "plan" && detail?.type === "plan" && <Markdown text={detail.text ?? ""} />}
      {permissionKind === "question" &&
        questions.map((q) => (
          <fieldset class="question" key={q.question}>
            {q.header && <legend>{q.header}</legend>}
            <div class="q-text">{q.question}</div>
            {q.options.map((option) => (
              <label class="option" key={option.label}>
                <input
                  type={q.multi_select ? "checkbox" : "radio"}
                  name={`${kind.request_id}-${q.question}`}
                  disabled={!!resolution || stale}
                  checked={(chosen.value[q.question] ?? []).includes(option.label)}
                  onChange={(e) => {
                    const on = (e.target as HTMLInputElement).checked;
                    const now = chosen.value[q.question] ?? [];
                    const next = q.multi_select ? (on ? [...now, option.label] : now.filter((l) => l !== option.label)) : [option.label];
                    chosen.value = { ...chosen.value, [q.question]: next };
                  }}
                />
                <span>{option.label}</span>
                {option.description && <span class="muted">{option.description}</span>}
              </label>
            ))}
            {!resolution && !stale && (
              <input
                class="free"
                type="text"
                placeholder="Başka bir cevap yaz (isteğe bağlı)"
                value={free.value[q.question] ?? ""}
                onInput={(e) => (free.value = { ...free.value, [q.question]: (e.target as HTMLInputElement).value })}
              />
            )}
          </fieldset>
        ))}
      {resolution ? (
        <div class="resolution">{resolutionLabel(resolution)}</div>
      ) : stale ? (
        <div class="stale">Bu istek artık geçerli değil.</div>
      ) : permissionKind === "question" ? (
        <button class="btn primary full" disabled={busy.value} onClick={() => respond({ decision: "answer", answers: answers() })}>
          Yanıtı gönder
        </button>
      ) : permissionKind === "plan" ? (
        <>
          <textarea
            class="plan-note"
            placeholder="Değiştirmesini istediğin bir şey varsa yaz (isteğe bağlı)"
            value={note.value}
            onInput={(e) => (note.value = (e.target as HTMLTextAreaElement).value)}
          />
          <div class="ask-actions">
            <button
              class="btn"
              disabled={busy.value}
              onClick={() => respond({ decision: "deny", message: note.value.trim() || null, interrupt: false })}
            >
              Düzelt
            </button>
            <button class="btn primary" disabled={busy.value} onClick={() => respond({ decision: "allow", remember: false })}>
              Onayla ve başla
            </button>
          </div>
        </>
      ) : (
        <>
          {detail?.type === "shell" && (
            <label class="remember">
              <input type="checkbox" checked={remember.value} onChange={(e) => (remember.value = (e.target as HTMLInputElement).checked)} />
              Bu oturum boyunca bu komuta her zaman izin ver
            </label>
          )}
          <div class="ask-actions">
            <button class="btn" disabled={busy.value} onClick={() => respond({ decision: "deny", message: null, interrupt: false })}>
              Reddet
            </button>
            <button
              class="btn primary"
              disabled={busy.value}
              onClick={() => respond({ decision: "allow", remember: detail?.type === "shell" && remember.value })}
            >
              İzin ver
            </button>
          </div>
        </>
      )}
    </div>
  );
}

function TurnEnd({ kind }: { kind: Kind }) {
  const outcome = (kind.outcome as string) ?? "completed";
  const parts = turnSummaryParts(kind as TurnSummaryFields);
  return (
    <div class={`turn-end ${outcome}`}>
      <span>{turnEndText(outcome)}</span>
      {parts.length > 0 && <span class="muted">{parts.join(" · ")}</span>}
    </div>
  );
}

// Re-rendered only when its item changes.
export const Item = memo(function Item({ app, agentId, open, item }: ItemProps) {
  const kind = item.kind as Kind;
  switch (kind.type) {
    case "user_message":
      return <UserMessage kind={kind} />;
    case "assistant_message":
      return (
        <div class="msg-row assistant">
          <StreamedText open={open} item={item} />
        </div>
      );
    case "reasoning":
      return <Reasoning open={open} item={item} />;
    case "tool_call":
      return <ToolCall kind={kind} />;
    case "todo":
      return <Todo kind={kind} />;
    case "permission":
      return <Permission app={app} agentId={agentId} kind={kind} />;
    case "turn_ended":
      return <TurnEnd kind={kind} />;
    case "notice":
      return (
        <div class={kind.level === "warning" ? "notice warn" : "notice"}>
          {noticeText(kind.code as string | null, (kind.text as string) ?? "")}
        </div>
      );
    case "error":
      return <div class="item-error">{kind.message as string}</div>;
    default:
      return null;
  }
});
