import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type LogCapture = typeof import('./logCapture');

const levels = ['log', 'error', 'info', 'warn', 'debug'] as const;
const originalConsole = Object.fromEntries(levels.map((level) => [level, console[level]]));
// 7 March 2026, 09:05:00.004 on the local clock.
const NOW = new Date(2026, 2, 7, 9, 5, 0, 4);
const STAMP = '[2026-3-7 9:5:0:4]';

let capture: LogCapture;
// What reached the console functions that were in place before the capture.
let reached: { level: string; args: unknown[] }[];

beforeEach(async () => {
  vi.resetModules();
  capture = await import('./logCapture');
  reached = [];
  for (const level of levels) {
    console[level] = (...args: unknown[]) => void reached.push({ level, args });
  }
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
  Object.assign(console, originalConsole);
  delete console.logs;
});

describe('formatLogTime', () => {
  it.each([
    [NOW, '2026-3-7 9:5:0:4'],
    [new Date(2025, 11, 31, 23, 59, 58, 999), '2025-12-31 23:59:58:999'],
    [new Date(2026, 0, 1, 0, 0, 0, 0), '2026-1-1 0:0:0:0'],
  ])('writes %s as %s', (date, text) => {
    expect(capture.formatLogTime(date)).toBe(text);
  });

  it('reads the local clock by default', () => {
    expect(capture.formatLogTime()).toBe('2026-3-7 9:5:0:4');
  });
});

describe('formatLogValue', () => {
  function named() {}
  const anonymous = [() => {}][0]!;
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;

  it.each<[string, unknown, string]>([
    ['text', 'plain words', 'plain words'],
    ['empty text', '', ''],
    ['a number', 1.5, '1.5'],
    ['a negative number', -3, '-3'],
    ['true', true, 'true'],
    ['false', false, 'false'],
    ['undefined', undefined, ''],
    ['null', null, 'null'],
    ['a big integer', 12345678901234567890n, '12345678901234567890n'],
    ['an error', new Error('disk full'), '[Error: disk full]'],
    ['an error subclass', new TypeError('bad type'), '[Error: bad type]'],
    ['a named function', named, '[Function: named]'],
    ['a function without name', anonymous, '[Function: λ]'],
    ['an object', { x: 1, y: 'two' }, '{"x":1,"y":"two"}'],
    ['an array', [1, 'a', null], '[1,"a",null]'],
    ['a nested big integer', { n: 5n }, '{"n":"5n"}'],
    ['a nested error', { error: new Error('boom') }, '{"error":"[Error: boom]"}'],
    ['a nested function', [named, anonymous], '["[Function: named]","[Function: λ]"]'],
    [
      'a nested map',
      {
        m: new Map<string, unknown>([
          ['k', 1],
          ['j', [2n]],
        ]),
      },
      '{"m":{"k":1,"j":["2n"]}}',
    ],
    ['a nested set', { s: new Set(['a', 'b']) }, '{"s":["a","b"]}'],
    ['a nested byte buffer', { b: new ArrayBuffer(8) }, '{"b":{"type":"ArrayBuffer","byteLength":8}}'],
    [
      'nested undefined and dates (standard JSON)',
      { u: undefined, d: new Date(0) },
      '{"d":"1970-01-01T00:00:00.000Z"}',
    ],
    ['a map at the top level', new Map([['k', 'v']]), '{"k":"v"}'],
    ['a set at the top level', new Set([1, 2]), '[1,2]'],
    ['a byte buffer at the top level', new ArrayBuffer(3), '{"type":"ArrayBuffer","byteLength":3}'],
  ])('writes %s', (_what, value, text) => {
    expect(capture.formatLogValue(value)).toBe(text);
  });

  it.each<[string, unknown]>([
    ['an object that refers to itself', cyclic],
    [
      'an object whose getter throws',
      Object.defineProperty({}, 'bad', {
        enumerable: true,
        get: () => {
          throw new Error('no');
        },
      }),
    ],
    [
      'an object whose toJSON throws',
      {
        toJSON: () => {
          throw new Error('no');
        },
      },
    ],
  ])('answers text rather than throwing for %s', (_what, value) => {
    expect(typeof capture.formatLogValue(value)).toBe('string');
  });
});

describe('captureConsole', () => {
  it('starts with the single line "installer log", and captures nothing before it is installed', () => {
    console.log('before capture');
    expect(capture.logs).toEqual(['installer log']);
    capture.captureConsole();
    expect(console.logs).toBe(capture.logs);
    expect(capture.logs).toEqual(['installer log']);
  });

  it.each(levels)('writes a %s call to the previous console and then to the log', (level) => {
    capture.captureConsole();
    console[level]('a', 1, { x: 1 });
    expect(reached).toEqual([{ level, args: ['a', 1, { x: 1 }] }]);
    expect(capture.logs).toEqual(['installer log', `${STAMP}[${level}] a 1 {"x":1}`]);
  });

  it('keeps lines in call order across levels, with errors and empty calls', () => {
    capture.captureConsole();
    console.warn('machine_uid', new Error('no id'));
    console.error('installer fail', { step: 'download', error: new Error('gone') });
    console.debug();
    expect(capture.logs.slice(1)).toEqual([
      `${STAMP}[warn] machine_uid [Error: no id]`,
      `${STAMP}[error] installer fail {"step":"download","error":"[Error: gone]"}`,
      `${STAMP}[debug] `,
    ]);
  });

  it('does not let a value that cannot become JSON fail the console call', () => {
    capture.captureConsole();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(() => console.log('loop', cyclic)).not.toThrow();
    expect(reached).toHaveLength(1);
    expect(capture.logs[1]).toMatch(/^\[2026-3-7 9:5:0:4\]\[log\] loop \S/);
  });

  it.each<[string, ErrorEventInit, string]>([
    ['the thrown error', { error: new Error('uncaught boom'), message: 'Uncaught Error' }, '[Error: uncaught boom]'],
    ['a thrown plain value', { error: { code: 7 }, message: 'Uncaught' }, '{"code":7}'],
    ['no thrown value', { message: 'Script error.' }, ''],
  ])('adds one "global" line for an uncaught error carrying %s', (_what, init, text) => {
    capture.captureConsole();
    window.dispatchEvent(new ErrorEvent('error', init));
    expect(capture.logs.slice(1)).toEqual([`${STAMP}[global] ${text}`]);
  });

  it('leaves the ordinary error reporting on', () => {
    capture.captureConsole();
    const later = vi.fn();
    window.addEventListener('error', later);
    const event = new ErrorEvent('error', { error: new Error('x'), cancelable: true });
    window.dispatchEvent(event);
    window.removeEventListener('error', later);
    expect(later).toHaveBeenCalledOnce();
    expect(event.defaultPrevented).toBe(false);
  });

  it('installs itself once however often it is called', () => {
    capture.captureConsole();
    capture.captureConsole();
    console.info('once');
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('x') }));
    expect(reached).toHaveLength(1);
    expect(capture.logs.slice(1)).toEqual([`${STAMP}[info] once`, `${STAMP}[global] [Error: x]`]);
  });

  it('keeps what is written through withoutCapture out of the log, but on the console', () => {
    capture.captureConsole();
    capture.withoutCapture(() => console.log('console only'));
    console.log('logged');
    expect(reached.map(({ args }) => args[0])).toEqual(['console only', 'logged']);
    expect(capture.logs.slice(1)).toEqual([`${STAMP}[log] logged`]);
  });
});
