/** Local-storage keys of the hidden test mode; they outlast reloads and restarts. */
export const DEBUG_TEST_KEY = 'debug_test';
export const DEBUG_SERVER_URL_KEY = 'debug_server_url';

export function isDebugTestStored(storage: Storage = localStorage): boolean {
  return storage.getItem(DEBUG_TEST_KEY) === 'true';
}
