// The new agent form at "/new": provider, working folder (typed or browsed), model, effort,
// access and the first task; "Ajanı başlat" creates the agent and opens its chat.
import { useSignal } from "@preact/signals";

import type { AppState } from "../app";
import { providerName } from "../lib/agents";
import { expandHome } from "../lib/folders";
import { homePath, kEfforts, messageId } from "../lib/items";
import { decodeAgent, type ProviderInfo } from "../lib/protocol";
import { navigate } from "../lib/router";
import { ProviderMark } from "./provider_mark";
import { AccessModes, Field, pasteImages, Segmented, Thumbs, type Image } from "./controls";
import { FolderBrowser } from "./folder_browser";
import { Icon } from "./icon";

export function defaultModel(provider: ProviderInfo | undefined): string {
  const models = provider?.models ?? [];
  return (models.find((m) => m.is_default) ?? models[0])?.id ?? "";
}

export function FolderField({
  app,
  value,
  onChange,
}: {
  app: AppState;
  value: string;
  onChange: (path: string) => void;
}) {
  const browsing = useSignal(false);
  const home = app.server.value?.home_dir;
  return (
    <div class="folder-field">
      <input
        class="input mono"
        placeholder="/Users/…"
        aria-label="Çalışma klasörü"
        value={homePath(value, home)}
        onInput={(e) => onChange(expandHome((e.target as HTMLInputElement).value, home))}
      />
      <button type="button" class="btn" onClick={() => (browsing.value = true)}>
        <Icon name="folder-open" /> Klasör seç
      </button>
      {browsing.value && (
        <FolderBrowser
          app={app}
          start={value || null}
          onClose={() => (browsing.value = false)}
          onPick={(path) => {
            onChange(path);
            browsing.value = false;
          }}
        />
      )}
    </div>
  );
}

export function NewAgentPage({ app }: { app: AppState }) {
  const providers = app.providers.value;
  const firstInstalled = providers.find((p) => p.installed) ?? providers[0];
  const chosenId = useSignal<string | null>(null);
  const cwd = useSignal("");
  const model = useSignal<string | null>(null);
  const effort = useSignal("");
  const mode = useSignal<string | null>(null);
  const task = useSignal("");
  const images = useSignal<Image[]>([]);
  const busy = useSignal(false);

  const provider = providers.find((p) => p.provider === chosenId.value) ?? firstInstalled;
  const chosenModel = model.value ?? defaultModel(provider);
  const modelInfo = provider?.models.find((m) => m.id === chosenModel);
  const efforts = modelInfo?.efforts?.length ? modelInfo.efforts : Object.keys(kEfforts);
  const chosenMode = mode.value ?? app.server.value?.default_mode ?? "ask";

  async function start() {
    if (busy.value || !provider) return;
    busy.value = true;
    const created = await app.attempt(
      "agents.create",
      {
        spec: {
          provider: provider.provider,
          cwd: cwd.value.trim(),
          mode: chosenMode,
          model: chosenModel || null,
          effort: effort.value || null,
          title: null,
          instructions: null,
        },
        prompt: task.value.trim() ? task.value : null,
        images: images.value,
        client_request_id: messageId("create"),
      },
      decodeAgent,
    );
    busy.value = false;
    if (!created) return;
    app.setAgent(created);
    navigate(`/chat/${encodeURIComponent(created.id)}`);
  }

  return (
    <div class="page-inner narrow new-agent">
      <header class="page-head">
        <h1>Yeni ajan</h1>
      </header>
      <Field label="Sağlayıcı" group>
        <div class="provider-cards" role="radiogroup" aria-label="Sağlayıcı">
          {providers.map((p) => {
            const on = p.provider === provider?.provider;
            return (
              <button
                key={p.provider}
                type="button"
                role="radio"
                aria-checked={on}
                disabled={!p.installed}
                class={on ? "provider-card on" : "provider-card"}
                onClick={() => {
                  chosenId.value = p.provider;
                  model.value = null;
                  effort.value = "";
                }}
              >
                <ProviderMark provider={p.provider} providers={providers} />
                <span class="provider-text">
                  <span class="provider-name">{providerName(p.provider, providers)}</span>
                  <span class="ver mono">{p.installed ? p.version ?? "" : "Kurulu değil"}</span>
                </span>
                {on && <Icon name="check" class="chosen" />}
              </button>
            );
          })}
          {providers.length === 0 && <div class="empty small">Sağlayıcı listesi bekleniyor…</div>}
        </div>
      </Field>
      <Field label="Çalışma klasörü" group>
        <FolderField app={app} value={cwd.value} onChange={(path) => (cwd.value = path)} />
      </Field>
      {provider && provider.models.length > 0 && (
        <Field label="Model">
          <select class="input" value={chosenModel} onChange={(e) => (model.value = (e.target as HTMLSelectElement).value)}>
            {provider.models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </select>
        </Field>
      )}
      <Field label="Düşünme seviyesi" group>
        <Segmented
          label="Düşünme seviyesi"
          value={efforts.includes(effort.value) ? effort.value : ""}
          options={[{ value: "", label: "Varsayılan" }, ...efforts.map((level) => ({ value: level, label: kEfforts[level] ?? level }))]}
          onChange={(level) => (effort.value = level)}
        />
      </Field>
      <Field label="Erişim" group>
        <AccessModes mode={chosenMode} onChange={(m) => (mode.value = m)} />
      </Field>
      <Field label="İlk görev">
        <textarea
          class="input task"
          rows={5}
          placeholder="Ajan ne yapsın?"
          value={task.value}
          onInput={(e) => (task.value = (e.target as HTMLTextAreaElement).value)}
          onPaste={async (e) => {
            const read = await pasteImages(e);
            if (read.length) images.value = [...images.value, ...read];
          }}
        />
      </Field>
      <Thumbs images={images.value} onRemove={(i) => (images.value = images.value.filter((_, j) => j !== i))} />
      <button class="btn primary start-agent lg" disabled={busy.value || !provider?.installed} onClick={() => void start()}>
        {busy.value ? "Başlatılıyor…" : "Ajanı başlat"}
      </button>
    </div>
  );
}
