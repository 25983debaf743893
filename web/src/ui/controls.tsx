// Small controls several pages share: the segmented radio group, the access-mode control, the
// switch and the pasted images of a text area.
import type { ComponentChildren } from "preact";

import { kModes } from "../lib/items";
import { Icon } from "./icon";

export interface Image {
  media_type: string;
  data_base64: string;
}

export function readImage(file: File): Promise<Image | null> {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      const comma = url.indexOf(",");
      resolve(comma < 0 ? null : { media_type: file.type, data_base64: url.slice(comma + 1) });
    };
    reader.onerror = () => resolve(null);
    reader.readAsDataURL(file);
  });
}

// The image files of a paste; text alone or other files give none.
export function pastedImages(items: DataTransferItemList | null | undefined): File[] {
  const files: File[] = [];
  for (const item of Array.from(items ?? [])) {
    if (item.kind !== "file" || !item.type.startsWith("image/")) continue;
    const file = item.getAsFile();
    if (file) files.push(file);
  }
  return files;
}

// Takes the images of a paste instead of the default paste; resolves to those read.
export async function pasteImages(event: ClipboardEvent): Promise<Image[]> {
  const files = pastedImages(event.clipboardData?.items);
  if (!files.length) return [];
  event.preventDefault();
  return (await Promise.all(files.map(readImage))).filter((i): i is Image => i !== null);
}

export function Thumbs({ images, onRemove }: { images: Image[]; onRemove: (index: number) => void }) {
  if (!images.length) return null;
  return (
    <div class="thumbs">
      {images.map((image, i) => (
        <div class="thumb" key={i}>
          <img src={`data:${image.media_type};base64,${image.data_base64}`} alt="" />
          <button class="thumb-x" aria-label="Kaldır" onClick={() => onRemove(i)}>
            <Icon name="x" />
          </button>
        </div>
      ))}
    </div>
  );
}

export function Segmented<T extends string>({
  label,
  value,
  options,
  onChange,
  class: extra,
}: {
  label: string;
  value: T;
  options: { value: T; label: string }[];
  onChange: (value: T) => void;
  class?: string;
}) {
  return (
    <div class={extra ? `segmented ${extra}` : "segmented"} role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          class={option.value === value ? "on" : undefined}
          onClick={() => option.value !== value && onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

export function AccessModes({ mode, onChange, class: extra }: { mode: string; onChange: (mode: string) => void; class?: string }) {
  return (
    <>
      <Segmented
        label="Erişim"
        class={extra ? `access-modes ${extra}` : "access-modes"}
        value={mode}
        options={kModes.map((m) => ({ value: m.mode, label: m.label }))}
        onChange={onChange}
      />
      <div class="hint">{kModes.find((m) => m.mode === mode)?.description}</div>
    </>
  );
}

// A checkbox drawn as a track with a knob.
export function Switch({
  checked,
  label,
  onChange,
  disabled,
}: {
  checked: boolean;
  label: string;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label class="switch" title={label}>
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        onChange={(e) => onChange((e.target as HTMLInputElement).checked)}
      />
      <span class="track">
        <span class="knob" />
      </span>
    </label>
  );
}

// A labelled form row; `group` for a row of several controls (a label would pass its clicks
// to the first of them).
export function Field({
  label,
  children,
  group,
  class: extra,
}: {
  label: string;
  children: ComponentChildren;
  group?: boolean;
  class?: string;
}) {
  const cls = extra ? `form-field ${extra}` : "form-field";
  if (group)
    return (
      <div class={cls}>
        <div class="form-label">{label}</div>
        {children}
      </div>
    );
  return (
    <label class={cls}>
      <span class="form-label">{label}</span>
      {children}
    </label>
  );
}
