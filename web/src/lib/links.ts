// Which link destinations may become live links. The check runs on the decoded text, so
// that percent-encoding or entities cannot hide a scheme or a second slash.

function decoded(url: string): string {
  let text = url;
  for (let i = 0; i < 3; i++) {
    let next: string;
    try {
      next = decodeURIComponent(text);
    } catch {
      next = text.replace(/%([0-9a-f]{2})/gi, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));
    }
    if (next === text) break;
    text = next;
  }
  // Browsers drop these before reading a URL.
  return text.replace(/[\u0000-\u0020\u007f-\u009f]/g, "");
}

export function linkAllowed(url: string): boolean {
  const text = decoded(url);
  if (text === "") return false;
  // "//host" and "/\host" leave the panel's own origin.
  if (/^[/\\]{2}/.test(text)) return false;
  if (text.startsWith("\\")) return false;
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(text);
  if (scheme) return ["http", "https", "mailto"].includes(scheme[1]!.toLowerCase());
  // A relative destination may not smuggle a scheme after all (a colon before any slash).
  const colon = text.indexOf(":");
  const slash = text.search(/[/?#]/);
  return colon < 0 || (slash >= 0 && slash < colon);
}
