// The panel's HTTP calls: same-origin fetches carrying the session cookie.
import { loginFailureText } from "./format";
import { decodeSession, decodeSetup, decodeUpdate, type SessionInfo, type SetupStatus, type UpdateInfo } from "./protocol";

export class CallError extends Error {}

type Fetch = (input: string, init: RequestInit) => Promise<Response>;

export class Http {
  constructor(private readonly fetcher: Fetch = (input, init) => fetch(input, init)) {}

  private async call(method: string, path: string, body?: unknown): Promise<Response> {
    const init: RequestInit = { method, credentials: "same-origin" };
    if (body !== undefined) {
      init.headers = { "content-type": "application/json" };
      init.body = JSON.stringify(body);
    }
    let response: unknown;
    try {
      response = await this.fetcher(path, init);
    } catch {
      throw new CallError("sunucuya ulaşılamadı");
    }
    if (!(response instanceof Response)) throw new CallError("bad response");
    return response;
  }

  private async json<T>(response: Response, decode: (value: unknown) => T): Promise<T> {
    if (!response.ok) throw new CallError(`HTTP ${response.status}`);
    try {
      return decode(await response.json());
    } catch (error) {
      throw new CallError(`beklenmeyen yanıt: ${(error as Error).message}`);
    }
  }

  async session(): Promise<SessionInfo> {
    return this.json(await this.call("GET", "/api/auth/session"), decodeSession);
  }

  // Whatever the answer, the caller reads the session next.
  async redeemTicket(ticket: string): Promise<void> {
    await this.call("POST", "/api/auth/ticket", { ticket });
  }

  // Null on success, else the text of the callout.
  async login(password: string): Promise<string | null> {
    const response = await this.call("POST", "/api/auth/login", { password });
    if (response.status === 204) return null;
    return loginFailureText(response.status, response.headers.get("retry-after"));
  }

  async logout(): Promise<void> {
    await this.call("POST", "/api/auth/logout");
  }

  async setupStatus(): Promise<SetupStatus> {
    return this.json(await this.call("GET", "/api/setup/status"), decodeSetup);
  }

  async setupAction(action: string): Promise<void> {
    const response = await this.call("POST", "/api/setup/action", { action });
    if (!response.ok) throw new CallError((await response.text()) || `HTTP ${response.status}`);
  }

  async updateLook(): Promise<UpdateInfo> {
    return this.json(await this.call("POST", "/api/update/look"), decodeUpdate);
  }

  async updateCheck(): Promise<UpdateInfo> {
    return this.json(await this.call("POST", "/api/update/check"), decodeUpdate);
  }
}
