import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const settings = vi.hoisted(() => ({
  updateServers: ['https://update-a.test/tune-forge-update-mac', 'https://update-b.test/tune-forge-update-mac'],
  feedbackServer: 'https://feedback.test',
  parseServer: 'https://parse.test/parse',
}));
vi.mock('../buildSettings', () => ({ buildSettings: settings }));

// The host defines byOs before any page script runs; here it is recorded so the
// tests can see which values the record was built from.
const byOs = vi.fn((_win: unknown, mac: unknown) => mac);

async function loadConfig() {
  vi.resetModules();
  return (await import('./config')).pageConfig;
}

beforeEach(() => {
  byOs.mockClear();
  window.byOs = byOs as typeof window.byOs;
});

afterEach(() => {
  delete (window as Partial<Window>).byOs;
});

describe('pageConfig', () => {
  it('holds the product constants and the build hosts', async () => {
    expect(await loadConfig()).toEqual({
      app_name: 'Brindle Tune Forge',
      feedback_server: settings.feedbackServer,
      parse_server: settings.parseServer,
      parse_event_name: 'TfgEvent',
      update_servers: settings.updateServers,
      languages: ['en', 'de', 'fr', 'hk', 'ja'],
    });
  });

  it('chooses the update servers once through byOs and keeps its choice', async () => {
    const chosen = ['https://chosen.test/tune-forge-update-mac'];
    byOs.mockReturnValueOnce(chosen);
    const config = await loadConfig();
    expect(byOs).toHaveBeenCalledTimes(1);
    expect(byOs).toHaveBeenCalledWith(settings.updateServers, settings.updateServers);
    expect(config.update_servers).toEqual(chosen);
  });

  it('is built at load and stays the same object for later readers', async () => {
    const config = await loadConfig();
    const again = (await import('./config')).pageConfig;
    expect(again).toBe(config);
    expect(byOs).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'the record',
      (config: Record<string, unknown>) => {
        config.app_name = 'other';
      },
    ],
    [
      'the server list',
      (config: Record<string, unknown>) => {
        (config.update_servers as string[]).push('https://x.test');
      },
    ],
    [
      'the language list',
      (config: Record<string, unknown>) => {
        (config.languages as string[])[0] = 'xx';
      },
    ],
  ])('refuses changes to %s', async (_, change) => {
    const config = await loadConfig();
    expect(() => change(config as unknown as Record<string, unknown>)).toThrow(TypeError);
  });

  it('does not share its server list with the build settings', async () => {
    const config = await loadConfig();
    expect(config.update_servers).not.toBe(settings.updateServers);
    expect(Object.isFrozen(settings.updateServers)).toBe(false);
  });
});
