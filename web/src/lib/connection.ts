// The WebSocket to the service: request frames with ids, replies matched by id, events handed
// on, and reconnection with back-off. Browser pieces come in through `ConnectionHost`, so the
// logic runs under tests without a browser.
import { reconnectDelay } from "./format";
import { parseFrame, type Decoder, type ServerEvent } from "./protocol";

export type ConnStatus = "connecting" | "connected" | "disconnected";

export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(text: string): void;
  close(): void;
}

export interface ConnectionHost {
  openSocket(url: string): SocketLike;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  status(status: ConnStatus): void;
  event(event: ServerEvent): void;
}

// `code` is the error frame's own, empty for a failure of the connection or the reply's shape.
export class ReplyError extends Error {
  constructor(
    message: string,
    readonly code = "",
  ) {
    super(message);
  }
}

const kOpen = 1;

interface Waiter {
  resolve(result: unknown): void;
  reject(error: ReplyError): void;
}

export function socketUrl(location: { protocol: string; host: string }): string {
  return `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`;
}

export class Connection {
  private socket: SocketLike | null = null;
  private nextId = 1;
  private readonly waiting = new Map<number, Waiter>();
  private attempt = 0;
  private stopped = false;
  private timer: unknown = null;

  constructor(
    private readonly host: ConnectionHost,
    private readonly url: string,
  ) {}

  open(): void {
    if (this.stopped) return;
    this.timer = null;
    const socket = this.host.openSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.attempt = 0;
      this.host.status("connected");
    };
    socket.onmessage = (message) => {
      if (this.socket !== socket || typeof message.data !== "string") return;
      this.receive(message.data);
    };
    socket.onclose = () => {
      // A socket replaced or closed by us changes nothing.
      if (this.socket !== socket) return;
      this.socket = null;
      this.failAll("connection lost");
      this.host.status("disconnected");
      if (this.stopped) return;
      const delay = reconnectDelay(this.attempt);
      this.attempt += 1;
      this.timer = this.host.setTimer(() => this.open(), delay);
    };
  }

  // Stops for good: used at sign-out and when the session turned out to be gone.
  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.host.clearTimer(this.timer);
    this.timer = null;
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.failAll("disconnected");
  }

  get isStopped(): boolean {
    return this.stopped;
  }

  request<T>(method: string, params: unknown, decode: Decoder<T>): Promise<T> {
    const id = this.nextId++;
    const frame = JSON.stringify({ id, method, params });
    const socket = this.socket;
    if (!socket || socket.readyState !== kOpen) return Promise.reject(new ReplyError("bağlantı yok"));
    const reply = new Promise<unknown>((resolve, reject) => this.waiting.set(id, { resolve, reject }));
    try {
      socket.send(frame);
    } catch {
      this.waiting.delete(id);
      return Promise.reject(new ReplyError("gönderilemedi"));
    }
    return reply.then((result) => {
      try {
        return decode(result);
      } catch (error) {
        throw new ReplyError(`beklenmeyen yanıt: ${(error as Error).message}`);
      }
    });
  }

  private receive(text: string): void {
    const frame = parseFrame(text);
    if (!frame) return;
    if (frame.kind === "event") {
      this.host.event(frame.event);
      return;
    }
    const waiter = this.waiting.get(frame.id);
    if (!waiter) return;
    this.waiting.delete(frame.id);
    if (frame.kind === "response") waiter.resolve(frame.result);
    else waiter.reject(new ReplyError(frame.error?.message ?? "bağlantı kesildi", frame.error?.code));
  }

  private failAll(reason: string): void {
    const waiters = [...this.waiting.values()];
    this.waiting.clear();
    for (const waiter of waiters) waiter.reject(new ReplyError(reason));
  }
}

// The connection that exists only once signed in: without one, requests fail at once.
export function requestOn<T>(
  connection: Connection | null,
  method: string,
  params: unknown,
  decode: Decoder<T>,
): Promise<T> {
  if (!connection) return Promise.reject(new ReplyError("not connected"));
  return connection.request(method, params, decode);
}
