// The records of the client protocol that the panel reads, and checks that a reply has the
// expected shape. Unknown keys are kept as they come.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface ServerInfo {
  protocol: number;
  version: string;
  hostname: string;
  home_dir: string;
  started_at: number;
  features: string[];
  owner_name: string | null;
  push_sender_key: string | null;
  default_mode?: string;
}

export interface AgentSummary {
  id: string;
  provider: string;
  title: string;
  cwd: string;
  status: string;
  updated_at: number;
  archived_at?: number | null;
  [key: string]: unknown;
}

export interface TimelineItem {
  id: string;
  agent_id: string;
  seq: number;
  pos: number;
  kind: { type: string; text?: string; streaming?: boolean; [key: string]: unknown };
  [key: string]: unknown;
}

// The shared session as the panel reads it; the other fields are kept as they come.
export interface ShareState {
  session_id: string;
  side: "host" | "guest";
  stage: string;
  agent_id?: string | null;
  host_folder?: string;
  peer?: { nickname?: string; claimed_name?: string } | null;
  agent_there?: { provider: string; name: string } | null;
  [key: string]: unknown;
}

export interface ModelInfo {
  id: string;
  label: string;
  efforts?: string[];
  default_effort?: string | null;
  is_default?: boolean;
}
// The provider list names each provider by `provider`; `name` is left out when it has none.
export interface ProviderInfo {
  provider: string;
  name?: string;
  installed: boolean;
  binary?: string | null;
  version?: string | null;
  models: ModelInfo[];
  error?: string | null;
}

export type Schedule = { type: "manual" } | { type: "cron"; expr: string; timezone: string } | { type: "once"; at: number };

export interface AgentSpec {
  provider: string;
  cwd: string;
  mode: string;
  model: string | null;
  effort: string | null;
  title: string | null;
  instructions: string | null;
}

export type JobAction =
  | { type: "agent"; spec: AgentSpec; prompt: string }
  | { type: "shell"; command: string; cwd: string | null };

export interface JobSpec {
  name: string;
  enabled: boolean;
  schedule: Schedule;
  action: JobAction;
  timeout_secs: number | null;
  missed: "run_once" | "skip";
  notify: "never" | "on_failure" | "always";
  priority: boolean;
}

export interface JobRun {
  id: string;
  job_id: string;
  trigger: string;
  status: string;
  started_at: number;
  finished_at?: number | null;
  agent_id?: string | null;
  exit_code?: number | null;
  output?: string | null;
  error?: string | null;
}

export interface Job {
  id: string;
  spec: JobSpec;
  created_at: number;
  updated_at: number;
  next_run_at?: number | null;
  last_run?: JobRun | null;
}

export interface DeviceInfo {
  id: string;
  name: string;
  platform: string;
  paired_at: number;
  last_seen_at?: number | null;
  online: boolean;
  role: string;
  approval_key_weak?: boolean;
  stale?: boolean;
}

export interface PendingDevice {
  id: string;
  device_id: string;
  name: string;
  platform: string;
  number?: string | null;
  expires_at: number;
}

export interface PairingOfferInfo {
  uri: string;
  code: string;
  expires_at: number;
  qr_svg: string;
  computer_name: string;
  pending?: PendingDevice | null;
  closed?: boolean;
}

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
  is_git_repo: boolean;
}
export interface DirListing {
  path: string;
  parent?: string | null;
  entries: DirEntry[];
}

export interface UpdateOutcome {
  result: string;
  from: string;
  to: string;
  at: number;
}
export interface UpdateInfo {
  current?: string;
  enabled?: boolean;
  status?: string;
  latest?: string | null;
  checked_at?: number | null;
  message?: string | null;
  stage?: string | null;
  progress?: number | null;
  requested?: boolean;
  last?: UpdateOutcome | null;
  size?: number | null;
  notes?: string | null;
  notes_en?: string | null;
}

export interface DiskInfo {
  mount: string;
  used: number;
  total: number;
}
export interface ProcessInfo {
  pid: number;
  name: string;
  cpu_percent: number;
  memory: number;
}
export interface SystemSnapshot {
  hostname: string;
  os_version: string;
  uptime_secs: number;
  cpu_percent: number;
  cpu_count: number;
  load_avg: number[];
  memory_used: number;
  memory_total: number;
  disks: DiskInfo[];
  battery_percent?: number | null;
  top_processes: ProcessInfo[];
  taken_at: number;
}

export interface ProviderState {
  provider: string;
  name?: string | null;
  installed: boolean;
  version?: string | null;
  signed_in?: boolean | null;
}
export interface SetupStatus {
  accessibility: boolean;
  screen_recording: boolean;
  screen_capture_works: boolean | null;
  full_disk_access: boolean;
  automation: boolean | null;
  providers: ProviderState[];
  ios_invite_url: string | null;
  paired_devices: number;
  ready: boolean;
  managed: boolean;
  app_path: string | null;
  platform: string;
  git: boolean | null;
  restart_needed: boolean;
  restarting: boolean;
  restart_tried: boolean;
}

export interface SessionInfo {
  authenticated: boolean;
  password_set: boolean;
  local: boolean;
}

export type ServerEvent =
  | { type: "hello"; info: ServerInfo }
  | { type: "agent_upsert"; agent: AgentSummary }
  | { type: "agent_removed"; agent_id: string }
  | { type: "timeline"; agent_id: string; items: TimelineItem[] }
  | { type: "text_delta"; agent_id: string; item_id: string; seq: number; offset: number; delta: string }
  | { type: "job_upsert"; job: Job }
  | { type: "job_removed"; job_id: string }
  | { type: "job_run_upsert"; run: JobRun }
  | { type: "devices_changed"; devices: DeviceInfo[] }
  | { type: "pairing_changed"; pending: PendingDevice | null }
  | { type: "update_changed"; update: UpdateInfo }
  | { type: "share_changed"; share: ShareState | null }
  | { type: "away_changed"; [key: string]: unknown };

export type ServerFrame =
  | { kind: "response"; id: number; result: unknown }
  | { kind: "error"; id: number; error: { code: string; message: string } }
  | { kind: "event"; event: ServerEvent };

// Shape checks: each throws an Error whose text says what did not fit.
export type Decoder<T> = (value: unknown) => T;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function object<T>(name: string, keys: Record<string, string>): Decoder<T> {
  return (value) => {
    if (!isObject(value)) throw new Error(`${name}: nesne bekleniyordu`);
    for (const [key, kind] of Object.entries(keys)) {
      const field = value[key];
      const ok = kind === "array" ? Array.isArray(field) : typeof field === kind;
      if (!ok) throw new Error(`${name}.${key}: ${kind} bekleniyordu`);
    }
    return value as T;
  };
}

export function arrayOf<T>(item: Decoder<T>): Decoder<T[]> {
  return (value) => {
    if (!Array.isArray(value)) throw new Error("dizi bekleniyordu");
    return value.map(item);
  };
}

export const anything: Decoder<unknown> = (value) => value;

export const decodeSession = object<SessionInfo>("SessionInfo", {
  authenticated: "boolean",
  password_set: "boolean",
  local: "boolean",
});
export const decodeAgent = object<AgentSummary>("AgentSummary", { id: "string", provider: "string" });
export const decodeProvider = object<ProviderInfo>("ProviderInfo", { provider: "string", models: "array" });
export const decodeJob = object<Job>("Job", { id: "string", spec: "object" });
export const decodeJobRun = object<JobRun>("JobRun", { id: "string", job_id: "string", status: "string" });
export const decodeDevice = object<DeviceInfo>("DeviceInfo", { id: "string" });
export const decodeOffer = object<PairingOfferInfo>("PairingOfferInfo", { code: "string", expires_at: "number" });
export const decodeListing = object<DirListing>("DirListing", { path: "string", entries: "array" });
export const decodeUpdate = object<UpdateInfo>("UpdateInfo", {});
export const decodeSnapshot = object<SystemSnapshot>("SystemSnapshot", {
  hostname: "string",
  uptime_secs: "number",
  cpu_percent: "number",
  memory_used: "number",
  memory_total: "number",
  disks: "array",
  top_processes: "array",
});
export const decodeSetup = object<SetupStatus>("SetupStatus", { providers: "array", ready: "boolean" });

// One text message from the service, or null when it is no frame.
export function parseFrame(text: string): ServerFrame | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value)) return null;
  if ((value.kind === "response" || value.kind === "error") && typeof value.id === "number")
    return value as ServerFrame;
  if (value.kind === "event" && isObject(value.event) && typeof value.event.type === "string")
    return value as ServerFrame;
  return null;
}
