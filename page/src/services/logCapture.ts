// The page's own diagnostic log: every console message and every uncaught
// script error becomes one time-stamped line, held in memory for the life of
// the page and uploaded by the failure report.

/** Console levels that are captured, in the order they are replaced. */
export const LOG_LEVELS = ['log', 'error', 'info', 'warn', 'debug'] as const;
export type LogLevel = (typeof LOG_LEVELS)[number];
export type LogSource = LogLevel | 'global';

/** The log, starting with one line before any capture. */
export const logs: string[] = ['installer log'];

declare global {
  interface Console {
    /** The page log, published once the capture has started. */
    logs?: string[];
  }
}

/** Local clock as year-month-day hour:minute:second:millisecond, no leading zeros. */
export function formatLogTime(now: Date = new Date()): string {
  return (
    `${now.getFullYear()}-${now.getMonth() + 1}-${now.getDate()} ` +
    `${now.getHours()}:${now.getMinutes()}:${now.getSeconds()}:${now.getMilliseconds()}`
  );
}

function functionText(fn: { name: string }): string {
  return `[Function: ${fn.name === '' ? 'λ' : fn.name}]`;
}

function errorText(error: Error): string {
  return `[Error: ${error.message}]`;
}

/** JSON.stringify replacer for values nested inside objects and arrays. */
function nestedValue(_key: string, value: unknown): unknown {
  if (typeof value === 'bigint') return `${value}n`;
  if (typeof value === 'function') return functionText(value);
  if (value instanceof Error) return errorText(value);
  if (value instanceof Map) return Object.fromEntries(value);
  if (value instanceof Set) return [...value];
  if (value instanceof ArrayBuffer) return { type: 'ArrayBuffer', byteLength: value.byteLength };
  return value;
}

/** Text of one top-level console argument. Never throws. */
export function formatLogValue(value: unknown): string {
  switch (typeof value) {
    case 'string':
      return value;
    case 'number':
    case 'boolean':
    case 'symbol':
      return String(value);
    case 'undefined':
      return '';
    case 'bigint':
      return `${value}n`;
    case 'function':
      return functionText(value);
    default:
      break;
  }
  if (value === null) return 'null';
  if (value instanceof Error) return errorText(value);
  try {
    // Maps, sets and byte buffers at the top level take the same shape as
    // when nested, so they read as their contents rather than "{}".
    const text = JSON.stringify(value, nestedValue);
    // A toJSON that answers undefined leaves no JSON text.
    return text ?? String(value);
  } catch (error) {
    // Cycles, throwing getters or toJSON: the console call must still succeed.
    return `[Unserializable: ${error instanceof Error ? error.message : String(error)}]`;
  }
}

/** One log line: "[" time "][" source "] " text. */
export function formatLogLine(source: LogSource, args: readonly unknown[], now: Date = new Date()): string {
  return `[${formatLogTime(now)}][${source}] ${args.map(formatLogValue).join(' ')}`;
}

function append(source: LogSource, args: readonly unknown[]): void {
  logs.push(formatLogLine(source, args));
}

// Output that must reach the console but not the log (the later-failure dump,
// which holds the whole log and would double it each time).
let uncaptured = 0;

/** Runs `write` with the capture paused, so what it logs reaches the console only. */
export function withoutCapture(write: () => void): void {
  uncaptured++;
  try {
    write();
  } finally {
    uncaptured--;
  }
}

let captured = false;

/**
 * Installs the console capture and the uncaught-error line; called once by the
 * bootstrap. A repeated call changes nothing, so no line is ever written twice.
 */
export function captureConsole(): void {
  if (captured) return;
  captured = true;
  for (const level of LOG_LEVELS) {
    const previous = console[level];
    console[level] = function captured(...args: unknown[]): void {
      previous.apply(console, args);
      if (uncaptured === 0) append(level, args);
    };
  }
  // A listener rather than window.onerror: it leaves any handler of other
  // page code in place, and neither cancels the event nor stops its
  // propagation, so the ordinary error reporting goes on.
  window.addEventListener('error', (event: ErrorEvent) => {
    // An event that carries no thrown value (null by default) gives empty text.
    append('global', [event.error ?? undefined]);
  });
  console.logs = logs;
}
