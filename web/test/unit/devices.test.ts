import assert from "node:assert/strict";
import { test } from "node:test";

import { approvalKeyText, remainingShare, remainingText, rereadDue, seenText } from "../../src/lib/devices";
import type { DeviceInfo, PairingOfferInfo } from "../../src/lib/protocol";

const device = (patch: Partial<DeviceInfo> = {}): DeviceInfo => ({
  id: "d1",
  name: "Ayşe'nin iPhone'u",
  platform: "ios",
  paired_at: 0,
  last_seen_at: null,
  online: false,
  role: "full",
  ...patch,
});
const now = 1_800_000_000_000;

test("seen line: online, last seen, stale", () => {
  assert.equal(seenText(device({ online: true, stale: true }), now), "Şu an bağlı");
  assert.equal(seenText(device({ last_seen_at: now - 90_000 }), now), "Son görülme: 2 dk önce");
  assert.equal(seenText(device({ last_seen_at: now - 3 * 86_400_000, stale: true }), now), "Son görülme: 3 gün önce · 90 gündür bağlanmadı");
});

test("approval key by its kind", () => {
  assert.equal(approvalKeyText(device()), "Onay anahtarı yok");
  assert.equal(approvalKeyText(device({ approval_key_weak: true })), "Yazılım anahtarı");
  assert.equal(approvalKeyText(device({ approval_key_weak: false })), "Biyometrik onay");
});

test("the offer is read every fifth second, every second one once the code expired", () => {
  const offer = (expires_at: number): PairingOfferInfo => ({ uri: "u", code: "c", expires_at, qr_svg: "", computer_name: "pc" });
  const at = (second: number) => second * 1000 + 250;
  const due = (o: PairingOfferInfo | null) => [0, 1, 2, 3, 4, 5, 6].filter((s) => rereadDue(at(1_700_000_000 + s), o));
  assert.deepEqual(due(null), [0, 5]);
  assert.deepEqual(due(offer(at(1_700_000_100))), [0, 5]);
  assert.deepEqual(due(offer(at(1_699_999_000))), [0, 2, 4, 6]);
  // A late tick at 5.01 s and the next one on time at 5.98 s: one read.
  assert.equal(rereadDue(1_700_000_005_010, null), true);
  assert.equal(rereadDue(1_700_000_005_980, null, 1_700_000_005), false);
  assert.equal(rereadDue(1_700_000_010_000, null, 1_700_000_005), true);
});

test("countdown: share of five minutes and the time left", () => {
  assert.equal(remainingShare(now + 150_000, now), 0.5);
  assert.equal(remainingShare(now - 1, now), 0);
  assert.equal(remainingShare(now + 900_000, now), 1);
  assert.equal(remainingText(now + 245_000, now), "4:05");
  assert.equal(remainingText(now + 500, now), "0:01");
  assert.equal(remainingText(now - 500, now), "0:00");
});
