import assert from "node:assert/strict";
import { test } from "node:test";

import { Connection, type ConnStatus, type SocketLike } from "../../src/lib/connection";
import { anything, type ServerEvent } from "../../src/lib/protocol";

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
}

function harness() {
  const sockets: FakeSocket[] = [];
  const timers: { run: () => void; ms: number }[] = [];
  const statuses: ConnStatus[] = [];
  const events: ServerEvent[] = [];
  const connection = new Connection(
    {
      openSocket: () => {
        const socket = new FakeSocket();
        sockets.push(socket);
        return socket;
      },
      setTimer: (run, ms) => timers.push({ run, ms }),
      clearTimer: () => {},
      status: (status) => statuses.push(status),
      event: (event) => events.push(event),
    },
    "ws://localhost/ws",
  );
  return { connection, sockets, timers, statuses, events };
}

test("reconnection backs off and an open resets the sequence", () => {
  const h = harness();
  h.connection.open();
  for (let i = 0; i < 7; i++) {
    h.sockets.at(-1)!.drop();
    h.timers.at(-1)!.run();
  }
  assert.deepEqual(
    h.timers.map((t) => t.ms),
    [500, 1000, 2000, 4000, 8000, 15_000, 15_000],
  );
  h.sockets.at(-1)!.open();
  h.sockets.at(-1)!.drop();
  assert.equal(h.timers.at(-1)!.ms, 500);
  assert.deepEqual(h.statuses.slice(-2), ["connected", "disconnected"]);
});

test("replies are matched by id, in any order, and error frames give their message", async () => {
  const h = harness();
  h.connection.open();
  const socket = h.sockets[0]!;
  socket.open();
  const first = h.connection.request("agents.list", { include_archived: true }, anything);
  const second = h.connection.request("jobs.list", {}, anything);
  const frames = socket.sent.map((text) => JSON.parse(text));
  assert.deepEqual(frames, [
    { id: 1, method: "agents.list", params: { include_archived: true } },
    { id: 2, method: "jobs.list", params: {} },
  ]);
  socket.receive({ kind: "error", id: 2, error: { code: "unknown_method", message: "unknown method: jobs.list" } });
  socket.receive({ kind: "response", id: 1, result: [{ id: "a" }] });
  socket.receive({ kind: "event", event: { type: "agent_removed", agent_id: "a" } });
  assert.deepEqual(await first, [{ id: "a" }]);
  await assert.rejects(second, { message: "unknown method: jobs.list" });
  assert.deepEqual(h.events, [{ type: "agent_removed", agent_id: "a" }]);
});

test("a reply of the wrong shape fails as an unexpected reply", async () => {
  const h = harness();
  h.connection.open();
  h.sockets[0]!.open();
  const reply = h.connection.request("system.snapshot", {}, () => {
    throw new Error("SystemSnapshot: nesne bekleniyordu");
  });
  h.sockets[0]!.receive({ kind: "response", id: 1, result: 7 });
  await assert.rejects(reply, { message: "beklenmeyen yanıt: SystemSnapshot: nesne bekleniyordu" });
});

test("a request while disconnected fails at once and sends nothing", async () => {
  const h = harness();
  h.connection.open();
  await assert.rejects(h.connection.request("agents.list", {}, anything), { message: "bağlantı yok" });
  assert.deepEqual(h.sockets[0]!.sent, []);
});

test("waiting requests fail when the socket closes, and at sign-out", async () => {
  const h = harness();
  h.connection.open();
  h.sockets[0]!.open();
  const lost = h.connection.request("agents.list", {}, anything);
  h.sockets[0]!.drop();
  await assert.rejects(lost, { message: "connection lost" });

  h.timers[0]!.run();
  h.sockets[1]!.open();
  const waiting = h.connection.request("agents.list", {}, anything);
  h.connection.stop();
  await assert.rejects(waiting, { message: "disconnected" });
  assert.equal(h.timers.length, 1, "no reconnection after sign-out");
});

test("the close of a socket that is no longer current changes nothing", () => {
  const h = harness();
  h.connection.open();
  const old = h.sockets[0]!;
  old.drop();
  h.timers[0]!.run();
  h.sockets[1]!.open();
  const before = h.statuses.length;
  old.onclose?.({});
  assert.equal(h.statuses.length, before);
  assert.equal(h.timers.length, 1);
});
