// The shared application state and the actions that change it: start-up, login, sign-out,
// the connection's status and events, and the lists loaded after each hello.
import { batch, signal, type Signal } from "@preact/signals";

import { Connection, ReplyError, requestOn, socketUrl, type ConnStatus, type ConnectionHost, type SocketLike } from "./lib/connection";
import { CallError, Http } from "./lib/http";
import {
  anything,
  arrayOf,
  decodeAgent,
  decodeDevice,
  decodeJob,
  decodeJobRun,
  decodeProvider,
  decodeUpdate,
  type AgentSummary,
  type Decoder,
  type DeviceInfo,
  type Job,
  type JobRun,
  type PairingOfferInfo,
  type PendingDevice,
  type ProviderInfo,
  type ServerEvent,
  type ServerInfo,
  type SessionInfo,
  type ShareState,
  type UpdateInfo,
} from "./lib/protocol";
import { RepeatedFailures } from "./lib/failures";
import { currentPath, navigate } from "./lib/router";
import { withToast, type Toast } from "./lib/toasts";
import { applyTextDelta, dropStreamed, Timeline, type ChunkView, type Streamed } from "./lib/timeline";
import type { TimelineItem } from "./lib/protocol";

// One agent's timeline while its chat is open. The store is changed in place as items come;
// the page draws `view`, published at once for a page of items and at most once a frame for
// live ones, however many came meanwhile.
export class OpenTimeline {
  // Changed in place, so nothing subscribes to it: readers are told through `view`.
  readonly timeline = new Timeline();
  readonly view = signal<TimelineView>({ chunks: [], hasOlder: false });
  readonly streamed: Signal<Streamed> = signal(new Map());
  readonly loading = signal(true);
  // The service refused the first subscription: no such chat here.
  readonly missing = signal(false);

  // Every stored item up to this change number is held: a new connection resumes after it.
  // Pages move it; live events move it only when no catch-up runs: during one, the items
  // between the last page and them have not been fetched yet.
  heldThrough = 0;
  catchingUp = false;
  private changed = false;

  constructor(private readonly later: (open: OpenTimeline) => void) {}

  // `hasOlder`: what the page says lies before it, set in the same view.
  merge(items: TimelineItem[], hasOlder?: boolean): void {
    this.add(items);
    if (hasOlder !== undefined) this.timeline.hasOlder = hasOlder;
    this.publish();
  }

  mergeLive(items: TimelineItem[]): void {
    this.add(items);
    if (!this.catchingUp) this.heldThrough = this.timeline.maxSeq;
    this.later(this);
  }

  publish(): void {
    if (!this.changed) return;
    this.changed = false;
    this.view.value = { chunks: this.timeline.views(), hasOlder: this.timeline.hasOlder };
  }

  // A delta after a full item continues that item's text: its streamed copy ends at once.
  private add(items: TimelineItem[]): void {
    this.timeline.merge(items);
    this.streamed.value = dropStreamed(this.streamed.value, items.map((item) => item.id));
    this.changed = true;
  }
}

interface TimelinePage {
  items: TimelineItem[];
  max_seq: number;
  has_older: boolean;
  has_newer: boolean;
}

const decodePage: Decoder<TimelinePage> = (value) => {
  const page = value as Partial<TimelinePage> | null;
  if (!page || typeof page !== "object" || !Array.isArray(page.items)) throw new Error("TimelinePage: items bekleniyordu");
  return { items: page.items, max_seq: page.max_seq ?? 0, has_older: !!page.has_older, has_newer: !!page.has_newer };
};

const kCatchUpLimit = 500;
const kPageTries = 5;
const kOlderLimit = 200;

export type { Toast } from "./lib/toasts";

export interface TimelineView {
  chunks: ChunkView[];
  hasOlder: boolean;
}

const kUpdateLookEvery = 1_800_000;
const kRunsLoaded = 100;

export class AppState {
  readonly session = signal<SessionInfo | null>(null);
  readonly status = signal<ConnStatus>("connecting");
  readonly everConnected = signal(false);
  readonly server = signal<ServerInfo | null>(null);
  readonly agents = signal<Map<string, AgentSummary>>(new Map());
  readonly providers = signal<ProviderInfo[]>([]);
  readonly jobs = signal<Job[]>([]);
  readonly runs = signal<JobRun[]>([]);
  readonly devices = signal<DeviceInfo[]>([]);
  readonly pending = signal<PendingDevice | null>(null);
  readonly offer = signal<PairingOfferInfo | null>(null);
  readonly update = signal<UpdateInfo | null>(null);
  readonly share = signal<ShareState | null>(null);
  readonly timelines = new Map<string, OpenTimeline>();
  readonly toasts = signal<Toast[]>([]);
  readonly failures = new RepeatedFailures();

  readonly http: Http;
  private connection: Connection | null = null;
  private nextToast = 1;
  // Counts the connections greeted: a page asked on one is not asked again on the next.
  private hellos = 0;
  private updateTimer: ReturnType<typeof setInterval> | null = null;
  // What came since the last frame and is drawn with the next one: timelines with live items,
  // and agents changed (null: removed), however many events each had meanwhile.
  private unpublished = new Set<OpenTimeline>();
  private agentsChanged = new Map<string, AgentSummary | null>();
  private frame = 0;

  constructor(http = new Http()) {
    this.http = http;
  }

  // --- start-up and login ---

  async start(): Promise<void> {
    const at = location.href.indexOf("#ticket=");
    if (at >= 0) {
      const raw = location.href.slice(at + "#ticket=".length);
      let ticket = raw;
      try {
        ticket = decodeURIComponent(raw);
      } catch {
        // A malformed escape is sent as it stands; the service refuses it.
      }
      // The ticket never stays in the address bar or the history, whatever its fate.
      history.replaceState(null, "", location.pathname + location.search);
      try {
        await this.http.redeemTicket(ticket);
      } catch {
        // The session read below tells what happened.
      }
    }
    await this.readSession();
  }

  async readSession(): Promise<void> {
    let info: SessionInfo;
    try {
      info = await this.http.session();
    } catch (error) {
      this.toast((error as Error).message, true);
      info = this.session.value ?? { authenticated: false, password_set: true, local: false };
    }
    this.session.value = info;
    if (info.authenticated) this.signedIn();
    else this.disconnect();
  }

  async login(password: string): Promise<string | null> {
    let failure: string | null;
    try {
      failure = await this.http.login(password);
    } catch (error) {
      failure = (error as Error).message;
    }
    if (failure === null) await this.readSession();
    return failure;
  }

  async signOut(): Promise<void> {
    try {
      await this.http.logout();
    } catch {
      // Signed out here whatever the service answered.
    }
    this.disconnect();
    this.session.value = { ...(this.session.value ?? { password_set: true, local: false }), authenticated: false };
  }

  private signedIn(): void {
    if (!this.connection || this.connection.isStopped) {
      this.status.value = "connecting";
      this.everConnected.value = false;
      this.connection = new Connection(this.host(), socketUrl(location));
      this.connection.open();
    }
    if (!this.updateTimer)
      this.updateTimer = setInterval(() => {
        this.http.updateLook().then(
          (info) => (this.update.value = info),
          () => {},
        );
      }, kUpdateLookEvery);
    this.http.setupStatus().then(
      (setup) => {
        if (!setup.ready && currentPath.value === "/") navigate("/setup");
      },
      () => {},
    );
  }

  private disconnect(): void {
    this.connection?.stop();
    this.connection = null;
    if (this.updateTimer) clearInterval(this.updateTimer);
    this.updateTimer = null;
  }

  private host(): ConnectionHost {
    return {
      openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      status: (status) => this.onStatus(status),
      event: (event) => this.apply(event),
    };
  }

  private onStatus(status: ConnStatus): void {
    this.status.value = status;
    if (status === "connected") this.everConnected.value = true;
    if (status !== "disconnected") return;
    // A session that ended on the service (a new password, expiry) ends reconnection.
    this.http.session().then(
      (info) => {
        if (info.authenticated) return;
        this.disconnect();
        this.session.value = info;
      },
      () => {},
    );
  }

  // --- requests ---

  request<T>(method: string, params: unknown, decode: Decoder<T>): Promise<T> {
    return requestOn(this.connection, method, params, decode);
  }

  // A request whose failure becomes an error toast; resolves to null then.
  async attempt<T>(method: string, params: unknown, decode: Decoder<T> = anything as Decoder<T>): Promise<T | null> {
    try {
      return await this.request(method, params, decode);
    } catch (error) {
      return this.failed(error);
    }
  }

  private failed(error: unknown): null {
    this.toast(error instanceof ReplyError || error instanceof CallError ? error.message : String(error), true);
    return null;
  }

  toast(text: string, error = false): void {
    const id = this.nextToast++;
    this.toasts.value = withToast(this.toasts.value, { id, text, error });
    setTimeout(
      () => {
        this.toasts.value = this.toasts.value.filter((toast) => toast.id !== id);
      },
      error ? 7_000 : 3_500,
    );
  }

  // --- events ---

  apply(event: ServerEvent): void {
    switch (event.type) {
      case "hello":
        this.hellos += 1;
        this.server.value = event.info;
        void this.loadAll(event.info);
        break;
      case "agent_upsert":
        this.agentsChanged.set(event.agent.id, event.agent);
        this.drawLater();
        break;
      case "agent_removed":
        this.agentsChanged.set(event.agent_id, null);
        this.drawLater();
        break;
      case "timeline":
        this.timelines.get(event.agent_id)?.mergeLive(event.items);
        break;
      case "text_delta": {
        const open = this.timelines.get(event.agent_id);
        const next = open && applyTextDelta(open.timeline, open.streamed.value, event.item_id, event.offset, event.delta);
        if (open && next) open.streamed.value = next;
        break;
      }
      case "job_upsert":
        this.jobs.value = upsert(this.jobs.value, event.job);
        break;
      case "job_removed":
        this.jobs.value = this.jobs.value.filter((job) => job.id !== event.job_id);
        break;
      case "job_run_upsert":
        this.runs.value = upsert(this.runs.value, event.run);
        break;
      case "devices_changed":
        this.devices.value = event.devices;
        break;
      case "pairing_changed":
        this.pending.value = event.pending ?? null;
        if (this.offer.value) this.offer.value = { ...this.offer.value, pending: event.pending ?? null };
        break;
      case "update_changed":
        this.update.value = event.update;
        break;
      case "share_changed":
        this.share.value = event.share ?? null;
        break;
      case "away_changed":
        break;
    }
  }

  // --- timelines ---

  openTimeline(agentId: string): OpenTimeline {
    const known = this.timelines.get(agentId);
    if (known) return known;
    // Subscribed once here when connected; every later hello subscribes the open timelines again.
    const open = new OpenTimeline((changed) => this.publishLater(changed));
    this.timelines.set(agentId, open);
    if (this.status.value === "connected") void this.subscribe(agentId, open);
    return open;
  }

  private publishLater(open: OpenTimeline): void {
    this.unpublished.add(open);
    this.drawLater();
  }

  private drawLater(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      const opens = [...this.unpublished];
      this.unpublished.clear();
      batch(() => {
        this.applyAgents();
        opens.forEach((o) => o.publish());
      });
    });
  }

  private applyAgents(): void {
    if (!this.agentsChanged.size) return;
    const agents = new Map(this.agents.value);
    for (const [id, agent] of this.agentsChanged) {
      if (agent) agents.set(id, agent);
      else agents.delete(id);
    }
    this.agentsChanged.clear();
    this.agents.value = agents;
  }

  // An agent as a reply gave it: newer than the events that came before the reply.
  setAgent(agent: AgentSummary): void {
    this.agentsChanged.set(agent.id, agent);
    this.applyAgents();
  }

  closeTimeline(agentId: string): void {
    if (!this.timelines.delete(agentId)) return;
    void this.attempt("timeline.unsubscribe", { agent_id: agentId });
  }

  // With nothing held the service answers the newest page; with items held, what came after
  // the last one held. What was missed is then fetched 500 at a time, each page after the last
  // item of the page before: live events merged meanwhile lie beyond items not fetched yet.
  private async subscribe(agentId: string, open: OpenTimeline): Promise<void> {
    const held = open.heldThrough > 0;
    let after = open.heldThrough;
    open.catchingUp = true;
    const params = held ? { agent_id: agentId, after_seq: after } : { agent_id: agentId };
    let page = await this.timelinePage(agentId, open, "timeline.subscribe", params);
    open.loading.value = false;
    if (!page && open.timeline.count === 0) open.missing.value = true;
    if (!page || this.timelines.get(agentId) !== open) return;
    open.missing.value = false;
    // Events may have merged items meanwhile; the page alone tells what lies before it.
    open.merge(page.items, held ? undefined : page.has_older);
    while (page.has_newer && page.items.length > 0) {
      after = Math.max(after, ...page.items.map((item) => item.seq));
      open.heldThrough = after;
      page = await this.timelinePage(agentId, open, "timeline.fetch", { agent_id: agentId, after_seq: after, limit: kCatchUpLimit });
      if (!page || this.timelines.get(agentId) !== open) return;
      open.merge(page.items);
    }
    if (page.has_newer) return;
    // Subscribed before the last page was read: the events cover what came after it.
    open.catchingUp = false;
    open.heldThrough = open.timeline.maxSeq;
  }

  // A page the service refuses for now ("unavailable": busy sending other replies) is asked for
  // again after a pause, while the chat stays open on the same connection: given up, it would
  // leave a hole.
  private async timelinePage(agentId: string, open: OpenTimeline, method: string, params: unknown): Promise<TimelinePage | null> {
    const hello = this.hellos;
    for (let tries = 1, pause = 500; ; tries++, pause *= 2) {
      try {
        return await this.request(method, params, decodePage);
      } catch (error) {
        if (!(error instanceof ReplyError && error.code === "unavailable" && tries < kPageTries)) return this.failed(error);
      }
      await new Promise((resolve) => setTimeout(resolve, pause));
      if (this.hellos !== hello || this.timelines.get(agentId) !== open) return null;
    }
  }

  // The number of items the page brought.
  async loadOlder(agentId: string): Promise<number> {
    const open = this.timelines.get(agentId);
    const oldest = open?.timeline.first();
    if (!open || !oldest) return 0;
    const page = await this.attempt(
      "timeline.fetch",
      { agent_id: agentId, before_pos: oldest.pos, limit: kOlderLimit },
      decodePage,
    );
    if (!page || this.timelines.get(agentId) !== open) return 0;
    open.merge(page.items, page.has_older);
    return page.items.length;
  }

  private async loadAll(info: ServerInfo): Promise<void> {
    const loads: Promise<unknown>[] = [
      this.attempt("agents.list", { include_archived: true }, arrayOf(decodeAgent)).then((list) => {
        if (!list) return;
        // The list is newer than the events not drawn yet.
        this.agentsChanged.clear();
        this.agents.value = new Map(list.map((agent) => [agent.id, agent]));
      }),
      this.attempt("providers.list", { refresh: false }, arrayOf(decodeProvider)).then((list) => {
        if (list) this.providers.value = list;
      }),
      this.attempt("jobs.list", {}, arrayOf(decodeJob)).then((list) => {
        if (list) this.jobs.value = list;
      }),
      this.attempt("jobs.runs", { job_id: null, limit: kRunsLoaded }, arrayOf(decodeJobRun)).then((list) => {
        if (list) this.runs.value = list;
      }),
      this.attempt("devices.list", {}, arrayOf(decodeDevice)).then((list) => {
        if (list) this.devices.value = list;
      }),
      this.attempt("share.state", {}, anything).then((state) => {
        this.share.value = (state as ShareState | null) ?? null;
      }),
    ];
    if (info.features.includes("update"))
      loads.push(
        this.attempt("update.get", {}, decodeUpdate).then((update) => {
          if (update) this.update.value = update;
        }),
      );
    for (const [agentId, open] of this.timelines) loads.push(this.subscribe(agentId, open));
    await Promise.all(loads);
  }
}

function upsert<T extends { id: string }>(list: T[], entry: T): T[] {
  const at = list.findIndex((known) => known.id === entry.id);
  if (at < 0) return [entry, ...list];
  const next = list.slice();
  next[at] = entry;
  return next;
}
