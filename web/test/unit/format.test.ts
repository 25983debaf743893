import assert from "node:assert/strict";
import { test } from "node:test";

import {
  absoluteTime,
  diskText,
  loadClass,
  loginFailureText,
  memorySize,
  memoryText,
  reconnectDelay,
  relativeTime,
  retryMinutes,
  untilText,
  uptimeText,
} from "../../src/lib/format";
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
  assert.equal(memorySize(600 * 2 ** 20), "600 MB");
  assert.equal(memorySize(GiB - 1), "1.024 MB");
  assert.equal(memorySize(1.4 * GiB), "1,4 GB");
});

// Local times: the expected texts do not depend on the machine's time zone.
const now = new Date(2026, 11, 17, 9, 5, 30).getTime();
const s = 1000;
const min = 60 * s;
const hour = 60 * min;
const day = 24 * hour;

test("relative time: seconds round to minutes, then hours, days and a date", () => {
  const cases: [number, string][] = [
    [0, "az önce"],
    [-5 * min, "az önce"],
    [44_999, "az önce"],
    [45 * s, "1 dk önce"],
    [89 * s, "1 dk önce"],
    [90 * s, "2 dk önce"],
    [59 * min + 29 * s, "59 dk önce"],
    [59 * min + 30 * s, "60 dk önce"],
    [hour, "1 sa önce"],
    [day - 1, "23 sa önce"],
    [day, "1 gün önce"],
    [7 * day - 1, "6 gün önce"],
  ];
  for (const [age, text] of cases) assert.equal(relativeTime(now - age, now), text, `age ${age} ms`);
  assert.equal(relativeTime(now - 7 * day, now), "10.12.2026 09:05");
  assert.equal(absoluteTime(new Date(2027, 0, 2, 3, 4).getTime()), "02.01.2027 03:04");
});

test("next run: soon under a minute, minutes, hours and minutes, then a date", () => {
  const cases: [number, string][] = [
    [-10 * s, "birazdan"],
    [59 * s, "birazdan"],
    [60 * s, "1 dk sonra"],
    [61 * s, "1 dk sonra"],
    [59 * min + 59 * s, "59 dk sonra"],
    [hour, "1 sa 0 dk sonra"],
    [3 * hour + 5 * min, "3 sa 5 dk sonra"],
    [day - 1, "23 sa 59 dk sonra"],
    [day, "18.12.2026 09:05"],
  ];
  for (const [ahead, text] of cases) assert.equal(untilText(now + ahead, now), text, `${ahead} ms ahead`);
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
