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

export interface ProviderInfo {
  id: string;
  name: string;
  installed: boolean;
  version?: string | null;
  [key: string]: unknown;
}

export interface Job {
  id: string;
  [key: string]: unknown;
}
export interface JobRun {
  id: string;
  job_id: string;
  [key: string]: unknown;
}
export interface DeviceInfo {
  id: string;
  [key: string]: unknown;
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
  | { type: "pairing_changed"; pending: Json }
  | { type: "update_changed"; update: UpdateInfo }
  | { type: "share_changed"; [key: string]: unknown }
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
export const decodeProvider = object<ProviderInfo>("ProviderInfo", { id: "string", name: "string" });
export const decodeJob = object<Job>("Job", { id: "string" });
export const decodeJobRun = object<JobRun>("JobRun", { id: "string" });
export const decodeDevice = object<DeviceInfo>("DeviceInfo", { id: "string" });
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
