// The routines page ("/jobs"): the routines with their next run and last result, the editor,
// and the newest runs.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";

import type { AppState } from "../app";
import { absoluteTime } from "../lib/format";
import {
  cut,
  formSchedule,
  formSpec,
  jobActionText,
  jobForm,
  jobKind,
  jobMeta,
  kNotify,
  kPresets,
  kRunStatus,
  lastRunPill,
  newJobForm,
  runSummary,
  withSavedJob,
  withStartedRun,
  type JobForm,
} from "../lib/jobs";
import { decodeJob, decodeJobRun, type Job, type JobRun } from "../lib/protocol";
import { AccessModes, Field, Segmented, Switch } from "./controls";
import { FolderField, defaultModel } from "./new_agent";
import { Icon } from "./icon";
import { Link } from "./link";

async function saveJob(app: AppState, id: string | null, spec: Job["spec"]): Promise<Job | null> {
  const saved = await app.attempt("jobs.save", { id, spec }, decodeJob);
  if (saved) app.jobs.value = withSavedJob(app.jobs.value, saved);
  return saved;
}

function JobCard({ app, job, now, onEdit }: { app: AppState; job: Job; now: number; onEdit: () => void }) {
  const pill = lastRunPill(job);
  const enabled = job.spec.enabled;

  async function runNow() {
    const run = await app.attempt("jobs.run_now", { id: job.id }, decodeJobRun);
    if (!run) return;
    app.runs.value = withStartedRun(app.runs.value, run);
    app.toast("İş başlatıldı");
  }

  async function remove() {
    if (!confirm("Bu iş ve çalıştırma geçmişi silinsin mi?")) return;
    const done = await app.attempt("jobs.delete", { id: job.id });
    if (done !== null) app.jobs.value = app.jobs.value.filter((known) => known.id !== job.id);
  }

  return (
    <article class={enabled ? "job" : "job disabled"} data-job={job.id}>
      <div class="job-head">
        <span class="job-icon">
          <Icon name={job.spec.action.type === "shell" ? "terminal" : "bot"} />
        </span>
        <span class="job-name ellipsis">{job.spec.name || "Adsız iş"}</span>
        <span class="job-kind">{jobKind(job.spec)}</span>
        <span class="switch-row">
          <span class="switch-text">{enabled ? "Duraklat" : "Devam ettir"}</span>
          <Switch
            checked={enabled}
            label={enabled ? "Duraklat" : "Devam ettir"}
            onChange={(on) => void saveJob(app, job.id, { ...job.spec, enabled: on })}
          />
        </span>
      </div>
      <div class="job-action mono">{cut(jobActionText(job.spec))}</div>
      <div class="job-foot">
        <span class="job-meta">{jobMeta(job, now)}</span>
        <span class={`pill ${pill.class}`}>{pill.label}</span>
      </div>
      <div class="job-actions">
        <button class="btn sm run-now" onClick={() => void runNow()}>
          <Icon name="play" /> Şimdi çalıştır
        </button>
        <button class="btn sm icon-btn" onClick={onEdit}>
          <Icon name="pencil" /> Düzenle
        </button>
        <button class="btn sm icon-btn danger" onClick={() => void remove()}>
          <Icon name="trash-2" /> Sil
        </button>
      </div>
    </article>
  );
}

function RunRow({ app, run, name }: { app: AppState; run: JobRun; name: string }) {
  const status = kRunStatus[run.status] ?? { label: run.status, class: "st-idle", mark: "state" };
  const text = run.error || run.output;
  return (
    <div class="run" data-run={run.id}>
      <span class={status.mark}>
        <Icon name={run.status === "running" ? "loader-circle" : run.status === "succeeded" ? "check" : run.status === "failed" ? "x" : "circle"} />
      </span>
      <div class="run-body">
        <div class="run-head">
          <span class="run-name ellipsis">{name}</span>
          <span class="run-summary">{runSummary(run)}</span>
          <span class="run-side">
            {run.agent_id && (
              <Link href={`/chat/${encodeURIComponent(run.agent_id)}`} class="open-agent">
                Ajanı aç
              </Link>
            )}
            {run.status === "running" && (
              <button class="btn sm quiet" onClick={() => void app.attempt("jobs.cancel_run", { run_id: run.id })}>
                Vazgeç
              </button>
            )}
            <span class={`pill ${status.class}`}>{status.label}</span>
          </span>
        </div>
        {text && <pre class={run.error ? "out error" : "out"}>{text}</pre>}
      </div>
    </div>
  );
}

// Asks the service for the next run times of the schedule being edited, a moment after the
// last change.
function SchedulePreview({ app, form }: { app: AppState; form: JobForm }) {
  const times = useSignal<number[] | null>(null);
  const error = useSignal<string | null>(null);
  const schedule = formSchedule(form);
  const key = JSON.stringify(schedule);
  useEffect(() => {
    times.value = null;
    error.value = null;
    if (!schedule || schedule.type === "manual") return;
    let live = true;
    const timer = setTimeout(async () => {
      try {
        const next = await app.request("jobs.preview_schedule", { schedule }, (v) => {
          if (!Array.isArray(v) || v.some((t) => typeof t !== "number")) throw new Error("zaman listesi bekleniyordu");
          return v as number[];
        });
        if (live) times.value = next;
      } catch (e) {
        if (live) error.value = e instanceof Error ? e.message : String(e);
      }
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key]);
  if (!schedule || schedule.type === "manual") return null;
  return (
    <div class="schedule-preview">
      {error.value !== null ? (
        <span class="error-text">{error.value}</span>
      ) : (
        <>
          <span>Sonraki çalışmalar:</span>
          {times.value?.map((t) => (
            <span key={t} class="mono preview-time">
              {absoluteTime(t)}
            </span>
          ))}
          {times.value?.length === 0 && <span class="muted">—</span>}
        </>
      )}
    </div>
  );
}

function Editor({ app, initial, onClose }: { app: AppState; initial: JobForm; onClose: () => void }) {
  const form = useSignal<JobForm>(initial);
  const busy = useSignal(false);
  const f = form.value;
  const set = (patch: Partial<JobForm>) => (form.value = { ...form.value, ...patch });
  const provider = app.providers.value.find((p) => p.provider === f.provider);
  const models = provider?.models ?? [];
  const model = f.model || defaultModel(provider);

  async function save() {
    if (busy.value) return;
    const built = formSpec({ ...form.value, model });
    if ("error" in built) {
      app.toast(built.error, true);
      return;
    }
    busy.value = true;
    const saved = await saveJob(app, form.value.id, built.spec);
    busy.value = false;
    if (!saved) return;
    app.toast("İş kaydedildi");
    onClose();
  }

  return (
    <section class="editor card">
      <div class="editor-head">
        <h2>{f.id ? "İşi düzenle" : "Yeni iş"}</h2>
        <button class="round sm" aria-label="Vazgeç" onClick={onClose}>
          <Icon name="x" />
        </button>
      </div>
      <div class="editor-row">
        <Field label="İşin adı" class="grow">
          <input class="input" placeholder="Örn. Sabah raporu" value={f.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
        </Field>
        <div class="form-field enabled-field">
          <span class="form-label">Etkin</span>
          <Switch checked={f.enabled} label="Etkin" onChange={(on) => set({ enabled: on })} />
        </div>
      </div>
      <Field label="Ne zaman?" group>
        <Segmented
          label="Ne zaman?"
          value={f.scheduleKind}
          options={[
            { value: "cron", label: "Tekrarlı" },
            { value: "once", label: "Bir kez" },
            { value: "manual", label: "Sadece elle" },
          ]}
          onChange={(kind) => set({ scheduleKind: kind })}
        />
        {f.scheduleKind === "cron" && (
          <>
            <div class="chips">
              {kPresets.map((preset) => (
                <button
                  key={preset.expr}
                  type="button"
                  class={preset.expr === f.expr.trim() ? "chip-btn selected" : "chip-btn"}
                  onClick={() => set({ expr: preset.expr })}
                >
                  {preset.label}
                </button>
              ))}
            </div>
            <div class="editor-row">
              <Field label="Zamanlama ifadesi (cron)" class="grow">
                <input class="input mono" value={f.expr} onInput={(e) => set({ expr: (e.target as HTMLInputElement).value })} />
              </Field>
              <Field label="Saat dilimi" class="grow">
                <input class="input mono" value={f.timezone} onInput={(e) => set({ timezone: (e.target as HTMLInputElement).value })} />
              </Field>
            </div>
          </>
        )}
        {f.scheduleKind === "once" && (
          <Field label="Çalışma zamanı">
            <input class="input" type="datetime-local" value={f.at} onInput={(e) => set({ at: (e.target as HTMLInputElement).value })} />
          </Field>
        )}
        <SchedulePreview app={app} form={f} />
      </Field>
      <div class="form-field">
        <Segmented
          label="İşin türü"
          value={f.actionKind}
          options={[
            { value: "agent", label: "Ajan görevi" },
            { value: "shell", label: "Komut" },
          ]}
          onChange={(kind) => set({ actionKind: kind })}
        />
      </div>
      {f.actionKind === "agent" ? (
        <div class="action-card">
          <Field label="Sağlayıcı" group>
            <Segmented
              label="Sağlayıcı"
              class="in-card"
              value={f.provider}
              options={[
                { value: "claude", label: "Claude" },
                { value: "codex", label: "Codex" },
              ]}
              onChange={(p) => set({ provider: p, model: "", effort: null })}
            />
          </Field>
          <Field label="Çalışma klasörü" group>
            <FolderField app={app} value={f.cwd} onChange={(path) => set({ cwd: path })} />
          </Field>
          {models.length > 0 && (
            <Field label="Model">
              <select class="input" value={model} onChange={(e) => set({ model: (e.target as HTMLSelectElement).value })}>
                {models.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.label}
                  </option>
                ))}
              </select>
            </Field>
          )}
          <Field label="Erişim" group>
            <AccessModes mode={f.mode} onChange={(m) => set({ mode: m })} />
          </Field>
          <Field label="Ne yapsın?">
            <textarea
              class="input"
              rows={4}
              placeholder="Örn. Gelen e-postaları özetle ve önemli olanları listele."
              value={f.prompt}
              onInput={(e) => set({ prompt: (e.target as HTMLTextAreaElement).value })}
            />
          </Field>
        </div>
      ) : (
        <div class="action-card">
          <Field label="Komut">
            <input
              class="input mono"
              placeholder="brew upgrade && brew cleanup"
              value={f.command}
              onInput={(e) => set({ command: (e.target as HTMLInputElement).value })}
            />
          </Field>
          <Field label="Çalışma klasörü" group>
            <FolderField app={app} value={f.cwd} onChange={(path) => set({ cwd: path })} />
          </Field>
        </div>
      )}
      <Field label="Bildirim" group>
        <Segmented
          label="Bildirim"
          value={f.notify}
          options={kNotify.map((n) => ({ value: n.notify, label: n.label }))}
          onChange={(notify) => set({ notify })}
        />
      </Field>
      <Field label="Zaman aşımı (dakika)">
        <input
          class="input narrow-input"
          type="number"
          min={0}
          value={f.timeoutMinutes}
          onInput={(e) => set({ timeoutMinutes: (e.target as HTMLInputElement).value })}
        />
      </Field>
      <div class="toggle-row">
        <span class="toggle-text">
          <span>Kaçırılırsa açılışta bir kez çalıştır</span>
          <span class="hint">Bilgisayar kapalıyken kaçırılan zamanlar için</span>
        </span>
        <Switch checked={f.runMissed} label="Kaçırılırsa açılışta bir kez çalıştır" onChange={(on) => set({ runMissed: on })} />
      </div>
      <div class="editor-actions">
        <button class="btn quiet" onClick={onClose}>
          Vazgeç
        </button>
        <button class="btn primary" disabled={busy.value} onClick={() => void save()}>
          Kaydet
        </button>
      </div>
    </section>
  );
}

export function JobsPage({ app }: { app: AppState }) {
  const editing = useSignal<JobForm | null>(null);
  const now = useSignal(Date.now());
  useEffect(() => {
    const timer = setInterval(() => (now.value = Date.now()), 15_000);
    return () => clearInterval(timer);
  }, []);
  const jobs = app.jobs.value;
  const names = new Map(jobs.map((job) => [job.id, job.spec.name]));
  const runs = [...app.runs.value].sort((a, b) => b.started_at - a.started_at);

  return (
    <div class="page-inner jobs-page">
      <header class="page-head">
        <h1>İşler</h1>
        <button class="btn primary" onClick={() => (editing.value = newJobForm())}>
          <Icon name="plus" /> Yeni iş
        </button>
      </header>
      {editing.value && (
        <Editor key={editing.value.id ?? "new"} app={app} initial={editing.value} onClose={() => (editing.value = null)} />
      )}
      <section>
        <h2>Tüm işler</h2>
        <div class="job-list">
          {jobs.length === 0 ? (
            <div class="empty">Henüz iş yok.</div>
          ) : (
            jobs.map((job) => (
              <JobCard key={job.id} app={app} job={job} now={now.value} onEdit={() => (editing.value = jobForm(job))} />
            ))
          )}
        </div>
      </section>
      <section class="runs">
        <h2>Son çalıştırmalar</h2>
        {runs.length === 0 ? (
          <div class="empty small">Henüz çalıştırma yok.</div>
        ) : (
          runs.map((run) => <RunRow key={run.id} app={app} run={run} name={names.get(run.job_id) ?? run.job_id} />)
        )}
      </section>
    </div>
  );
}
