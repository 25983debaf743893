import assert from "node:assert/strict";
import { test } from "node:test";

import { withToast, type Toast } from "../../src/lib/toasts";

const shown: Toast[] = [
  { id: 1, text: "unknown method devices.list", error: true },
  { id: 2, text: "Kod kopyalandı", error: false },
];

const cases: { name: string; toast: Toast; ids: number[] }[] = [
  { name: "a new text is added last", toast: { id: 3, text: "Kopyalanamadı", error: true }, ids: [1, 2, 3] },
  { name: "the same error replaces the shown one", toast: { id: 3, text: "unknown method devices.list", error: true }, ids: [2, 3] },
  { name: "the same success replaces the shown one", toast: { id: 3, text: "Kod kopyalandı", error: false }, ids: [1, 3] },
  { name: "the same text as the other kind stands beside it", toast: { id: 3, text: "Kod kopyalandı", error: true }, ids: [1, 2, 3] },
];

for (const { name, toast, ids } of cases)
  test(`toasts: ${name}`, () => {
    assert.deepEqual(
      withToast(shown, toast).map((t) => t.id),
      ids,
    );
    assert.equal(shown.length, 2, "the shown list is left as it was");
  });
