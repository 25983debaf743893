import { initials, providerMark, providerName } from "../lib/agents";
import type { ProviderInfo } from "../lib/protocol";

export function ProviderMark({ provider, providers }: { provider: string; providers: ProviderInfo[] }) {
  const mark = providerMark(provider);
  if (mark) return <img class="provider-mark" src={mark} width={32} height={32} alt={providerName(provider, providers)} />;
  return (
    <span class="provider-mark initials" title={providerName(provider, providers)}>
      {initials(providerName(provider, providers))}
    </span>
  );
}
