// Reads the panel repeats by itself (a poll, the read again once the connection is back) say a
// failure once: the same text again stays quiet until the read succeeds or fails another way.
// Kept in the application state, so no remount or reconnect forgets what was said.
export class RepeatedFailures {
  private readonly said = new Map<string, string>();

  // Whether `text` is news for the read `key`; it is remembered either way.
  news(key: string, text: string): boolean {
    if (this.said.get(key) === text) return false;
    this.said.set(key, text);
    return true;
  }

  succeeded(key: string): void {
    this.said.delete(key);
  }
}
