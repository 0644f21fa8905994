import Parse from 'parse';

/**
 * The analytics client's HTTP transport. The SDK's own browser transport
 * turns a refused connection into an error without a code ("Failed to
 * fetch"), does not retry it, and loses a non-JSON error answer behind a
 * JSON syntax error. This one keeps the SDK's request format and gives the
 * SDK's error handler what it expects: { code, error } records, code 100
 * when no connection could be made and 107 quoting a non-JSON error answer.
 */

export const CONNECTION_FAILED_MESSAGE = 'XMLHttpRequest failed: Unable to connect to the Parse API';
export const INVALID_JSON_PREFIX = 'Received an error with invalid JSON from Parse: ';
/** Attempts in all for a request that gets no answer or an answer of 500 or above. */
export const ATTEMPT_LIMIT = 5;

interface AjaxResult {
  status: number;
  response: unknown;
  headers: Record<string, string>;
}

interface ErrorRecord {
  code: number;
  error: string;
}

type Ajax = (
  method: string,
  url: string,
  data: unknown,
  headers?: Record<string, string>,
  options?: unknown,
) => Promise<AjaxResult>;

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The error answer as the SDK's error record. */
async function errorRecord(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === 'object' && parsed !== null) return parsed;
  } catch {
    // Not JSON: reported with the answer quoted.
  }
  return { code: Parse.Error.INVALID_JSON, error: INVALID_JSON_PREFIX + text } satisfies ErrorRecord;
}

export const parseAjax: Ajax = async (method, url, data, headers = {}) => {
  const requestHeaders: Record<string, string> = { 'Content-Type': 'text/plain', ...headers };
  for (let attempt = 1; ; attempt += 1) {
    let response: Response | undefined;
    try {
      // The webview's own networking, not the host's: the backend is reached
      // as any page reaches it.
      response = await fetch(url, {
        method,
        headers: requestHeaders,
        body: typeof data === 'string' ? data : undefined,
        redirect: 'manual',
      });
    } catch {
      response = undefined;
    }
    if (response !== undefined && response.status >= 200 && response.status < 300) {
      return { status: response.status, response: await response.json(), headers: {} };
    }
    const retryable = response === undefined || response.status >= 500;
    if (!retryable || attempt >= ATTEMPT_LIMIT) {
      if (response === undefined) {
        throw { code: Parse.Error.CONNECTION_FAILED, error: CONNECTION_FAILED_MESSAGE } satisfies ErrorRecord;
      }
      throw await errorRecord(response);
    }
    // Before attempt n+1: a random wait between 0 and 125 × 2^n ms.
    await delay(Math.round(Math.random() * 125 * 2 ** attempt));
  }
};

/** Puts `parseAjax` in place of the SDK's transport; the SDK's error handler then builds the Parse.Error. */
export function installParseTransport(): void {
  const controller = Parse.CoreManager.getRESTController() as unknown as { ajax: Ajax };
  controller.ajax = parseAjax;
}
