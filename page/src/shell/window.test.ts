import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, removeFakeHost, settle } from './fakeHost';
import { type CloseRequestedHandler, getCurrentWindow } from './window';

const unlisteners: (() => void)[] = [];
afterEach(() => {
  unlisteners.splice(0).forEach((unlisten) => unlisten());
  removeFakeHost();
});

async function onCloseRequested(handler: CloseRequestedHandler) {
  const unlisten = await getCurrentWindow().onCloseRequested(handler);
  unlisteners.push(unlisten);
  return unlisten;
}

function requestClose(): void {
  window.__shellBridge.event('close-requested', 'null');
}

describe('close-requested', () => {
  it('destroys the window when nobody listens', async () => {
    const host = installFakeHost();
    requestClose();
    await vi.waitFor(() => expect(host.callsTo('window.destroy')).toHaveLength(1));
  });

  it('keeps the window when a listener prevents it', async () => {
    const host = installFakeHost();
    const ran = deferred<void>();
    await onCloseRequested((event) => {
      event.preventDefault();
      ran.resolve();
    });
    await onCloseRequested(() => {});
    requestClose();
    await ran.promise;
    await settle();
    expect(host.callsTo('window.destroy')).toEqual([]);
  });

  it('awaits async listeners one after another before destroying', async () => {
    const host = installFakeHost();
    const order: string[] = [];
    const firstMayFinish = deferred<void>();
    await onCloseRequested(async () => {
      order.push('first started');
      await firstMayFinish.promise;
      order.push('first finished');
    });
    await onCloseRequested(() => {
      order.push('second');
    });
    requestClose();
    await settle();
    expect(order).toEqual(['first started']);
    expect(host.callsTo('window.destroy')).toEqual([]);

    firstMayFinish.resolve();
    await vi.waitFor(() => expect(host.callsTo('window.destroy')).toHaveLength(1));
    expect(order).toEqual(['first started', 'first finished', 'second']);
  });

  it('sees a preventDefault made after an await', async () => {
    const host = installFakeHost();
    const answered = deferred<void>();
    await onCloseRequested(async (event) => {
      await Promise.resolve();
      event.preventDefault();
      answered.resolve();
    });
    requestClose();
    await answered.promise;
    await settle();
    expect(host.callsTo('window.destroy')).toEqual([]);
  });

  it('no longer asks a listener that was removed', async () => {
    const host = installFakeHost();
    const unlisten = await onCloseRequested((event) => event.preventDefault());
    unlisten();
    requestClose();
    await vi.waitFor(() => expect(host.callsTo('window.destroy')).toHaveLength(1));
  });

  it('still closes when a listener fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const host = installFakeHost();
    await onCloseRequested(() => {
      throw new Error('could not save');
    });
    requestClose();
    await vi.waitFor(() => expect(host.callsTo('window.destroy')).toHaveLength(1));
  });
});

describe('close()', () => {
  it('asks to close through the host rather than destroying', async () => {
    const host = installFakeHost();
    await getCurrentWindow().close();
    expect(host.calls).toEqual([{ cmd: 'window.close' }]);
  });
});
