import assert from "node:assert/strict";
import { test } from "node:test";

import { RepeatedFailures } from "../../src/lib/failures";

// Each step is a read's outcome: a failure's text, or null for a success.
const cases: { name: string; steps: [string, string | null][]; said: string[] }[] = [
  { name: "the same failure again is quiet", steps: [["offer", "x"], ["offer", "x"], ["offer", "x"]], said: ["offer:x"] },
  { name: "a success lets it speak again", steps: [["offer", "x"], ["offer", null], ["offer", "x"]], said: ["offer:x", "offer:x"] },
  {
    name: "another failure speaks, and so does the first one after it",
    steps: [["offer", "x"], ["offer", "connection lost"], ["offer", "x"]],
    said: ["offer:x", "offer:connection lost", "offer:x"],
  },
  { name: "reads are remembered apart", steps: [["offer", "x"], ["status", "x"], ["offer", "x"]], said: ["offer:x", "status:x"] },
  { name: "a success of another read changes nothing", steps: [["offer", "x"], ["status", null], ["offer", "x"]], said: ["offer:x"] },
];

for (const { name, steps, said } of cases)
  test(`repeated failures: ${name}`, () => {
    const failures = new RepeatedFailures();
    const spoken: string[] = [];
    for (const [key, text] of steps) {
      if (text === null) failures.succeeded(key);
      else if (failures.news(key, text)) spoken.push(`${key}:${text}`);
    }
    assert.deepEqual(spoken, said);
  });
