import type { EventExtras } from '../services/analytics';

/**
 * Reports a user action or an outcome. Never awaited and never throws: no
 * action waits on the network, and a page without the published analytics
 * entry (before the bootstrap, or in a test) simply reports nothing.
 */
export function sendEvent(name: string, extras?: EventExtras): void {
  try {
    const sent: unknown = window.sendParse?.(name, extras);
    if (sent instanceof Promise) sent.catch(() => {});
  } catch {
    // Reporting is best effort.
  }
}
