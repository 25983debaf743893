import assert from "node:assert/strict";
import { test } from "node:test";

import { diskText, loadClass, loginFailureText, memoryText, reconnectDelay, retryMinutes, uptimeText } from "../../src/lib/format";
import { outcomeText, stageText, updateBody } from "../../src/lib/update";

const GiB = 2 ** 30;

test("reconnect delays double from 500 ms to 8 s, then stay at 15 s", () => {
  const delays = Array.from({ length: 8 }, (_, attempt) => reconnectDelay(attempt));
  assert.deepEqual(delays, [500, 1000, 2000, 4000, 8000, 15_000, 15_000, 15_000]);
  assert.equal(reconnectDelay(60), 15_000);
});

test("the 429 text counts whole minutes from retry-after", () => {
  const cases: [string | null, number][] = [
    ["61", 2],
    ["59", 1],
    ["0", 1],
    ["899", 15],
    [null, 2],
    ["", 2],
    ["soon", 2],
    ["-5", 2],
    ["1.5", 2],
  ];
  for (const [header, minutes] of cases) assert.equal(retryMinutes(header), minutes, `retry-after ${header}`);
  assert.equal(loginFailureText(429, "61"), "Çok fazla hatalı deneme, biraz bekle (2 dk)");
  assert.equal(loginFailureText(429, null), "Çok fazla hatalı deneme, biraz bekle (2 dk)");
});

test("login failures by status", () => {
  assert.equal(loginFailureText(401, null), "Parola yanlış.");
  assert.match(loginFailureText(409, null), /yarro-wells set-password/);
  assert.equal(loginFailureText(500, null), "HTTP 500");
});

test("uptime: today until the day is full", () => {
  assert.equal(uptimeText(0), "bugün açıldı");
  assert.equal(uptimeText(86_399), "bugün açıldı");
  assert.equal(uptimeText(86_400), "1 gündür açık");
  assert.equal(uptimeText(3 * 86_400 + 5), "3 gündür açık");
});

test("load colours switch at 65 and 90 percent", () => {
  const cases: [number, string][] = [
    [0, ""],
    [64.9, ""],
    [65, "warm"],
    [89.9, "warm"],
    [90, "hot"],
    [100, "hot"],
  ];
  for (const [percent, cls] of cases) assert.equal(loadClass(percent), cls, `${percent}%`);
});

test("sizes: gigabytes below 1000 GB, terabytes from there", () => {
  assert.equal(diskText(500 * GiB, 999 * GiB), "500 / 999 GB");
  assert.equal(diskText(512 * GiB, 1000 * GiB), "0,5 / 1,0 TB");
  assert.equal(diskText(1024 * GiB, 2048 * GiB), "1,0 / 2,0 TB");
  assert.equal(memoryText(5.25 * GiB, 16 * GiB), "5,3 / 16,0 GB");
});

test("update card texts by status and stage", () => {
  assert.deepEqual(updateBody({ status: "available", notes: "x" }), { kind: "available", note: "x" });
  assert.deepEqual(updateBody({ status: "available", enabled: false }), { kind: "manual" });
  assert.equal(stageText({ stage: "downloading", progress: 42.4 }), "İndiriliyor %42");
  assert.equal(stageText({ stage: "downloading" }), "İndiriliyor");
  assert.equal(stageText({ stage: "verifying" }), "Doğrulanıyor");
  assert.deepEqual(updateBody({ status: "error", message: "imza yok" }), {
    kind: "error",
    text: "Güncelleme başarısız",
    message: "imza yok",
  });
  assert.equal(updateBody({ status: "idle" }).kind, "none");
  assert.equal(outcomeText({ last: { result: "installed", from: "1.0.0", to: "1.1.0", at: 1 } }), "1.1.0 kuruldu");
  assert.equal(
    outcomeText({ last: { result: "rolled_back", from: "1.0.0", to: "1.1.0", at: 1 } }),
    "1.0.0 sürümüne geri dönüldü",
  );
  assert.equal(outcomeText({}), null);
});
