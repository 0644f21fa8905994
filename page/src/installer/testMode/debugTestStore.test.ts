import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDebugTestStore, type DebugTestStore } from './debugTestStore';

let reload: ReturnType<typeof vi.fn>;
let store: DebugTestStore;

function newStore(): DebugTestStore {
  return createDebugTestStore({ storage: localStorage, reload });
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  reload = vi.fn();
  store = newStore();
});
afterEach(() => vi.useRealTimers());

type Click = 'shift' | 'plain' | number;

/** Clicks in order; a number is a pause of that many milliseconds. */
function play(clicks: Click[]): void {
  for (const click of clicks) {
    if (typeof click === 'number') vi.advanceTimersByTime(click);
    else store.getState().triggerOnClick({ shiftKey: click === 'shift' });
  }
}

const shift5: Click[] = ['shift', 50, 'shift', 50, 'shift', 50, 'shift', 50, 'shift'];

describe('the hidden gesture', () => {
  it.each<[string, Click[], boolean]>([
    ['five Shift-clicks, each within 200 ms', shift5, true],
    ['five Shift-clicks exactly 199 ms apart', ['shift', 199, 'shift', 199, 'shift', 199, 'shift', 199, 'shift'], true],
    [
      'a pause of 200 ms after the third click restarts the count',
      ['shift', 'shift', 'shift', 200, 'shift', 'shift'],
      false,
    ],
    ['after such a pause, five new clicks count', ['shift', 'shift', 'shift', 250, ...shift5], true],
    ['a plain click inside the series resets the count', ['shift', 'shift', 'plain', 'shift', 'shift', 'shift'], false],
    ['four Shift-clicks are not enough', ['shift', 'shift', 'shift', 'shift'], false],
  ])('%s', (_name, clicks, on) => {
    play(clicks);
    expect(store.getState().debugTest).toBe(on);
    expect(localStorage.getItem('debug_test')).toBe(on ? 'true' : null);
  });

  it('keeps the count at five until the next click: a sixth Shift-click arms the timer again', () => {
    play(shift5);
    store.getState().setDebugTest(false);
    play([1000, 'shift']); // count six, not a new series
    expect(store.getState().debugTest).toBe(false);
    play([300, ...shift5]);
    expect(store.getState().debugTest).toBe(true);
  });

  it('turns the mode on without reloading', () => {
    play(shift5);
    expect(reload).not.toHaveBeenCalled();
  });
});

describe('the stored settings', () => {
  it('starts from local storage: only exactly "true" counts as on', () => {
    for (const [value, on] of [
      ['true', true],
      ['TRUE', false],
      ['1', false],
    ] as const) {
      localStorage.setItem('debug_test', value);
      expect(newStore().getState().debugTest).toBe(on);
    }
    localStorage.setItem('debug_server_url', 'http://127.0.0.1:9/x');
    expect(newStore().getState().debugServerUrl).toBe('http://127.0.0.1:9/x');
  });

  it('stores a confirmed address and reloads; an empty one removes the key and keeps the mode', () => {
    store.getState().setDebugTest(true);
    store.getState().setDebugServerUrl('http://127.0.0.1:47801/test');
    expect(localStorage.getItem('debug_server_url')).toBe('http://127.0.0.1:47801/test');
    store.getState().setDebugServerUrl('');
    expect(localStorage.getItem('debug_server_url')).toBeNull();
    expect(localStorage.getItem('debug_test')).toBe('true');
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it('leaving removes both keys and reloads', () => {
    store.getState().setDebugTest(true);
    store.getState().setDebugServerUrl('http://127.0.0.1:47801/test');
    store.getState().removeDebugTest();
    expect([localStorage.getItem('debug_test'), localStorage.getItem('debug_server_url')]).toEqual([null, null]);
    expect(store.getState().debugTest).toBe(false);
    expect(reload).toHaveBeenCalledTimes(2);
  });
});
