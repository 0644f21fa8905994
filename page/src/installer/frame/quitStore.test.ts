import { describe, expect, it, vi } from 'vitest';
import type { CloseRequestedEvent, CloseRequestedHandler } from '../../shell/window';
import type { InstallerStep } from '../controller';
import { createQuitStore, installationMayStart, type QuitStore, whenInstallationMayStart } from './quitStore';

vi.mock('../config', () => ({ pageConfig: { app_name: 'Brindle Tune Forge', update_servers: [] } }));

function setUp(step: InstallerStep, inHost = true) {
  let listener: CloseRequestedHandler | undefined;
  const sent: string[] = [];
  const state = { step };
  const window = {
    close: vi.fn(() => Promise.resolve()),
    onCloseRequested: vi.fn((handler: CloseRequestedHandler) => {
      listener = handler;
      return Promise.resolve(() => {});
    }),
  };
  const store = createQuitStore({ window, currentStep: () => state.step, send: (name) => sent.push(name), inHost });
  /** Runs one close request through the listener; true when the window may close. */
  const request = (): boolean => {
    let prevented = false;
    const event: CloseRequestedEvent = {
      preventDefault: () => (prevented = true),
      get defaultPrevented() {
        return prevented;
      },
    };
    void listener?.(event);
    return !prevented;
  };
  return { store, window, sent, state, request, hasListener: () => listener !== undefined };
}

describe('close requests', () => {
  it.each<InstallerStep>(['info', 'download', 'verify_file', 'install', 'clean'])(
    'during "%s" are refused and reported, with nothing shown',
    (step) => {
      const { store, sent, request } = setUp(step);
      expect(request()).toBe(false);
      expect(sent).toEqual(['InstallingClickQuit']);
      expect(store.getState().openQuitDialog).toBe(false);
    },
  );

  it('at rest before installing open the quit dialog instead of closing', () => {
    const { store, sent, request } = setUp('none');
    expect(request()).toBe(false);
    expect(store.getState().openQuitDialog).toBe(true);
    expect(sent).toEqual([]);
  });

  it('after quit() pass, and quit() asks the window to close', () => {
    const { store, window, request } = setUp('none');
    store.getState().quit();
    expect(window.close).toHaveBeenCalledOnce();
    expect(request()).toBe(true);
  });

  it('on the finished step pass without a dialog', () => {
    const { store, request } = setUp('installed');
    expect(request()).toBe(true);
    expect(store.getState().openQuitDialog).toBe(false);
  });

  it('a running installation is still guarded after quit()', () => {
    const { store, state, request } = setUp('none');
    store.getState().quit();
    state.step = 'download';
    expect(request()).toBe(false);
  });

  it('quit() during a run is refused like any close, and leaves the next run free to start', () => {
    const { store, window, state, sent, request } = setUp('info');
    store.getState().quit();
    expect(window.close).toHaveBeenCalledOnce();
    expect(request()).toBe(false);
    expect(sent).toEqual(['InstallingClickQuit']);
    state.step = 'none';
    expect(installationMayStart(store.getState())).toBe(true);
  });

  it('outside the shell nothing is registered', () => {
    expect(setUp('none', false).hasListener()).toBe(false);
  });
});

describe('whether an installation may start', () => {
  it.each([
    ['at rest, with no dialog open', false, false, true],
    ['while the quit dialog asks', true, false, false],
    ['once the page quits', false, true, false],
  ])('%s', (_case, dialogOpen, quits, expected) => {
    const { store, request } = setUp('none');
    if (dialogOpen) request();
    if (quits) store.getState().quit();
    expect(installationMayStart(store.getState())).toBe(expected);
  });

  it('again once the quit dialog is answered with Continue', () => {
    const { store, request } = setUp('none');
    request();
    store.getState().setOpenQuitDialog(false);
    expect(installationMayStart(store.getState())).toBe(true);
  });
});

describe('an installation waiting on the quit dialog', () => {
  const settled = async (promise: Promise<boolean>) => {
    let outcome: boolean | 'pending' = 'pending';
    void promise.then((value) => (outcome = value));
    await Promise.resolve();
    await Promise.resolve();
    return outcome;
  };

  it('may start at once while no dialog is open', async () => {
    const { store } = setUp('none');
    expect(await settled(whenInstallationMayStart(store))).toBe(true);
  });

  it.each([
    ['Continue (or the cross, or Escape)', () => {}, true],
    ['Quit', (store: QuitStore) => store.getState().quit(), false],
  ])('after %s, starts: %s', async (_, answer, starts) => {
    const { store, request } = setUp('none');
    request();
    const waiting = whenInstallationMayStart(store);
    expect(await settled(waiting)).toBe('pending');
    // Either button first runs its own action, then the dialog closes.
    answer(store);
    store.getState().setOpenQuitDialog(false);
    expect(await settled(waiting)).toBe(starts);
  });
});
