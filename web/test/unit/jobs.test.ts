import assert from "node:assert/strict";
import { test } from "node:test";

import { AppState } from "../../src/app";
import {
  cut,
  formSpec,
  jobForm,
  jobKind,
  jobMeta,
  lastRunPill,
  newJobForm,
  parseLocalInput,
  runSummary,
  timeoutSecs,
  withSavedJob,
  withStartedRun,
  type JobForm,
} from "../../src/lib/jobs";
import type { Job, JobRun, JobSpec } from "../../src/lib/protocol";

const now = new Date(2026, 11, 17, 9, 0, 0).getTime();

const agentSpec = (patch: Partial<JobSpec> = {}): JobSpec => ({
  name: "Sabah raporu",
  enabled: true,
  schedule: { type: "cron", expr: "0 9 * * *", timezone: "Europe/Istanbul" },
  action: {
    type: "agent",
    spec: { provider: "codex", cwd: "/home/ayşe/proje", mode: "auto", model: "gpt-5", effort: "high", title: null, instructions: null },
    prompt: "E-postaları özetle",
  },
  timeout_secs: 5400,
  missed: "run_once",
  notify: "always",
  priority: true,
  ...patch,
});
const job = (spec: JobSpec, patch: Partial<Job> = {}): Job => ({ id: "j1", spec, created_at: 0, updated_at: 0, next_run_at: null, last_run: null, ...patch });

test("a time-out in minutes is saved in seconds; empty, unreadable and zero save none", () => {
  const cases: [string, number | null][] = [
    ["90", 5400],
    [" 360 ", 21_600],
    ["1,5", 90],
    ["0", null],
    ["", null],
    ["-5", null],
    ["yarım", null],
    ["Infinity", null],
  ];
  for (const [minutes, secs] of cases) assert.equal(timeoutSecs(minutes), secs, `"${minutes}"`);
});

test("a once routine without a valid time sends nothing and says why", () => {
  for (const at of ["", "2026-02-31T09:00", "2026-12-17T25:00", "yarın"]) {
    const form: JobForm = { ...newJobForm("UTC"), scheduleKind: "once", at };
    assert.deepEqual(formSpec(form), { error: "Geçerli bir zaman seç." }, `"${at}"`);
  }
  const form: JobForm = { ...newJobForm("UTC"), scheduleKind: "once", at: "2026-12-18T07:30" };
  const built = formSpec(form);
  assert.ok("spec" in built);
  assert.deepEqual(built.spec.schedule, { type: "once", at: new Date(2026, 11, 18, 7, 30).getTime() });
  assert.equal(parseLocalInput("2026-12-18T07:30"), new Date(2026, 11, 18, 7, 30).getTime());
});

test("a new routine: daily at 09:00 in the browser's zone, 360 minutes, missed runs caught up", () => {
  const form = { ...newJobForm("Europe/Berlin"), name: " Rapor ", cwd: "/srv", prompt: "özetle" };
  const built = formSpec(form);
  assert.ok("spec" in built);
  assert.deepEqual(built.spec, {
    name: "Rapor",
    enabled: true,
    schedule: { type: "cron", expr: "0 9 * * *", timezone: "Europe/Berlin" },
    action: {
      type: "agent",
      spec: { provider: "claude", cwd: "/srv", mode: "ask", model: null, effort: null, title: null, instructions: null },
      prompt: "özetle",
    },
    timeout_secs: 21_600,
    missed: "run_once",
    notify: "on_failure",
    priority: false,
  });
  const shell = formSpec({ ...newJobForm("UTC"), actionKind: "shell", command: "apt list", cwd: "", runMissed: false, scheduleKind: "manual" });
  assert.ok("spec" in shell);
  assert.deepEqual(shell.spec.action, { type: "shell", command: "apt list", cwd: null });
  assert.deepEqual(shell.spec.schedule, { type: "manual" });
  assert.equal(shell.spec.missed, "skip");
});

test("editing a routine gives back the JobSpec it came from", () => {
  for (const spec of [
    agentSpec(),
    agentSpec({ schedule: { type: "once", at: new Date(2026, 11, 24, 18, 0).getTime() }, enabled: false, timeout_secs: null }),
    agentSpec({ action: { type: "shell", command: "make", cwd: "/srv" }, schedule: { type: "manual" }, missed: "skip", notify: "never" }),
  ]) {
    const built = formSpec(jobForm(job(spec), "UTC"));
    assert.ok("spec" in built);
    assert.deepEqual(built.spec, spec);
  }
});

test("card texts: kind, schedule and next run, last run pill", () => {
  assert.equal(jobKind(agentSpec()), "Codex");
  assert.equal(jobKind(agentSpec({ action: { type: "shell", command: "ls", cwd: null } })), "Komut");
  const claude = agentSpec();
  if (claude.action.type === "agent") claude.action.spec.provider = "claude";
  assert.equal(jobKind(claude), "Claude");
  if (claude.action.type === "agent") claude.action.spec.provider = "gemini";
  assert.equal(jobKind(claude), "gemini");

  assert.equal(jobMeta(job(agentSpec(), { next_run_at: now + 59_000 }), now), "Tekrarlı · Sonraki birazdan");
  assert.equal(jobMeta(job(agentSpec(), { next_run_at: now + 61_000 }), now), "Tekrarlı · Sonraki 1 dk sonra");
  assert.equal(jobMeta(job(agentSpec({ enabled: false }), { next_run_at: now + 61_000 }), now), "Tekrarlı · Sonraki Duraklatıldı");
  assert.equal(jobMeta(job(agentSpec({ schedule: { type: "manual" } })), now), "Sadece elle · Sonraki Sadece elle");
  const at = new Date(2026, 11, 24, 18, 0).getTime();
  assert.equal(jobMeta(job(agentSpec({ schedule: { type: "once", at } }), { next_run_at: at }), now), "Bir kez: 24.12.2026 18:00 · Sonraki 24.12.2026 18:00");

  assert.deepEqual(lastRunPill(job(agentSpec(), { next_run_at: now })), { label: "Planlandı", class: "st-idle" });
  assert.deepEqual(lastRunPill(job(agentSpec())), { label: "Hiç çalışmadı", class: "st-idle" });
  const run = { id: "r", job_id: "j1", trigger: "manual", status: "failed", started_at: now };
  assert.deepEqual(lastRunPill(job(agentSpec(), { last_run: run })), { label: "Başarısız", class: "st-error" });
});

test("run summary: trigger word, start and duration of a finished run", () => {
  const started = new Date(2026, 11, 17, 8, 30).getTime();
  const base = { id: "r", job_id: "j1", status: "succeeded", started_at: started };
  assert.equal(runSummary({ ...base, trigger: "manual", finished_at: started + 83_000 }), "elle · 17.12.2026 08:30 · 1 dk 23 sn");
  assert.equal(runSummary({ ...base, trigger: "schedule", finished_at: started + 999 }), "zamanlı · 17.12.2026 08:30 · 999 ms");
  assert.equal(runSummary({ ...base, trigger: "catch_up", status: "running" }), "kaçırılan · 17.12.2026 08:30");
});

test("long actions are cut by characters with an ellipsis", () => {
  assert.equal(cut("kısa"), "kısa");
  assert.equal(cut("ğ".repeat(10), 5), "ğğğğ…");
  assert.equal(cut("satır\n\n  iki", 50), "satır iki");
  assert.equal(cut("😀".repeat(6), 5), "😀😀😀😀…");
});

test("the reply to run now never takes back what the run's events told, whichever comes first", () => {
  const earlier: JobRun = { id: "r0", job_id: "j1", trigger: "schedule", status: "failed", started_at: now - 60_000, finished_at: now - 59_000 };
  const started: JobRun = { id: "r1", job_id: "j1", trigger: "manual", status: "running", started_at: now };
  const finished: JobRun = { ...started, status: "succeeded", finished_at: now + 5, exit_code: 0, output: "merhaba" };
  type Step = "start" | "reply" | "finish";
  const orders: Step[][] = [
    ["reply", "start", "finish"],
    ["start", "reply", "finish"],
    ["start", "finish", "reply"],
    ["finish", "reply"],
  ];
  for (const order of orders) {
    const app = new AppState();
    app.runs.value = [earlier];
    for (const step of order) {
      if (step === "reply") app.runs.value = withStartedRun(app.runs.value, started);
      else app.apply({ type: "job_run_upsert", run: step === "start" ? started : finished });
    }
    assert.deepEqual(app.runs.value, [finished, earlier], order.join(", "));
  }
  // Before any event the reply shows the run at once.
  assert.deepEqual(withStartedRun([earlier], started), [started, earlier]);
});

test("the reply to a save never takes back what later events told of the routine", () => {
  const before = job(agentSpec({ name: "eski" }), { updated_at: 100, next_run_at: now + 60_000 });
  const saved = job(agentSpec(), { updated_at: 200, next_run_at: now + 60_000 });
  const ran: JobRun = { id: "r1", job_id: "j1", trigger: "schedule", status: "succeeded", started_at: now, finished_at: now + 5 };
  // The save's own event, then a run's end, then the reply built before that end.
  const app = new AppState();
  app.jobs.value = [before];
  app.apply({ type: "job_upsert", job: saved });
  app.apply({ type: "job_upsert", job: { ...saved, next_run_at: now + 120_000, last_run: ran } });
  app.jobs.value = withSavedJob(app.jobs.value, saved);
  assert.equal(lastRunPill(app.jobs.value[0]!).label, "Başarılı");
  assert.equal(app.jobs.value[0]!.next_run_at, now + 120_000);
  // A reply before the events replaces the older routine; a new one comes first.
  assert.deepEqual(withSavedJob([before], saved), [saved]);
  const other = job(agentSpec(), { id: "j2", updated_at: 300 });
  assert.deepEqual(withSavedJob([before], other), [other, before]);
});
