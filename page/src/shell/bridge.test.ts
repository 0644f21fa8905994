import { afterEach, describe, expect, it, vi } from 'vitest';
import { CALL_EVENT, Channel, invoke, isInHost, listen, REPLY_EVENT } from './bridge';
import { installFakeHost, installRelay, removeFakeHost, settle } from './fakeHost';

afterEach(removeFakeHost);

describe('invoke', () => {
  it('resolves with the parsed result', async () => {
    installFakeHost((cmd) => (cmd === 'window.inner_size' ? { width: 600, height: 400 } : null));
    await expect(invoke('window.inner_size')).resolves.toEqual({ width: 600, height: 400 });
    await expect(invoke('window.destroy')).resolves.toBeNull();
  });

  it('rejects with the native error text itself, not an Error', async () => {
    installFakeHost(() => {
      throw 'permission denied (os error 13)';
    });
    const error: unknown = await invoke('clipboard.write_text', { text: 'x' }).catch((e: unknown) => e);
    expect(error).toBe('permission denied (os error 13)');
  });

  it('rejects with a string when the reply is not JSON', async () => {
    installRelay(async () => '{half');
    const error: unknown = await invoke('app.name').catch((e: unknown) => e);
    expect(typeof error).toBe('string');
    expect(error).toContain('app.name');
  });

  it('leaves args out of the message when the caller gave none', async () => {
    const host = installFakeHost();
    await invoke('window.hide');
    await invoke('path.join', { paths: ['a', 'b'] });
    expect(host.messages).toEqual(['{"cmd":"window.hide"}', '{"cmd":"path.join","args":{"paths":["a","b"]}}']);
  });

  it("rejects with the relay's error when the relay answers at once without an id, and only that call", async () => {
    // A relay that could not read the call it was given answers while the call is dispatched.
    const unreadable = (event: Event) => {
      event.preventDefault();
      document.dispatchEvent(
        new CustomEvent(REPLY_EVENT, { detail: { id: null, ok: false, payload: 'the host could not read the call' } }),
      );
    };
    document.addEventListener(CALL_EVENT, unreadable);
    try {
      await expect(invoke('app.name')).rejects.toBe('the host could not read the call');
    } finally {
      document.removeEventListener(CALL_EVENT, unreadable);
    }
    // An answer without an id outside any dispatch settles nothing.
    installFakeHost((cmd) => (cmd === 'app.name' ? 'Installer' : null));
    const later = invoke('app.name');
    document.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: { id: null, ok: false, payload: 'stray' } }));
    await expect(later).resolves.toBe('Installer');
  });

  it('outside the host: isInHost is false and calls reject with a string', async () => {
    expect(isInHost()).toBe(false);
    const error: unknown = await invoke('app.name').catch((e: unknown) => e);
    expect(typeof error).toBe('string');
    installFakeHost();
    expect(isInHost()).toBe(true);
  });
});

describe('Channel', () => {
  it('travels inside args as a reference by unique id', async () => {
    const host = installFakeHost();
    const first = new Channel<number>();
    const second = new Channel<number>();
    await invoke('transfer.download', { onProgress: first, nested: [second] });
    expect(first.id).not.toBe(second.id);
    expect(host.calls[0]?.args).toEqual({ onProgress: { __channel: first.id }, nested: [{ __channel: second.id }] });
    first.close();
    second.close();
  });

  it('gets each message of a batch in order, and only its own', () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const channelA = new Channel<unknown>((message) => a.push(message));
    const channelB = new Channel<unknown>((message) => b.push(message));
    window.__shellBridge.deliver(
      JSON.stringify([
        [channelB.id, '{"progress":1,"total":3}'],
        [channelA.id, '"text"'],
        [987654, '{"lost":true}'],
        [channelB.id, '{"progress":3,"total":3}'],
        [channelA.id, 'null'],
      ]),
    );
    expect(a).toEqual(['text', null]);
    expect(b).toEqual([
      { progress: 1, total: 3 },
      { progress: 3, total: 3 },
    ]);
    channelA.close();
    channelB.close();
  });

  it('keeps delivering after a handler throws', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const received: unknown[] = [];
    const faulty = new Channel<number>((n) => {
      if (n === 1) throw new Error('boom');
      received.push(`faulty ${n}`);
    });
    const healthy = new Channel<number>((n) => received.push(`healthy ${n}`));
    window.__shellBridge.deliver(
      JSON.stringify([
        [faulty.id, '1'],
        [healthy.id, '2'],
        [faulty.id, '3'],
      ]),
    );
    expect(received).toEqual(['healthy 2', 'faulty 3']);
    expect(logged).toHaveBeenCalledOnce();
    faulty.close();
    healthy.close();
  });

  it('receives nothing once closed', () => {
    const received: unknown[] = [];
    const channel = new Channel<number>((n) => received.push(n));
    window.__shellBridge.deliver(JSON.stringify([[channel.id, '1']]));
    channel.close();
    window.__shellBridge.deliver(JSON.stringify([[channel.id, '2']]));
    expect(received).toEqual([1]);
  });
});

describe('host events', () => {
  it('reach the listeners of that name with the parsed payload until they unsubscribe', async () => {
    const received: unknown[] = [];
    const stop = listen('theme-changed', (payload) => {
      received.push(payload);
    });
    const other = listen('something-else', () => {
      received.push('wrong event');
    });
    window.__shellBridge.event('theme-changed', '{"theme":"dark"}');
    await settle();
    stop();
    window.__shellBridge.event('theme-changed', '{"theme":"light"}');
    await settle();
    other();
    expect(received).toEqual([{ theme: 'dark' }]);
  });
});
