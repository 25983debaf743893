// The routines page: labels of routines and runs, and the editor's form with its conversion to
// and from the routine's spec, free of the DOM.
import { absoluteTime, untilText } from "./format";
import { durationText } from "./items";
import type { Job, JobRun, JobSpec, Schedule } from "./protocol";

export const kRunStatus: Record<string, { label: string; class: string; mark: string }> = {
  running: { label: "Çalışıyor", class: "st-running", mark: "state run spin" },
  succeeded: { label: "Başarılı", class: "st-idle", mark: "state ok" },
  failed: { label: "Başarısız", class: "st-error", mark: "state bad" },
  canceled: { label: "İptal edildi", class: "st-closed", mark: "state skip" },
  skipped: { label: "Atlandı", class: "st-closed", mark: "state skip" },
};

// The service names a missed run's trigger "catch_up".
const kTriggers: Record<string, string> = { manual: "elle", schedule: "zamanlı", missed: "kaçırılan", catch_up: "kaçırılan" };

export const kPresets: { expr: string; label: string }[] = [
  { expr: "0 * * * *", label: "Saat başı" },
  { expr: "*/15 * * * *", label: "15 dakikada bir" },
  { expr: "0 9 * * *", label: "Her gün 09:00" },
  { expr: "0 9 * * 1-5", label: "Hafta içi 09:00" },
  { expr: "0 9 * * 1", label: "Pazartesi 09:00" },
];

export const kNotify: { notify: JobSpec["notify"]; label: string }[] = [
  { notify: "always", label: "Her zaman" },
  { notify: "on_failure", label: "Hata olursa" },
  { notify: "never", label: "Asla" },
];

export const kInvalidTime = "Geçerli bir zaman seç.";

export function jobKind(spec: JobSpec): string {
  if (spec.action.type === "shell") return "Komut";
  const provider = spec.action.spec.provider;
  if (provider === "claude") return "Claude";
  if (provider === "codex") return "Codex";
  return provider;
}

export function jobActionText(spec: JobSpec): string {
  return spec.action.type === "shell" ? spec.action.command : spec.action.prompt;
}

// Cut to `limit` characters, whole code points, with "…".
export function cut(text: string, limit = 140): string {
  const chars = Array.from(text.replace(/\s+/g, " ").trim());
  return chars.length <= limit ? chars.join("") : chars.slice(0, limit - 1).join("") + "…";
}

export function scheduleText(schedule: Schedule): string {
  if (schedule.type === "cron") return "Tekrarlı";
  if (schedule.type === "once") return `Bir kez: ${absoluteTime(schedule.at)}`;
  return "Sadece elle";
}

export function nextRunText(job: Job, now = Date.now()): string | null {
  if (!job.spec.enabled) return "Duraklatıldı";
  if (job.spec.schedule.type === "manual") return "Sadece elle";
  if (job.next_run_at == null) return null;
  return untilText(job.next_run_at, now);
}

export function jobMeta(job: Job, now = Date.now()): string {
  const next = nextRunText(job, now);
  return [scheduleText(job.spec.schedule), ...(next ? [`Sonraki ${next}`] : [])].join(" · ");
}

export function lastRunPill(job: Job): { label: string; class: string } {
  const run = job.last_run;
  if (run) {
    const status = kRunStatus[run.status];
    return status ? { label: status.label, class: status.class } : { label: run.status, class: "st-idle" };
  }
  return { label: job.next_run_at != null ? "Planlandı" : "Hiç çalışmadı", class: "st-idle" };
}

export function runSummary(run: JobRun): string {
  const parts = [kTriggers[run.trigger] ?? run.trigger, absoluteTime(run.started_at)];
  if (run.finished_at != null) parts.push(durationText(Math.max(0, run.finished_at - run.started_at)));
  return parts.join(" · ");
}

// A routine as a save's reply gave it. Events may have come before the reply, the save's own
// and a run's end after it among them: the reply replaces only a routine older than the save.
export function withSavedJob(jobs: Job[], job: Job): Job[] {
  const at = jobs.findIndex((known) => known.id === job.id);
  if (at < 0) return [job, ...jobs];
  if (jobs[at]!.updated_at >= job.updated_at) return jobs;
  const next = jobs.slice();
  next[at] = job;
  return next;
}

// A run as the reply to run now gave it, running. Its events may have come first, its end
// among them, so the reply only adds a run not known yet.
export function withStartedRun(runs: JobRun[], run: JobRun): JobRun[] {
  return runs.some((known) => known.id === run.id) ? runs : [run, ...runs];
}

// --- the editor ---

export interface JobForm {
  id: string | null;
  name: string;
  enabled: boolean;
  scheduleKind: "cron" | "once" | "manual";
  expr: string;
  timezone: string;
  at: string; // the value of a local date-time input, "2026-12-17T09:30"
  actionKind: "agent" | "shell";
  provider: string;
  cwd: string;
  model: string;
  effort: string | null;
  mode: string;
  prompt: string;
  command: string;
  notify: JobSpec["notify"];
  timeoutMinutes: string;
  runMissed: boolean;
  priority: boolean;
}

export function browserTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "Europe/Istanbul";
  } catch {
    return "Europe/Istanbul";
  }
}

// A time as the value of a local date-time input.
export function localInputValue(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The time of a local date-time input's value, or null when it holds none.
export function parseLocalInput(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value.trim());
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map((part) => Number(part ?? 0)) as number[];
  const date = new Date(year!, month! - 1, day!, hour!, minute!, second!);
  // Reject what the Date would roll over (31 February, 25 o'clock).
  if (date.getFullYear() !== year || date.getMonth() !== month! - 1 || date.getDate() !== day || date.getHours() !== hour)
    return null;
  return date.getTime();
}

// Minutes as the saved time-out: an empty, unreadable, zero or negative value saves none.
export function timeoutSecs(minutes: string): number | null {
  const text = minutes.trim().replace(",", ".");
  if (!text) return null;
  const value = Number(text);
  if (!Number.isFinite(value) || value <= 0) return null;
  return Math.round(value * 60);
}

export function newJobForm(timezone = browserTimeZone()): JobForm {
  return {
    id: null,
    name: "",
    enabled: true,
    scheduleKind: "cron",
    expr: kPresets[2]!.expr,
    timezone,
    at: "",
    actionKind: "agent",
    provider: "claude",
    cwd: "",
    model: "",
    effort: null,
    mode: "ask",
    prompt: "",
    command: "",
    notify: "on_failure",
    timeoutMinutes: "360",
    runMissed: true,
    priority: false,
  };
}

export function jobForm(job: Job, timezone = browserTimeZone()): JobForm {
  const spec = job.spec;
  const form = newJobForm(timezone);
  form.id = job.id;
  form.name = spec.name;
  form.enabled = spec.enabled;
  form.scheduleKind = spec.schedule.type;
  if (spec.schedule.type === "cron") {
    form.expr = spec.schedule.expr;
    form.timezone = spec.schedule.timezone;
  } else if (spec.schedule.type === "once") {
    form.at = localInputValue(spec.schedule.at);
  }
  form.actionKind = spec.action.type;
  if (spec.action.type === "agent") {
    form.provider = spec.action.spec.provider;
    form.cwd = spec.action.spec.cwd;
    form.model = spec.action.spec.model ?? "";
    form.effort = spec.action.spec.effort;
    form.mode = spec.action.spec.mode;
    form.prompt = spec.action.prompt;
  } else {
    form.command = spec.action.command;
    form.cwd = spec.action.cwd ?? "";
  }
  form.notify = spec.notify;
  form.timeoutMinutes = spec.timeout_secs ? String(Math.round((spec.timeout_secs / 60) * 100) / 100) : "";
  form.runMissed = spec.missed === "run_once";
  form.priority = spec.priority;
  return form;
}

export function formSchedule(form: JobForm): Schedule | null {
  if (form.scheduleKind === "manual") return { type: "manual" };
  if (form.scheduleKind === "cron") return { type: "cron", expr: form.expr.trim(), timezone: form.timezone.trim() };
  const at = parseLocalInput(form.at);
  return at === null ? null : { type: "once", at };
}

// The JobSpec to save, or the reason nothing may be sent.
export function formSpec(form: JobForm): { spec: JobSpec } | { error: string } {
  const schedule = formSchedule(form);
  if (!schedule) return { error: kInvalidTime };
  const cwd = form.cwd.trim();
  return {
    spec: {
      name: form.name.trim(),
      enabled: form.enabled,
      schedule,
      action:
        form.actionKind === "shell"
          ? { type: "shell", command: form.command, cwd: cwd || null }
          : {
              type: "agent",
              spec: {
                provider: form.provider,
                cwd,
                mode: form.mode,
                model: form.model || null,
                effort: form.effort,
                title: null,
                instructions: null,
              },
              prompt: form.prompt,
            },
      timeout_secs: timeoutSecs(form.timeoutMinutes),
      missed: form.runMissed ? "run_once" : "skip",
      notify: form.notify,
      priority: form.priority,
    },
  };
}
