// Icons are glyphs of the panel's icon font; the build fills in each name's glyph.
declare const YW_ICON_GLYPHS: Record<string, string>;

export function Icon({ name, class: extra }: { name: string; class?: string }) {
  const glyph = YW_ICON_GLYPHS[name] ?? "";
  return (
    <i class={extra ? `i ${extra}` : "i"} aria-hidden="true" data-icon={name}>
      {glyph}
    </i>
  );
}
