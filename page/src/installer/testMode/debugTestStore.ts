import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { DEBUG_SERVER_URL_KEY, DEBUG_TEST_KEY, isDebugTestStored } from './testModeKeys';

/** Shift-clicks on the product icon that turn the test mode on. */
export const GESTURE_CLICKS = 5;
/** Longest pause between two clicks of one series. */
export const GESTURE_GAP_MS = 200;

export interface DebugTestState {
  debugTest: boolean;
  debugServerUrl: string | null;
  setDebugTest(on: boolean): void;
  /** Stores a non-empty address, removes the key otherwise, then reloads the page. */
  setDebugServerUrl(url?: string | null): void;
  removeDebugTest(): void;
  triggerOnClick(click: { shiftKey: boolean }): void;
}

export interface DebugTestDependencies {
  storage: Storage;
  reload(): void;
}

export type DebugTestStore = UseBoundStore<StoreApi<DebugTestState>>;

export function createDebugTestStore({ storage, reload }: DebugTestDependencies): DebugTestStore {
  let clicks = 0;
  let resetTimer: ReturnType<typeof setTimeout> | undefined;

  return create<DebugTestState>((set, get) => ({
    debugTest: isDebugTestStored(storage),
    debugServerUrl: storage.getItem(DEBUG_SERVER_URL_KEY),
    setDebugTest(on) {
      if (on) storage.setItem(DEBUG_TEST_KEY, 'true');
      else storage.removeItem(DEBUG_TEST_KEY);
      set({ debugTest: on });
    },
    setDebugServerUrl(url) {
      if (url) storage.setItem(DEBUG_SERVER_URL_KEY, url);
      else storage.removeItem(DEBUG_SERVER_URL_KEY);
      set({ debugServerUrl: url || null });
      reload();
    },
    removeDebugTest() {
      get().setDebugTest(false);
      get().setDebugServerUrl(null);
    },
    triggerOnClick({ shiftKey }) {
      clearTimeout(resetTimer);
      resetTimer = undefined;
      if (!shiftKey) {
        clicks = 0;
        return;
      }
      clicks += 1;
      if (clicks === GESTURE_CLICKS) {
        // The count stays at five until the next click decides.
        get().setDebugTest(true);
        return;
      }
      resetTimer = setTimeout(() => {
        clicks = 0;
      }, GESTURE_GAP_MS);
    },
  }));
}

export const debugTestStore: DebugTestStore = createDebugTestStore({
  storage: localStorage,
  reload: () => window.location.reload(),
});
