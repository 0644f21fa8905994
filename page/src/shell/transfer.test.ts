import { afterEach, describe, expect, it } from 'vitest';
import { deferred, installFakeHost, removeFakeHost } from './fakeHost';
import { download, type TransferProgress, upload } from './transfer';

afterEach(removeFakeHost);

interface TransferArgs {
  url: string;
  filePath: string;
  headers: Record<string, string>;
  onProgress: { __channel: number };
}

function progress(channelId: number, ...steps: TransferProgress[]): void {
  window.__shellBridge.deliver(JSON.stringify(steps.map((step) => [channelId, JSON.stringify(step)])));
}

describe('download', () => {
  it('streams progress to the handler while the call runs, and none after', async () => {
    const finished = deferred<null>();
    const host = installFakeHost(() => finished.promise);
    const seen: TransferProgress[] = [];
    const done = download('http://127.0.0.1:8080/pkg.zip', '/tmp/pkg.zip', (step) => seen.push(step), {
      Authorization: 'Bearer t',
    });
    const args = host.calls[0]?.args as TransferArgs;
    expect(args).toEqual({
      url: 'http://127.0.0.1:8080/pkg.zip',
      filePath: '/tmp/pkg.zip',
      headers: { Authorization: 'Bearer t' },
      onProgress: { __channel: expect.any(Number) },
    });

    progress(args.onProgress.__channel, { progress: 10, total: 30 }, { progress: 30, total: 30 });
    finished.resolve(null);
    await done;
    progress(args.onProgress.__channel, { progress: 99, total: 30 });
    expect(seen).toEqual([
      { progress: 10, total: 30 },
      { progress: 30, total: 30 },
    ]);
  });

  it('rejects with the host error text and releases its channel', async () => {
    const host = installFakeHost(() => {
      throw 'No space left on device (os error 28)';
    });
    const seen: TransferProgress[] = [];
    await expect(download('http://127.0.0.1:8080/pkg.zip', '/tmp/pkg.zip', (step) => seen.push(step))).rejects.toBe(
      'No space left on device (os error 28)',
    );
    const args = host.calls[0]?.args as TransferArgs;
    expect(args.headers).toEqual({});
    progress(args.onProgress.__channel, { progress: 1, total: 2 });
    expect(seen).toEqual([]);
  });
});

describe('upload', () => {
  it('resolves with the server answer', async () => {
    const host = installFakeHost(() => '{"id":"r-17"}');
    await expect(upload('http://127.0.0.1:8080/logs', '/tmp/log.txt')).resolves.toBe('{"id":"r-17"}');
    expect(host.calls[0]?.cmd).toBe('transfer.upload');
  });
});
